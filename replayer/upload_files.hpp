#pragma once
// Where an "upload" step's file comes from: a name inside the files folder beside the plan file
// (plans/files for the agent). A name never reaches outside that folder, by "..", an absolute path or a
// link that points elsewhere.
#include <filesystem>
#include <string>

namespace smoke {

// The folder of a plan file's uploads: `files` beside it.
std::filesystem::path files_folder_of(const std::filesystem::path& plan_file);

// The file `name` names in `files_dir`, as a canonical absolute path (links resolved), so that what the
// browser reads is what was checked. Throws Error naming the file when the name is empty, absolute or
// holds "..", when the folder or the file does not exist, when the file is no regular file, and when
// its canonical path lies outside the folder's (a link that leaves it).
std::filesystem::path upload_file_path(const std::filesystem::path& files_dir, const std::string& name);

}  // namespace smoke
