#include "core/json.hpp"

#include "core/errors.hpp"

#include <optional>
#include <algorithm>
#include <cstdint>
#include <vector>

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

// Builds the value of a parse. An object's members are gathered in arrival order and moved into the
// object when it closes; a key is found again through a hash of the keys (from a handful of members
// on), so an object of n members costs O(n) rather than the linear search per member that the
// ordered map's own insertion does. A key that comes twice keeps its first place and takes the later
// value, as the map's insertion would.
class LinearBuilder {
public:
    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        Frame& frame = frames_.back();
        const std::size_t hash = std::hash<std::string>{}(name);
        if (auto found = frame.find(name, hash)) {
            slot_ = &frame.members[*found].second;
            *slot_ = Json();
            return true;
        }
        frame.members.emplace_back(std::move(name), Json());
        frame.add(frame.members.size() - 1, hash);
        slot_ = &frame.members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        std::string what = e.what();
        // Keep the position and the kind of fault; "last read" would quote the text itself.
        if (auto pos = what.find("; last read:"); pos != std::string::npos) what.erase(pos);
        if (auto pos = what.find("] "); what.rfind("[json.exception.", 0) == 0 && pos != std::string::npos)
            what = what.substr(pos + 2);
        throw JsonError(what);
    }

    Json take() { return std::move(root_); }

private:
    // The object's own storage has constant keys, so growing it copies every member; members wait
    // here, where growing moves them, and go into the object once, when it closes.
    using Pending = std::vector<std::pair<std::string, Json>>;

    // An open object or array; objects past a few members keep a hash index of their keys.
    struct Frame {
        Json* value;
        Pending members;  // of an object
        // Open addressing: each slot holds the high half of a key's hash and its position + 1 (low
        // half; 0 marks a free slot), built once the object has a handful of members and kept at most
        // half full. The hash is compared first, so a probe rarely touches a member.
        std::vector<std::uint64_t> slots;

        static constexpr std::size_t kIndexFrom = 16;

        static std::uint64_t high(std::size_t hash) { return static_cast<std::uint64_t>(hash) >> 32 << 32; }

        std::optional<std::size_t> find(const std::string& name, std::size_t hash) const {
            if (slots.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    if (members[i].first == name) return i;
                return std::nullopt;
            }
            const std::size_t mask = slots.size() - 1;
            const std::uint64_t tag = high(hash);
            for (std::size_t at = (hash >> 32) & mask; slots[at] != 0; at = (at + 1) & mask) {
                if ((slots[at] & ~0xffffffffull) != tag) continue;
                const std::size_t position = (slots[at] & 0xffffffffull) - 1;
                if (members[position].first == name) return position;
            }
            return std::nullopt;
        }
        void add(std::size_t position, std::size_t hash) {
            if (members.size() < kIndexFrom) return;
            if (members.size() * 2 > slots.size()) {
                // Grown past half full (or just past the threshold): every member placed anew.
                std::vector<std::uint64_t> old = std::move(slots);
                slots.assign(std::max<std::size_t>(64, old.size() * 2), 0);
                if (old.empty()) {
                    for (std::size_t i = 0; i < position; ++i)
                        place(std::hash<std::string>{}(members[i].first), i);
                } else {
                    for (std::uint64_t entry : old)
                        if (entry != 0) place_entry(entry);
                }
            }
            place(hash, position);
        }
        void place(std::size_t hash, std::size_t position) {
            place_entry(high(hash) | (static_cast<std::uint64_t>(position) + 1));
        }
        void place_entry(std::uint64_t entry) {
            // The slot is chosen by the hash's high half, which the entry keeps: a grown index
            // places its entries again without hashing a key.
            const std::size_t mask = slots.size() - 1;
            std::size_t at = (entry >> 32) & mask;
            while (slots[at] != 0) at = (at + 1) & mask;
            slots[at] = entry;
        }
    };

    bool put(Json&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
        } else if (frames_.back().value->is_array()) {
            frames_.back().value->get_ptr<Json::array_t*>()->push_back(std::move(v));
        } else {
            *slot_ = std::move(v);
        }
        return true;
    }
    bool open(Json::value_t type) {
        // Copies, comparisons and the destruction of a parsed value recurse; nothing real nests this deep.
        if (frames_.size() >= kMaxJsonDepth)
            throw JsonError("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        Json* target;
        if (frames_.empty()) {
            root_ = Json(type);
            target = &root_;
        } else if (frames_.back().value->is_array()) {
            auto& items = *frames_.back().value->get_ptr<Json::array_t*>();
            items.emplace_back(type);
            target = &items.back();
        } else {
            *slot_ = Json(type);
            target = slot_;
        }
        frames_.push_back(Frame{target, {}, {}});
        return true;
    }
    bool close() {
        Frame& frame = frames_.back();
        if (frame.value->is_object()) {
            // The ordered map's own emplace would search; its vector appends.
            using Stored = std::vector<std::pair<const std::string, Json>>;
            Stored& stored = *frame.value->get_ptr<Json::object_t*>();
            stored.reserve(frame.members.size());
            for (auto& [name, value] : frame.members) stored.emplace_back(std::move(name), std::move(value));
        }
        frames_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Frame> frames_;
    Json* slot_ = nullptr;  // the member whose key was read last
};

}  // namespace

Json parse_json(std::string_view text) {
    LinearBuilder builder;
    Json::sax_parse(text.begin(), text.end(), &builder);
    return builder.take();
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
