#include "core/secret_mask.hpp"

#include <algorithm>
#include <mutex>

#include "core/json.hpp"
#include "core/secret_mask_json.hpp"
#include "core/unicode.hpp"

namespace smoke {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at `at`, or -1.
long hex4(const std::string& text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        int d = hex_digit(text[at + i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The text as a JSON string's content reads once its escapes are undone ("\"", "\\u003C", surrogate
// pairs), each decoded byte remembering the span of the text it came from. Text that was serialized
// before it reached a way out (a browser's console line quoting a string, a body quoted in an error)
// holds a value in such a form, whatever the writer's choice of escapes.
struct Decoded {
    std::string bytes;
    std::vector<std::size_t> from, to;  // per decoded byte: its span in the text
};

Decoded decode_escapes(const std::string& text) {
    Decoded d;
    d.bytes.reserve(text.size());
    auto emit = [&](const std::string& bytes, std::size_t from, std::size_t to) {
        for (char b : bytes) {
            d.bytes += b;
            d.from.push_back(from);
            d.to.push_back(to);
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char n = text[i + 1];
            const char* simple = nullptr;
            switch (n) {
                case '"': simple = "\""; break;
                case '\\': simple = "\\"; break;
                case '/': simple = "/"; break;
                case 'n': simple = "\n"; break;
                case 'r': simple = "\r"; break;
                case 't': simple = "\t"; break;
                case 'b': simple = "\b"; break;
                case 'f': simple = "\f"; break;
                default: break;
            }
            if (simple) {
                emit(simple, i, i + 2);
                i += 2;
                continue;
            }
            if (n == 'u') {
                long cp = hex4(text, i + 2);
                if (cp >= 0) {
                    std::size_t end = i + 6;
                    unsigned long code = static_cast<unsigned long>(cp);
                    if (cp >= 0xD800 && cp <= 0xDBFF && end + 1 < text.size() && text[end] == '\\' &&
                        text[end + 1] == 'u') {
                        long low = hex4(text, end + 2);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            code = 0x10000 + ((static_cast<unsigned long>(cp) - 0xD800) << 10) +
                                   (static_cast<unsigned long>(low) - 0xDC00);
                            end += 6;
                        }
                    }
                    std::string bytes;
                    text::append_utf8(bytes, static_cast<char32_t>(code));
                    emit(bytes, i, end);
                    i = end;
                    continue;
                }
            }
        }
        emit(std::string(1, text[i]), i, i + 1);
        ++i;
    }
    return d;
}

// Replaces each occurrence of `value` in the decoded view by the mask, over the span of text it came
// from. True when something was replaced.
bool mask_escaped(std::string& text, const std::string& value) {
    Decoded d = decode_escapes(text);
    std::size_t at = d.bytes.find(value);
    if (at == std::string::npos) return false;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (; at != std::string::npos; at = d.bytes.find(value, at + value.size())) {
        const std::size_t start = d.from[at], end = d.to[at + value.size() - 1];
        if (start < copied) continue;  // overlaps what was masked already
        out.append(text, copied, start - copied);
        out += SECRET_MASK_TEXT;
        copied = end;
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
    return true;
}

}  // namespace

void SecretMask::add(std::string_view value) {
    if (value.empty()) return;
    std::unique_lock lock(mutex_);
    if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
    auto at = std::find_if(values_.begin(), values_.end(), [&](const std::string& o) { return o.size() < value.size(); });
    values_.emplace(at, value);
    count_.store(values_.size(), std::memory_order_release);
}

bool SecretMask::apply_in_place(std::string& text) const {
    if (empty() || text.empty()) return false;
    std::shared_lock lock(mutex_);
    bool changed = false;
    for (const std::string& value : values_) {
        std::size_t at = text.find(value);
        if (at != std::string::npos) {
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
        // Escaped forms only where escapes can be.
        if (text.find('\\') != std::string::npos) changed |= mask_escaped(text, value);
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
