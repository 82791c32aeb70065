#include "core/secret_mask.hpp"

#include <algorithm>
#include <mutex>

#include "core/json.hpp"
#include "core/secret_mask_json.hpp"

namespace smoke {

void SecretMask::add(std::string_view value) {
    if (value.empty()) return;
    // Text that was serialized before it could be masked (a page's console line quoting JSON) holds
    // the value in an escaped form: with non-ASCII as \u escapes, as this program writes JSON, or as
    // it is, as browsers write it. Those forms are masked too.
    std::string escaped;
    try {
        escaped = to_plain_text(Json(std::string(value)));
        escaped = escaped.substr(1, escaped.size() - 2);
    } catch (const std::exception&) {
        escaped.clear();  // not UTF-8: no JSON text can hold it
    }
    std::string quoted;
    for (char c : value) {
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            default: quoted += c;
        }
    }
    std::unique_lock lock(mutex_);
    auto insert = [&](std::string_view v) {
        if (v.empty() || std::find(values_.begin(), values_.end(), v) != values_.end()) return;
        auto at = std::find_if(values_.begin(), values_.end(), [&](const std::string& o) { return o.size() < v.size(); });
        values_.emplace(at, v);
    };
    insert(value);
    insert(escaped);
    insert(quoted);
    count_.store(values_.size(), std::memory_order_release);
}

bool SecretMask::apply_in_place(std::string& text) const {
    if (empty() || text.empty()) return false;
    std::shared_lock lock(mutex_);
    bool changed = false;
    for (const std::string& value : values_) {
        if (value.size() > text.size()) continue;
        std::size_t at = text.find(value);
        if (at == std::string::npos) continue;
        std::string out;
        out.reserve(text.size());
        std::size_t from = 0;
        for (; at != std::string::npos; at = text.find(value, from)) {
            out.append(text, from, at - from);
            out += SECRET_MASK_TEXT;
            from = at + value.size();
        }
        out.append(text, from, std::string::npos);
        text = std::move(out);
        changed = true;
    }
    return changed;
}

std::string SecretMask::apply(std::string_view text) const {
    std::string out(text);
    apply_in_place(out);
    return out;
}

void mask_json_in_place(Json& value, const SecretMask& mask) {
    if (mask.empty()) return;
    if (value.is_string()) {
        mask.apply_in_place(value.get_ref<std::string&>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) mask_json_in_place(item, mask);
    }
}

Json masked_json(Json value, const SecretMask& mask) {
    mask_json_in_place(value, mask);
    return value;
}

SecretMask& secret_mask() {
    static auto* mask = new SecretMask();  // used by log lines until the very end of the process
    return *mask;
}

}  // namespace smoke
