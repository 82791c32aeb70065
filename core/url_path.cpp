/*
 * Builds one URL path segment by percent-encoding, byte by byte, all but letters, digits and
 * "-_.~"; "a/b" gives "a%2Fb", and ".." alone gives "%2E%2E".
 */
#include "core/url_path.hpp"

#include <cctype>

namespace smoke {

std::string id_segment(const Json& id) {
    std::string raw = text_of(id);
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : raw) {
        bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
        // "." and ".." alone would climb the path.
        if (keep && !(raw == "." || raw == "..")) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace smoke
