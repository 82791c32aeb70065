#pragma once
// The secret values a run has resolved, and their masking wherever text leaves the program (log
// lines, link frames, error events, run results, reports, LLM requests). Values are registered as
// they are resolved; masking replaces every occurrence, longest value first, by "***".
#include <atomic>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace smoke {

inline constexpr std::string_view SECRET_MASK_TEXT = "***";

class SecretMask {
public:
    // Adds a value to mask; empty values and values already known are ignored. Thread-safe.
    void add(std::string_view value);
    // The text with every registered value replaced by "***". Thread-safe; without any value it
    // costs one atomic read.
    std::string apply(std::string_view text) const;
    // Masks in place; true when something was replaced.
    bool apply_in_place(std::string& text) const;
    bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }

private:
    mutable std::shared_mutex mutex_;
    // Longest first, so a value inside another is not left half shown. Each is also found in escaped
    // form (JSON escapes in any writer's choice: \u003C, \", surrogate pairs) and masked over that span.
    std::vector<std::string> values_;
    std::atomic<std::size_t> count_{0};
};

// The program's one mask: the replay registers what it resolves, every way out applies it.
SecretMask& secret_mask();

}  // namespace smoke
