#pragma once
// A folder on a file system of its own, a few KiB or MiB large, for what a full disk does to the
// agent. Mounting needs root (CI and the developers' machines run as root); where it is refused,
// mounted() is false and the caller skips.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/temp_dir.hpp"

namespace smoke::testing {

class TinyFilesystem {
public:
    // On a fresh temporary folder of its own.
    explicit TinyFilesystem(std::size_t bytes) : own_(std::in_place, "smoke-tiny-fs") {
        path_ = own_->path();
        mount(bytes);
    }
    // Over `at`, a folder that exists (a program's own `reports/`, say): what was in it is hidden
    // until the file system goes.
    TinyFilesystem(std::size_t bytes, std::filesystem::path at) : path_(std::move(at)) { mount(bytes); }
    ~TinyFilesystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    TinyFilesystem(const TinyFilesystem&) = delete;
    TinyFilesystem& operator=(const TinyFilesystem&) = delete;

    bool mounted() const noexcept { return mounted_; }
    // Why it could not be mounted.
    const std::string& why() const noexcept { return why_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    // Fills what is left of it with one file, so that the next write fails for want of space.
    void fill() const {
        std::ofstream out(path_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }

private:
    void mount(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
        else why_ = std::strerror(errno);
    }

    // Declared first: the folder outlives the mount on it.
    std::optional<TempDir> own_;
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace smoke::testing
