#pragma once
#include <array>
#include <string>

namespace smoke {

// "1.0.11" from the build's version record; "0.1.0" when the record is absent.
const std::string& version();
// The version as a number triple, e.g. (1, 0, 11).
std::array<int, 3> version_tuple();

}  // namespace smoke
