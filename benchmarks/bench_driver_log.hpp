#pragma once
// A folder to put first on smoke-run's PATH so that ChromeDriver logs what it does: a driver wrapper
// that adds --verbose and --log-path="$SMOKE_BENCH_DRIVER_LOG", the browser, and the tools the
// browser's launcher script runs.
#include <filesystem>
#include <fstream>

#include "services/browser/chromedriver.hpp"

namespace smoke::bench {

inline void make_wrapper_dir(const std::filesystem::path& wrap, const smoke::BrowserInstall& install) {
    namespace fs = std::filesystem;
    fs::create_directories(wrap);
    {
        std::ofstream out(wrap / "chromedriver");
        out << "#!/bin/sh\nexec '" << install.driver.string()
            << "' \"$@\" --verbose --log-path=\"$SMOKE_BENCH_DRIVER_LOG\"\n";
    }
    fs::permissions(wrap / "chromedriver", fs::perms::owner_all);
    fs::create_symlink(install.browser, wrap / "chromium");
    for (const char* tool : {"uname", "grep", "expr", "find", "cat", "dirname", "readlink", "sed", "rm", "mkdir"}) {
        for (const char* dir : {"/usr/bin", "/bin"}) {
            fs::path p = fs::path(dir) / tool;
            if (fs::exists(p)) {
                fs::create_symlink(p, wrap / tool);
                break;
            }
        }
    }
}

}  // namespace smoke::bench
