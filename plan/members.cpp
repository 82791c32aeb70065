/*
 * Splits a record into values and key order, so changing a known field leaves the other members
 * alone. A Member holds one value, plus its text form when that is a text or number. A
 * MemberLayout remembers the key order and the unknown members; when writing, it walks that order
 * and asks a callback for the known ones.
 */
#include "plan/members.hpp"

#include <algorithm>

namespace smoke {

Member::Member(const Json& record, std::string_view key) {
    if (const Json* m = member(record, key)) *this = of(*m);
}

Member Member::of(Json value) {
    Member m;
    if (value.is_string()) m.text_ = value.get<std::string>();
    else if (value.is_number()) m.text_ = to_plain_text(value);
    // Moved last, since the lines above still read it. A null is stored too and so counts as
    // present.
    m.value_ = std::move(value);
    return m;
}

const Json& Member::value() const noexcept {
    // Static, because the caller gets a reference that must outlive the call.
    static const Json kAbsent;
    return value_ ? *value_ : kAbsent;
}

bool Member::has_value() const noexcept { return value_ && is_truthy(*value_); }

std::string Member::shown(std::string_view fallback) const {
    if (!value_) return std::string(fallback);
    const Json& v = *value_;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return to_plain_text(v);
}

std::string Member::plain() const { return value_ ? text_of(*value_) : std::string(); }

MemberLayout::MemberLayout(const Json& record, std::initializer_list<std::string_view> known) {
    if (!record.is_object()) return;
    for (auto it = record.begin(); it != record.end(); ++it) {
        order_.push_back(it.key());
        if (std::find(known.begin(), known.end(), it.key()) == known.end()) others_[it.key()] = it.value();
    }
}

void MemberLayout::add(std::string_view key) {
    if (std::find(order_.begin(), order_.end(), key) == order_.end()) order_.emplace_back(key);
}

Json MemberLayout::write(const std::function<std::optional<Json>(std::string_view key)>& known) const {
    Json out = Json::object();
    for (const std::string& key : order_) {
        // A kept member wins, so the callback is asked just for known or added keys.
        if (const Json* other = member(others_, key)) out[key] = *other;
        else if (std::optional<Json> value = known(key)) out[key] = std::move(*value);
    }
    return out;
}

}  // namespace smoke
