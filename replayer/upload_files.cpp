/*
 * Turns the bare name in an upload step into a checked path on disk. The text of the name is
 * checked first, so a bad one is refused before the disk is touched; then folder and file are both
 * resolved and compared, which catches links that the text cannot show.
 */
#include "replayer/upload_files.hpp"

#include <algorithm>
#include <system_error>

#include "core/errors.hpp"

namespace smoke {
namespace fs = std::filesystem;

fs::path files_folder_of(const fs::path& plan_file) {
    // Made absolute first, so that a bare "plan.json" gives the working directory's files folder;
    // if that fails, the path is used as given.
    std::error_code ec;
    fs::path absolute = fs::absolute(plan_file, ec);
    return (ec ? plan_file : absolute).parent_path() / "files";
}

fs::path upload_file_path(const fs::path& files_dir, const std::string& name) {
    const std::string quoted = "'" + name + "'";
    if (name.empty()) throw Error("the upload step names no file: its value is empty");
    if (files_dir.empty()) throw Error("cannot upload " + quoted + ": this run has no files folder");
    const std::string where = files_dir.string();
    if (name.find('\0') != std::string::npos) throw Error("cannot upload a file name that holds a NUL character");
    const fs::path relative(name);
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
        throw Error("cannot upload " + quoted + ": an absolute path leaves the files folder " + where +
                    "; name a file inside it");
    // Refused even where it would stay inside, as in "a/../b.txt".
    for (const fs::path& part : relative)
        if (part == "..") throw Error("cannot upload " + quoted + ": '..' leaves the files folder " + where);

    std::error_code ec;
    const fs::path folder = fs::canonical(files_dir, ec);
    if (ec || !fs::is_directory(folder))
        throw Error("cannot upload " + quoted + ": there is no files folder " + where);
    const fs::path wanted = folder / relative;
    const fs::path file = fs::canonical(wanted, ec);
    if (ec) {
        // A link whose target is missing is as good as a missing file.
        throw Error("cannot upload " + quoted + ": no such file in " + where);
    }
    // Component by component, so that /files-old is not taken for a place inside /files.
    const auto folder_end = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end()).first;
    // The file lies inside only when the folder's parts are used up first: /p/files/a.txt does
    // that for /p/files, while /p/other/a.txt stops at "files".
    if (folder_end != folder.end())
        throw Error("cannot upload " + quoted + ": it is a link that leaves the files folder " + where);
    // The name "." resolves to the folder itself, passes the comparison above and ends here.
    if (!fs::is_regular_file(file, ec)) throw Error("cannot upload " + quoted + ": it is not a file");
    return file;
}

}  // namespace smoke
