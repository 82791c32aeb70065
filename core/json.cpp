#include "core/json.hpp"

#include "core/errors.hpp"

#include <memory>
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
// object when it closes, so an object of n members costs O(n log n) at worst rather than the linear
// search per member that the ordered map's own insertion does. A key that comes twice keeps its first
// place and takes the later value, as the map's insertion would: a small object is searched as it
// grows, a large one is merged once, when it closes, by sorting its keys.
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
        Pending& members = frames_.back().members;
        if (members.size() <= kSearchedUpTo) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == name) {
                    slot_ = &members[i].second;
                    *slot_ = Json();
                    return true;
                }
            }
        }
        members.emplace_back(std::move(name));
        slot_ = &members.back().second;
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
    static constexpr std::size_t kSearchedUpTo = 16;

    // The object's own storage has constant keys, so growing it copies every member; members wait
    // here, in fixed blocks that never move, and go into the object once, when it closes. Blocks
    // rather than one growing array: a large object then touches its memory once, not twice.
    class Pending {
    public:
        using Member = std::pair<std::string, Json>;
        std::size_t size() const { return size_; }
        Member& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
        const Member& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
        Member& back() { return (*this)[size_ - 1]; }
        void emplace_back(std::string&& name) {
            if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<Member[]>(kBlock));
            (*this)[size_].first = std::move(name);
            ++size_;
        }

    private:
        static constexpr std::size_t kBlock = 1024;
        std::vector<std::unique_ptr<Member[]>> blocks_;
        std::size_t size_ = 0;
    };

    // An open object or array.
    struct Frame {
        Json* value;
        Pending members;  // of an object
    };

    // Marks the later arrivals of each key past the searched few, after handing their last value
    // to the first. Keys are sorted by a hash tag, then by text, so equal keys lie side by side; a
    // flood of equal hashes still costs only O(n log n) comparisons.
    static std::vector<bool> merge_repeated(Pending& members) {
        std::vector<bool> dropped(members.size());
        struct Entry {
            std::uint32_t tag;
            std::uint32_t position;
        };
        std::vector<Entry> order(members.size());
        for (std::size_t i = 0; i < members.size(); ++i)
            order[i] = {static_cast<std::uint32_t>(std::hash<std::string>{}(members[i].first) >> 16),
                        static_cast<std::uint32_t>(i)};
        // Radix passes over the tag, one byte at a time; stable, so equal tags keep arrival order.
        std::vector<Entry> spare(order.size());
        for (int shift = 0; shift < 32; shift += 8) {
            std::size_t starts[257] = {};
            for (const Entry& e : order) ++starts[((e.tag >> shift) & 0xff) + 1];
            for (int b = 0; b < 256; ++b) starts[b + 1] += starts[b];
            for (const Entry& e : order) spare[starts[(e.tag >> shift) & 0xff]++] = e;
            order.swap(spare);
        }
        // Within a run of one tag (rare but for equal keys or a crafted flood) sort by text.
        auto by_text = [&](const Entry& a, const Entry& b) {
            if (int c = members[a.position].first.compare(members[b.position].first); c != 0) return c < 0;
            return a.position < b.position;
        };
        for (std::size_t at = 0; at < order.size();) {
            std::size_t end = at + 1;
            while (end < order.size() && order[end].tag == order[at].tag) ++end;
            if (end - at > 1) std::sort(order.begin() + at, order.begin() + end, by_text);
            at = end;
        }
        for (std::size_t at = 0; at < order.size();) {
            std::size_t end = at + 1;
            const std::string& name = members[order[at].position].first;
            while (end < order.size() && order[end].tag == order[at].tag &&
                   members[order[end].position].first == name)
                ++end;
            if (end - at > 1) {
                members[order[at].position].second = std::move(members[order[end - 1].position].second);
                for (std::size_t k = at + 1; k < end; ++k) dropped[order[k].position] = true;
            }
            at = end;
        }
        return dropped;
    }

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
        frames_.push_back(Frame{target, {}});
        return true;
    }
    bool close() {
        Frame& frame = frames_.back();
        if (frame.value->is_object()) {
            Pending& members = frame.members;
            std::vector<bool> dropped;
            if (members.size() > kSearchedUpTo) dropped = merge_repeated(members);
            // The ordered map's own emplace would search; its vector appends.
            using Stored = std::vector<std::pair<const std::string, Json>>;
            Stored& stored = *frame.value->get_ptr<Json::object_t*>();
            stored.reserve(members.size());
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (!dropped.empty() && dropped[i]) continue;
                stored.emplace_back(std::move(members[i].first), std::move(members[i].second));
            }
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
