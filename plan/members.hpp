#pragma once
// Members of the records we read and write back: each known member as written (absent, a text, or
// another value kept as it came), and the order and values of the members we do not read, so a
// record from elsewhere goes out again as it came in.
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace smoke {

// One member of a record: absent, or present with its value.
class Member {
public:
    Member() = default;
    // The member `key` of `record`; absent when the record has no such key or is not an object.
    Member(const Json& record, std::string_view key);
    static Member of(Json value);

    bool present() const noexcept { return value_.has_value(); }
    // The presence test: absent, null, false, 0, "", [] and {} all count as missing.
    bool has_value() const noexcept;
    // The value as written; nullptr when absent.
    const Json* json() const noexcept { return value_ ? &*value_ : nullptr; }
    // The value as written; null when absent.
    const Json& value() const noexcept;
    // The value as written, or `fallback` when absent.
    Json json_or(const Json& fallback) const { return value_ ? *value_ : fallback; }
    // As a log line shows it: the fallback when absent, "None" for null, a text as it is, other
    // values as JSON text.
    std::string shown(std::string_view fallback = "") const;
    // The text of a present text or number; nullopt otherwise.
    const std::optional<std::string>& text_value() const noexcept { return text_; }
    // A text as it is, a number as written, "" for null or when absent.
    std::string plain() const;

private:
    std::optional<Json> value_;
    std::optional<std::string> text_;
};

// The order of a record's members and the values of those we do not read.
class MemberLayout {
public:
    MemberLayout() = default;
    // `known`: the keys the record's own fields hold; every other member is kept here.
    MemberLayout(const Json& record, std::initializer_list<std::string_view> known);

    // Puts `key` last unless it is already there (a member set after reading).
    void add(std::string_view key);
    // The members in their order: a known key takes `known(key)` (left out when that is absent),
    // the others their kept value.
    Json write(const std::function<std::optional<Json>(std::string_view key)>& known) const;
    const Json& others() const noexcept { return others_; }

private:
    std::vector<std::string> order_;
    Json others_ = Json::object();
};

}  // namespace smoke
