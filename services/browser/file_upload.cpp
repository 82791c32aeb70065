#include "services/browser/file_upload.hpp"

#include <array>

namespace smoke {
namespace {

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// 1980-01-01 00:00, the earliest time a zip entry can carry: the remote end needs no time.
constexpr std::uint32_t kDosTime = 0;
constexpr std::uint32_t kDosDate = (0 << 9) | (1 << 5) | 1;
// General purpose flag 11: the name is UTF-8.
constexpr std::uint32_t kUtf8Name = 0x0800;
constexpr std::uint32_t kVersion = 20;

// What the local header and the central directory both say of the entry, in the same order: flags,
// method (0: stored), time, date, CRC, both sizes and the name's length.
void put_entry(std::string& out, std::uint32_t crc, std::uint32_t size, std::uint32_t name_size) {
    put16(out, kUtf8Name);
    put16(out, 0);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, name_size);
}

}  // namespace

std::uint32_t zip_crc32(std::string_view bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::string zip_one_file(std::string_view name, std::string_view bytes) {
    const std::uint32_t crc = zip_crc32(bytes);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    const auto name_size = static_cast<std::uint32_t>(name.size());
    std::string out;
    out.reserve(bytes.size() + 2 * name.size() + 100);
    // Local file header, then the data as it is.
    put32(out, 0x04034b50);
    put16(out, kVersion);
    put_entry(out, crc, size, name_size);
    put16(out, 0);  // extra field
    out.append(name);
    out.append(bytes);
    // The central directory of its one entry.
    const auto directory_at = static_cast<std::uint32_t>(out.size());
    put32(out, 0x02014b50);
    put16(out, kVersion);  // made by
    put16(out, kVersion);  // needed
    put_entry(out, crc, size, name_size);
    put16(out, 0);  // extra field
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, 0);  // where the local header is
    out.append(name);
    const auto directory_size = static_cast<std::uint32_t>(out.size()) - directory_at;
    // End of the central directory.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    put32(out, directory_size);
    put32(out, directory_at);
    put16(out, 0);
    return out;
}

}  // namespace smoke
