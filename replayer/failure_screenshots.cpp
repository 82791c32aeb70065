/*
 * Builds a callback that fetches the session's screenshot as base64, decodes it and writes the
 * bytes to a numbered PNG. The callback holds its own folder path, so it can outlive the call that
 * made it.
 */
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

// The screenshot as the driver sends it.
std::string decode_base64(std::string_view text) {
    try {
        return base64_decode(text);
    } catch (const Error& e) {
        throw Error(std::string("the screenshot is ") + e.what());
    }
}

}  // namespace

std::function<void(int step, Browser& session)> save_failure_screenshots(std::filesystem::path dir) {
    return [dir = std::move(dir)](int step, Browser& session) {
        // Decoded before the file is opened: a bad screenshot then leaves an earlier picture
        // untruncated.
        const std::string png = decode_base64(session.screenshot_base64());
        const std::filesystem::path file = dir / ("step-" + std::to_string(step) + ".png");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) throw Error("cannot write " + file.string() + ": " + std::strerror(errno));
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        // Closing flushes the buffer, so a late write error still reaches the check below.
        out.close();
        if (!out) throw Error("cannot write " + file.string());
    };
}

}  // namespace smoke
