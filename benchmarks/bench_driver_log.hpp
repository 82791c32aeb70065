#pragma once
// A folder to put first on smoke-run's PATH so that ChromeDriver logs what it does: a driver wrapper
// that adds --verbose and --log-path="$SMOKE_BENCH_DRIVER_LOG", the browser, and the tools the
// browser's launcher script runs. And the reading of that log: each command with its arrival and
// its answer.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// One command as ChromeDriver's verbose log tells it; times are the host's wall clock in seconds.
struct DriverCommand {
    std::string name;  // "InitSession", "FindElement", "ExecuteAsyncScript", ...
    double arrived = 0;
    double answered = 0;  // 0 when the log ends before the answer
    double seconds() const { return answered > arrived ? answered - arrived : 0; }
};

// Lines "[1797408219.372][INFO]: [id] COMMAND InitSession {" and "... RESPONSE InitSession ...". The
// driver runs one command of a session at a time, so each answer closes the command before it.
inline std::vector<DriverCommand> read_driver_commands(const std::filesystem::path& path) {
    std::vector<DriverCommand> commands;
    std::ifstream in(path);
    bool open = false;
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 3 || line[0] != '[') continue;
        const double t = std::atof(line.c_str() + 1);
        for (const char* kind : {"] COMMAND ", "] RESPONSE "}) {
            const auto at = line.find(kind);
            if (at == std::string::npos) continue;
            const auto name_at = at + std::char_traits<char>::length(kind);
            std::string name = line.substr(name_at, line.find_first_of(" {", name_at) - name_at);
            if (kind[2] == 'C') {
                commands.push_back({std::move(name), t, 0});
                open = true;
            } else if (open) {
                commands.back().answered = t;
                open = false;
            }
        }
    }
    return commands;
}

}  // namespace smoke::bench
