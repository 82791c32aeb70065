/*
 * Finds, reads, lists and saves plan files, each named after its plan with ".json" added. Loading
 * maps a name to a path, reads the text, parses it and builds a Plan. Listing scans the directory
 * and leaves out what it cannot use, whereas loading a single plan throws. Saving writes a
 * temporary file in the target directory and renames it over the old plan, so a failure before the
 * rename leaves the old one in place.
 */
#include "plan/plans.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/clock.hpp"
#include "core/process.hpp"
#include "core/errors.hpp"
#include "core/unicode.hpp"

namespace smoke {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".json";

bool is_plan_file_name(const std::string& file) {
    // The size test comes first: for a name shorter than the suffix the subtraction would wrap
    // around and compare would throw. A file called just ".json" passes and has the empty plan
    // name.
    return file.size() >= kSuffix.size() && file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path.string());
    std::ostringstream buf;
    buf << in.rdbuf();
    // Opening can succeed and reading still fail, so the stream is checked again rather than
    // returning a partial text.
    if (in.bad()) throw Error("cannot read " + path.string());
    return buf.str();
}

// Plan files directly in the directory, as (file name, path), in directory order.
std::vector<std::pair<std::string, fs::path>> plan_files(const fs::path& dir) {
    std::vector<std::pair<std::string, fs::path>> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A missing or unreadable directory counts as one without plans.
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        // An error part way ends the scan and keeps the files found so far.
        if (ec) break;
        std::string file = it->path().filename().string();
        if (!is_plan_file_name(file)) continue;
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) continue;  // a folder named "x.json" holds no plan
        out.emplace_back(file, it->path());
    }
    return out;
}

}  // namespace

fs::path plans_dir() { return install_dir() / "plans"; }

fs::path plan_file_path(const fs::path& dir, std::string_view name) {
    // A slash would let the name point into another directory, and a NUL would cut the path short
    // when it reaches the system. The empty path marks the refusal, so callers must test for it. A
    // name of ".." is harmless to the path: with the suffix it becomes the plain file name
    // "...json".
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return {};
    return dir / (std::string(name) + std::string(kSuffix));
}

bool plan_exists(const fs::path& dir, std::string_view name) {
    fs::path path = plan_file_path(dir, name);
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

Json read_plan_file(const fs::path& dir, std::string_view name) {
    fs::path path = plan_file_path(dir, name);
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) {
        // A refused name has no path, so one is put together for the message alone.
        fs::path shown = path.empty() ? dir / (std::string(name) + std::string(kSuffix)) : path;
        throw PlanNotFoundError("Test plan not found: " + shown.string());
    }
    return parse_json(read_text(path));
}

Plan load_plan(const fs::path& dir, std::string_view name) { return Plan::from_json(read_plan_file(dir, name)); }

Plan load_plan(std::string_view name) { return load_plan(plans_dir(), name); }

std::vector<std::string> list_plan_names(const fs::path& dir) {
    std::vector<std::string> names;
    // Drops the five characters of the suffix: "login.json" gives "login". The files are not
    // opened, so a broken plan is listed here though list_plan_summaries leaves it out.
    for (auto& [file, path] : plan_files(dir)) names.push_back(file.substr(0, file.size() - kSuffix.size()));
    return names;
}

std::vector<PlanSummary> list_plan_summaries(const fs::path& dir) {
    auto files = plan_files(dir);
    // Code-point order of UTF-8 text is its byte order.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PlanSummary> out;
    for (auto& [file, path] : files) {
        Json content;
        try {
            content = parse_json(read_text(path));
        } catch (const std::exception&) {
            // One unreadable or malformed file must not cost the caller the whole list.
            continue;
        }
        if (!content.is_object()) continue;
        PlanSummary s;
        s.name = file.substr(0, file.size() - kSuffix.size());
        // The name inside the file replaces the file's own, so the two can differ; load_plan goes
        // by the file name.
        if (const Json* n = member(content, "name")) s.name = text_of(*n);
        if (const Json* steps = member(content, "steps")) {
            // These have no length to report, so the whole plan is left out of the list, not shown
            // with zero steps.
            if (steps->is_null() || steps->is_number() || steps->is_boolean()) continue;
            // A text counts its code points, so "abc" gives 3; a list counts its elements and an
            // object its members.
            s.steps = steps->is_string() ? static_cast<long long>(text::count_code_points(steps->get<std::string>()))
                                         : static_cast<long long>(steps->size());
        }
        if (const Json* c = member(content, "created_at")) s.created_at = *c;
        out.push_back(std::move(s));
    }
    return out;
}

std::string sanitize_plan_name(std::string_view requested) {
    std::string out;
    for (char32_t c : text::decode(requested)) {
        // Each replaced code point gives its own dash, so "a  b" becomes "a--b". Different
        // requests can end up the same: "a b" and "a/b" both give "a-b". An empty request stays
        // empty.
        if (c == U'-' || c == U'_' || text::is_letter_or_number(c)) text::append_utf8(out, c);
        else out += '-';
    }
    return out;
}

Plan plan_file_record(const std::string& name, std::vector<PlanStep> steps, const Json& project_id,
                      std::chrono::system_clock::time_point saved_at) {
    return Plan::file_record(name, std::move(steps), project_id, iso_utc(saved_at, false));
}

fs::path write_plan_file(const fs::path& dir, const std::string& name, const Plan& plan) {
    fs::path path = plan_file_path(dir, name);
    if (path.empty()) throw Error("invalid plan name: " + name);
    write_plan_to(path, plan);
    return path;
}

void write_plan_to(const fs::path& path, const Plan& plan) {
    // A bare file name has no parent, and the temporary file then goes into the current directory.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Built before the temporary file exists, so an exception here leaves nothing to remove.
    std::string text = to_plan_file_text(plan.to_json());
    // Write beside it under a short name and rename, so a reader never sees half a plan and a name as
    // long as the file system allows still fits. Plans can hold passwords: mkstemp makes the file
    // 0600 from its creation, whatever the umask, and the rename keeps that mode.
    std::string pattern = (dir / ".plan-XXXXXX").string();
    // mkstemp replaces the X's in the buffer itself, so the real name can be taken from it only
    // after this call.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw Error("cannot write a plan file in " + dir.string() + ": " + std::strerror(errno));
    fs::path tmp = pattern;
    std::size_t done = 0;
    // write may accept fewer bytes than asked; with 10 of 25 written, the next round starts at
    // offset 10.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            // A full disk leaves the old plan as it was and no part of the new one.
            const std::string why = n < 0 ? std::strerror(errno) : "nothing was written";
            ::close(fd);
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw Error("cannot write " + path.string() + ": " + why);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so the rename must wait for its
    // result.
    if (::close(fd) != 0) {
        const std::string why = std::strerror(errno);
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw Error("cannot write " + path.string() + ": " + why);
    }
    std::error_code ec;
    // Source and target share a directory and so normally a file system, which rename requires. An
    // existing plan of that name is replaced in one step.
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw Error("cannot write " + path.string() + ": " + ec.message());
    }
}

}  // namespace smoke
