#pragma once
// gzip (RFC 1952) in memory, for what a page unpacks itself with DecompressionStream('gzip').
#include <string>
#include <string_view>

namespace smoke {

// Throws Error when zlib cannot pack it.
std::string gzip(std::string_view bytes);

}  // namespace smoke
