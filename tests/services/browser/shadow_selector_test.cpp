// Selectors that step into shadow roots with " >>> ": where they are split, and where ">>>" is plain CSS.
#include "services/browser/shadow_selector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace smoke {
namespace {

// Quotes, attribute brackets and backslash escapes keep ">>>" as plain text, and ">" or ">>" never
// split. Parts are trimmed, but empty ones are kept: "a >>> " gives "a" and "", so a step with
// nothing after it stays visible to the caller.
TEST(ShadowSelector, SplitsAtStepsOutsideStringsAndAttributeConditions) {
    struct Case {
        std::string selector;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {"#email", {"#email"}},
        {"  form > input  ", {"form > input"}},
        {"ul >> li", {"ul >> li"}},
        {"stock-counter >>> button.add", {"stock-counter", "button.add"}},
        {"stock-panel >>> stock-counter >>> #add", {"stock-panel", "stock-counter", "#add"}},
        {"a>>>b", {"a", "b"}},
        {"[title=\">>>\"] >>> b", {"[title=\">>>\"]", "b"}},
        {"a[data-x='>>>']", {"a[data-x='>>>']"}},
        {"a[data-x=\\>\\>\\>]", {"a[data-x=\\>\\>\\>]"}},
        {"p[title=\"say \\\">>>\\\"\"] >>> i", {"p[title=\"say \\\">>>\\\"\"]", "i"}},
        {"a >>> ", {"a", ""}},
        {">>> a", {"", "a"}},
        {"", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_EQ(shadow_steps(c.selector), c.parts);
        // Both functions must agree on what a step is: one part means no shadow root is entered,
        // even for the empty selector, which still yields one empty part.
        EXPECT_EQ(steps_into_shadow(c.selector), c.parts.size() > 1);
    }
}

}  // namespace
}  // namespace smoke
