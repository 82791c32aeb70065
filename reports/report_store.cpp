/*
 * Builds the paths reports are written to, making their folders on the way, and prunes old reports
 * first by count in each folder and then by total size. The two halves share no state; what ties
 * them is the file name, a zero-padded UTC time whose text order is its time order. Pruning
 * therefore compares names alone and never asks the file system for a modification time.
 */
#include "reports/report_store.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

namespace smoke {
namespace {

namespace fs = std::filesystem;

struct Kept {
    fs::path path;
    std::string name;  // the time it was made, as text
    std::uintmax_t size = 0;
};

// The extension is matched exactly, so ".HTML" is not a report. An entry whose type cannot be read
// counts as none, without throwing.
bool is_report(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_regular_file(ec) && entry.path().extension() == ".html";
}

// An existing folder is fine; one that cannot be made throws, and so do the path functions that
// call this.
fs::path made_folder(fs::path folder) {
    fs::create_directories(folder);
    return folder;
}

}  // namespace

std::string report_name_part(std::string_view name) {
    std::string out;
    // Length alone counts as a change: 61 plain letters are cut to 60 and get a hash.
    bool changed = name.size() > 60;
    for (char c : name.substr(0, 60)) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        out += safe ? c : '_';
        changed = changed || !safe;
    }
    if (out.empty() || out == "." || out == "..") {
        out = "_";
        changed = true;
    }
    if (changed) {
        // FNV-1a of the original name.
        std::uint32_t hash = 2166136261u;
        // Runs over the whole name, not the 60 characters kept, so long names with the same start
        // still differ. "a b" becomes "a_b-" and eight hex digits, while "a_b" stays as it is.
        for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        char hex[10];
        std::snprintf(hex, sizeof hex, "-%08x", hash);
        out += hex;
    }
    return out;
}

std::string report_file_name(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d-%02d-%02d.%03dZ.html", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

fs::path plan_report_path(const fs::path& reports, std::string_view project, std::string_view plan,
                          std::chrono::system_clock::time_point at) {
    return made_folder(reports / report_name_part(project) / "plans" / report_name_part(plan)) / report_file_name(at);
}

fs::path deployment_report_path(const fs::path& reports, std::string_view project,
                                std::chrono::system_clock::time_point at) {
    return made_folder(reports / report_name_part(project) / "deployments") / report_file_name(at);
}

fs::path smoke_report_path(const fs::path& reports, std::string_view project, std::chrono::system_clock::time_point at) {
    return made_folder(reports / report_name_part(project) / "smoke") / report_file_name(at);
}

std::size_t keep_newest_reports(const fs::path& reports, const Retention& limits) {
    std::map<fs::path, std::vector<Kept>> folders;
    std::error_code ec;
    // A missing folder or a failed step sets `ec` and ends the walk; whatever was gathered by then
    // is still pruned.
    for (auto it = fs::recursive_directory_iterator(reports, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!is_report(*it)) continue;
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        if (size_ec) continue;
        folders[it->path().parent_path()].push_back({it->path(), it->path().filename().string(), size});
    }

    std::size_t removed = 0;
    auto remove = [&](const Kept& k) {
        std::error_code remove_ec;
        if (fs::remove(k.path, remove_ec)) {
            ++removed;
            return true;
        }
        return false;
    };
    std::vector<Kept> left;
    for (auto& [folder, kept] : folders) {
        // Newest first: the names are times.
        std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.name > b.name; });
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // The first `per_folder` entries are kept without trying a removal. With a limit of
            // 20, index 20 is the first one tried; if its removal fails it stays in `left`, so its
            // bytes still count towards the total.
            if (i < limits.per_folder || !remove(kept[i])) left.push_back(kept[i]);
        }
    }
    std::uintmax_t total = 0;
    for (const auto& k : left) total += k.size;
    // Oldest first, across every folder.
    std::sort(left.begin(), left.end(), [](const Kept& a, const Kept& b) { return a.name < b.name; });
    for (const auto& k : left) {
        if (total <= limits.total_bytes) break;
        // Only a successful removal lowers the total, so a file that cannot be removed is passed
        // over and the next oldest goes instead.
        if (remove(k)) total -= k.size;
    }
    return removed;
}

}  // namespace smoke
