#pragma once
// Selectors that reach into shadow roots: "stock-counter >>> button.add" finds the element
// "stock-counter", then "button.add" in its open shadow root; each " >>> " steps one root deeper. The
// recorder writes them and the browser session follows them; plain CSS is never affected.
#include <string>
#include <string_view>
#include <vector>

namespace smoke {

// Between the host's selector and the selector in its shadow root, as the recorder writes it.
inline constexpr std::string_view SHADOW_STEP = " >>> ";

// The selector's parts, outer host first, each trimmed of white space: one part for plain CSS. A ">>>"
// inside a quoted string or an attribute condition is CSS, not a step. A part may come out empty
// ("a >>> "), which no lookup accepts.
std::vector<std::string> shadow_steps(std::string_view selector);

// Whether the selector steps into a shadow root at all.
bool steps_into_shadow(std::string_view selector);

// The parts joined again with SHADOW_STEP, from `first` up to (not including) `last`.
std::string join_shadow_steps(const std::vector<std::string>& parts, std::size_t first, std::size_t last);

}  // namespace smoke
