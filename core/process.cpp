/*
 * Asks the system for the executable's directory and the host name, falling back to the current
 * directory and "localhost" when a call fails.
 */
#include "core/process.hpp"

#include <unistd.h>

#include <system_error>

namespace smoke {

std::filesystem::path install_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

}  // namespace smoke
