#include "replayer/failure_screenshots.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "core/errors.hpp"

namespace smoke {
namespace {

// The screenshot as the driver sends it: standard Base64 with padding.
std::string decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) throw Error("the screenshot is not Base64 (its length is not a multiple of 4)");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pads = 0;
        unsigned value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int digit = 0;
            if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                ++pads;
            } else if ((digit = base64_digit(c)) < 0 || pads > 0) {
                throw Error("the screenshot is not Base64");
            }
            value = (value << 6) | static_cast<unsigned>(digit);
        }
        out += static_cast<char>((value >> 16) & 0xff);
        if (pads < 2) out += static_cast<char>((value >> 8) & 0xff);
        if (pads < 1) out += static_cast<char>(value & 0xff);
    }
    return out;
}

}  // namespace

std::function<void(int step, Browser& session)> save_failure_screenshots(std::filesystem::path dir) {
    return [dir = std::move(dir)](int step, Browser& session) {
        const std::string png = decode_base64(session.screenshot_base64());
        const std::filesystem::path file = dir / ("step-" + std::to_string(step) + ".png");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) throw Error("cannot write " + file.string() + ": " + std::strerror(errno));
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        out.close();
        if (!out) throw Error("cannot write " + file.string());
    };
}

}  // namespace smoke
