#pragma once
// Facts about the running process and its host.
#include <filesystem>
#include <string>

namespace smoke {

// The directory that holds the running executable.
std::filesystem::path install_dir();

// The host name, read at each call.
std::string host_name();

}  // namespace smoke
