#pragma once
// Identifiers chosen by a server, written into URL paths.
#include <string>

#include "core/json.hpp"

namespace smoke {

// An opaque identifier as one path segment: its plain text (numbers as their digits), with every
// character that would change the path percent-encoded.
std::string id_segment(const Json& id);

}  // namespace smoke
