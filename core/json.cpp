#include "core/json.hpp"

#include "core/errors.hpp"

namespace smoke {
namespace {

constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

std::string ascii(const Json& scalar) { return scalar.dump(-1, ' ', true, kReplace); }

void write_line(const Json& value, std::string& out) {
    if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += ascii(Json(it.key()));
            out += ": ";
            write_line(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            write_line(element, out);
        }
        out += ']';
    } else {
        out += ascii(value);
    }
}

}  // namespace

std::string to_plan_file_text(const Json& value) { return value.dump(2, ' ', true, kReplace); }

std::string to_line_text(const Json& value) {
    std::string out;
    write_line(value, out);
    return out;
}

std::string to_plain_text(const Json& value) { return ascii(value); }

namespace {

// Deepest nesting of lists and objects in a JSON text, strings skipped; stops counting past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) noexcept {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest && (deepest = depth) > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

Json parse_json(std::string_view text) {
    // Copies and comparisons of a parsed value recurse; a value nested deeper than any real record
    // is refused before it can exhaust the stack.
    if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth)
        throw JsonError("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag: the rest reads on its own.
        if (auto pos = what.find("] "); what.rfind("[json.exception.", 0) == 0 && pos != std::string::npos)
            what = what.substr(pos + 2);
        throw JsonError(what);
    }
}

bool is_truthy(const Json& value) noexcept {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<long long>() != 0;
        case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

const Json* member(const Json& object, std::string_view key) noexcept {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool has_value(const Json& object, std::string_view key) noexcept {
    const Json* m = member(object, key);
    return m != nullptr && is_truthy(*m);
}

std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return ascii(value);
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* m = member(object, key);
    if (m == nullptr) return std::string(fallback);
    if (m->is_string()) return m->get<std::string>();
    if (m->is_null()) return "None";
    if (m->is_boolean()) return m->get<bool>() ? "True" : "False";
    return ascii(*m);
}

long long int_or(const Json& object, std::string_view key, long long fallback) noexcept {
    const Json* m = member(object, key);
    if (m == nullptr || !m->is_number()) return fallback;
    if (m->is_number_float()) return static_cast<long long>(m->get<double>());
    return m->get<long long>();
}

}  // namespace smoke
