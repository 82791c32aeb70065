#pragma once
#include <string>

namespace smoke::shared {

// "1.0.11" from the build's version record; "0.1.0" when the record is absent.
const std::string& version();

}  // namespace smoke::shared
