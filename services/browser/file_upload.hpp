#pragma once
// A file as a remote WebDriver end (a Selenium Grid) takes it before a file input can choose it:
// Selenium's POST /session/{id}/se/file with {"file": ...}, a zip archive that holds the file alone,
// in Base64. The remote end answers the path it stored the file under.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace smoke {

// The largest file a plan may upload to a remote end: the archive travels in one JSON body.
inline constexpr std::size_t REMOTE_UPLOAD_LIMIT = 64 * 1024 * 1024;

// A zip archive of one entry, `name` (UTF-8) holding `bytes` stored as they are.
std::string zip_one_file(std::string_view name, std::string_view bytes);

// The CRC-32 of zip archives (the polynomial 0xEDB88320).
std::uint32_t zip_crc32(std::string_view bytes);

}  // namespace smoke
