/*
 * Finds a browser and a ChromeDriver that fit together along a search path, and reads program
 * versions by running them with --version. The search gathers executables by name; when there is
 * exactly one of each it returns them without running either, otherwise it reads the version of
 * each candidate and takes the first pair with equal major versions. Version reads go through a
 * process-wide cache guarded by a mutex, so threads may search at the same time. Failures are
 * thrown as Error with text that names the programs concerned.
 */
#include "services/browser/chromedriver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "services/browser/driver_process.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;

// The order is the order of preference: the search goes through the whole path for one name before
// it tries the next.
constexpr std::string_view kBrowserNames[] = {"chromium", "chromium-browser", "google-chrome",
                                              "google-chrome-stable"};
constexpr std::string_view kDriverName = "chromedriver";
// The wrapper scripts of some distributions take a moment; a hung one must not hang the agent.
constexpr std::chrono::seconds kVersionLimit{15};

// A binary as it is on disk now: replaced on upgrade, it is read again.
struct Identity {
    std::string path;
    long long size = 0;
    // Whole seconds times 1000000000 plus the nanosecond part, so two writes within one second can
    // still be told apart; 5 s and 20 ns give 5000000020.
    long long mtime_ns = 0;
    // A tuple of references into this object, for immediate comparison only; it must not outlive
    // the Identity.
    auto key() const { return std::tie(path, size, mtime_ns); }
    bool operator<(const Identity& o) const { return key() < o.key(); }
};

// Guards the map in version_cache(), which hands out a bare reference: hold this lock for as long
// as that reference or an iterator into the map is in use.
std::mutex g_cache_mutex;
std::map<Identity, webdriver::ProgramVersion>& version_cache() {
    static std::map<Identity, webdriver::ProgramVersion> cache;
    return cache;
}

// stat follows symbolic links, so a link to a program passes, while a directory fails the
// regular-file test even though its execute bit is set.
bool is_executable_file(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The file a path leads to, symbolic links followed: on a merged /usr, /bin/chromium and
// /usr/bin/chromium are one program, not two to choose between.
std::pair<dev_t, ino_t> file_identity(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

// Returns the matches in path order and adds each one's identity to `seen`. Callers pass the same
// `seen` for several names, so a file reachable as both google-chrome and google-chrome-stable is
// listed once, under the name tried first.
std::vector<fs::path> find_all(std::string_view search_path, std::string_view name,
                               std::vector<std::pair<dev_t, ino_t>>& seen) {
    std::vector<fs::path> found;
    std::size_t start = 0;
    // `<=` lets a path that ends in a colon yield one last empty entry, which is skipped below;
    // substr at exactly size() is valid. For "/usr/bin:/bin" the colon is at 8, so the second
    // entry starts at 9 and the missing colon after it ends the loop.
    while (start <= search_path.size()) {
        auto colon = search_path.find(':', start);
        std::string_view dir = search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                                          : colon - start);
        // An empty entry would mean the working directory: never run a browser from there.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / name;
            if (is_executable_file(candidate)) {
                auto identity = file_identity(candidate);
                bool known = false;
                for (const auto& s : seen) known |= s == identity;
                if (!known) {
                    seen.push_back(identity);
                    found.push_back(candidate);
                }
            }
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return found;
}

std::string describe(const webdriver::ProgramVersion& v, const fs::path& p) {
    return (v.product.empty() ? std::string("version") : v.product) + " " + v.version + " (" + p.string() + ")";
}

}  // namespace

// The file is checked before the cache is consulted, so a program that has been removed fails even
// if its version was read earlier.
webdriver::ProgramVersion program_version(const fs::path& program) {
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) throw Error(program.string() + " not found");
    if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
        throw Error(program.string() + " is not an executable file");
    Identity id{program.string(), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    {
        // The lock covers only the lookup. Holding it while the program runs could block other
        // threads for up to kVersionLimit; the price is that two threads may both run the same
        // program, and the later one stores its result over the first.
        std::lock_guard lock(g_cache_mutex);
        auto& cache = version_cache();
        if (auto it = cache.find(id); it != cache.end()) return it->second;
    }
    auto run = browser_detail::run_program(program, {"--version"}, kVersionLimit);
    if (run.timed_out)
        throw Error(program.string() + " --version did not answer within " + std::to_string(kVersionLimit.count()) +
                    " s");
    // The output decides, not the exit status: a program that prints a readable version and exits
    // non-zero is accepted, and the status appears only in the error below.
    auto version = webdriver::parse_version_output(run.output);
    if (!version) {
        std::string said = run.output.substr(0, 200);
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
        throw Error(program.string() + " --version printed no version" +
                    (said.empty() ? std::string() : ": " + said) +
                    (run.exit_status != 0 ? " (exit status " + std::to_string(run.exit_status) + ")" : ""));
    }
    // Only successful reads get here, so a failed one is tried again at the next call.
    std::lock_guard lock(g_cache_mutex);
    version_cache()[id] = *version;
    return *version;
}

// Looks at the files only and runs nothing, so a pair with differing major versions passes here.
void check_browser_install(const BrowserInstall& install) {
    if (install.browser.empty()) throw Error("no Chrome or Chromium browser given");
    if (install.driver.empty()) throw Error("no ChromeDriver given");
    for (const auto& [program, what] : {std::pair{&install.browser, "browser"}, std::pair{&install.driver, "ChromeDriver"}}) {
        struct stat st;
        if (::stat(program->c_str(), &st) != 0) throw Error(std::string(what) + " " + program->string() + " not found");
        if (!S_ISREG(st.st_mode) || ::access(program->c_str(), X_OK) != 0)
            throw Error(std::string(what) + " " + program->string() + " is not an executable file");
    }
}

BrowserInstall find_browser_install(std::string_view search_path) {
    if (search_path.empty()) search_path = DEFAULT_SEARCH_PATH;
    std::vector<fs::path> browsers;
    // Shared by all the searches below, so that links to one file do not count as several
    // candidates and force the slower version comparison.
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (auto name : kBrowserNames)
        for (auto& p : find_all(search_path, name, seen)) browsers.push_back(p);
    if (browsers.empty())
        throw Error("no Chrome or Chromium browser found: looked for chromium, chromium-browser, google-chrome "
                    "and google-chrome-stable on " + std::string(search_path));
    auto drivers = find_all(search_path, kDriverName, seen);
    if (drivers.empty())
        throw Error("no ChromeDriver found: looked for chromedriver on " + std::string(search_path));
    // One of each: nothing to choose, and the driver itself checks the browser's version when the
    // session starts, so no program is run here.
    if (browsers.size() == 1 && drivers.size() == 1) return BrowserInstall{browsers.front(), drivers.front()};

    // Read every candidate: the first browser with a matching driver wins, and a failure names all.
    std::vector<std::pair<fs::path, webdriver::ProgramVersion>> browser_versions, driver_versions;
    // A candidate whose version cannot be read is set aside, not fatal: another may still match.
    // Its error text surfaces only if no pair is found.
    std::vector<std::string> problems;
    for (const auto& p : browsers) {
        try {
            browser_versions.emplace_back(p, program_version(p));
        } catch (const Error& e) {
            problems.push_back(e.what());
        }
    }
    for (const auto& p : drivers) {
        try {
            driver_versions.emplace_back(p, program_version(p));
        } catch (const Error& e) {
            problems.push_back(e.what());
        }
    }
    // Browser preference comes before driver order. With browsers of major 120 and 121 and a
    // single driver of 121, the first browser finds no partner and the second is returned.
    for (const auto& [bp, bv] : browser_versions)
        for (const auto& [dp, dv] : driver_versions)
            if (bv.major == dv.major) return BrowserInstall{bp, dp};

    // Reached only without a matching pair. The cases run from no readable browser, through no
    // readable driver, to both readable but differing in major version, where every version read
    // is listed.
    std::string message;
    if (browser_versions.empty()) {
        message = "no usable Chrome or Chromium browser";
    } else if (driver_versions.empty()) {
        const auto& [path, version] = browser_versions.front();
        message = "no usable ChromeDriver for " + describe(version, path);
    } else {
        message = "no ChromeDriver matches the browser's major version: browser ";
        for (std::size_t i = 0; i < browser_versions.size(); ++i)
            message += (i ? ", " : "") + describe(browser_versions[i].second, browser_versions[i].first);
        message += "; driver ";
        for (std::size_t i = 0; i < driver_versions.size(); ++i)
            message += (i ? ", " : "") + describe(driver_versions[i].second, driver_versions[i].first);
    }
    for (const auto& p : problems) message += "; " + p;
    throw Error(message);
}


}  // namespace smoke
