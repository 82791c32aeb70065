// JSON from outside: the reader refuses deep nesting before anything recursive sees the value, and
// what it accepts survives copies, comparisons and every written form.
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

// Deepest nesting of a parsed value, walked without recursion.
std::size_t depth_of(const smoke::Json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const smoke::Json*, std::size_t>> todo{{&root, 1}};
    while (!todo.empty()) {
        auto [value, depth] = todo.back();
        todo.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const auto& child : *value) todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace smoke;
    Json value;
    try {
        value = parse_json(fuzz::as_text(data, size));
    } catch (const JsonError&) {
        return 0;
    }
    fuzz::check(depth_of(value) <= kMaxJsonDepth, "accepted a value nested past the limit");
    Json copy = value;
    fuzz::check(copy == value, "a copy differs from its original");
    std::string plain = to_plain_text(value);
    std::string line = to_line_text(value);
    std::string file = to_plan_file_text(value);
    for (const std::string* form : {&plain, &line, &file})
        for (unsigned char c : *form) fuzz::check(c < 0x80, "a written form holds a non-ASCII byte");
    // Each written form reads back as the same value.
    fuzz::check(parse_json(plain) == value, "plain form does not read back");
    fuzz::check(parse_json(line) == value, "one-line form does not read back");
    fuzz::check(parse_json(file) == value, "plan file form does not read back");
    (void)is_truthy(value);
    (void)text_or(value, "name", "");
    (void)int_or(value, "id", 0);
    return 0;
}
