/*
 * Holds the version text fixed at compile time and splits it into numbers on demand.
 */
#include "core/version.hpp"

#if __has_include("core/version_record.hpp")
#include "core/version_record.hpp"
#endif

#include <sstream>

namespace smoke {

const std::string& version() {
#ifdef SMOKE_SHARED_VERSION_TEXT
    static const std::string v = SMOKE_SHARED_VERSION_TEXT;
#else
    static const std::string v = "0.1.0";
#endif
    return v;
}

std::array<int, 3> version_tuple() {
    std::array<int, 3> parts{0, 0, 0};
    std::istringstream in(version());
    std::string piece;
    // Missing parts stay 0, so "1.2" would give (1, 2, 0); parts past the third are ignored.
    for (int i = 0; i < 3 && std::getline(in, piece, '.'); ++i) parts[i] = std::stoi(piece);
    return parts;
}

}  // namespace smoke
