#pragma once
// The plans directory and its plan files: `<name>.json`, written in one exact byte form.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "plan/plan.hpp"

namespace smoke {

// No plan file of the asked name.
class PlanNotFoundError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "PlanNotFoundError"; }
};

// The `plans` folder of the install directory. Never created here: only training mode creates it.
std::filesystem::path plans_dir();

// The file a plan name maps to, or nullopt-like empty path for a name that would leave the
// directory (it contains "/").
std::filesystem::path plan_file_path(const std::filesystem::path& dir, std::string_view name);

// Whether a plan file of that name exists. A name with "/" never matches.
bool plan_exists(const std::filesystem::path& dir, std::string_view name);

// Parsed content of `<name>.json`, unchecked. Throws PlanNotFoundError "Test plan not found: {path}"
// when there is no such file (or the name contains "/"); read and parse errors pass through.
Json read_plan_file(const std::filesystem::path& dir, std::string_view name);
// The plan of `<name>.json`: read_plan_file, then Plan::from_json (content that is not an object
// throws Error; anything else is taken as written).
Plan load_plan(const std::filesystem::path& dir, std::string_view name);
Plan load_plan(std::string_view name);

// Listed names of the plan files (entries ending exactly in ".json"), in directory order.
// Empty when the directory does not exist.
std::vector<std::string> list_plan_names(const std::filesystem::path& dir);

struct PlanSummary {
    std::string name;
    long long steps = 0;
    Json created_at = "";
};
// Summaries read from the files' content, sorted by file name in code-point order. Files that
// cannot be read or parsed, that are not objects, or whose steps are null/number/boolean are left out.
std::vector<PlanSummary> list_plan_summaries(const std::filesystem::path& dir);

// Every character that is not a letter, a number, "-" or "_" becomes one "-".
std::string sanitize_plan_name(std::string_view requested);

// The content of a plan file: name, steps, project_id, created_at, in that order.
Plan plan_file_record(const std::string& name, std::vector<PlanStep> steps, const Json& project_id,
                      std::chrono::system_clock::time_point saved_at);

// Writes the plan to `path` in the plan-file byte form, readable by its owner only, replacing an
// earlier file there; a reader never sees half a plan.
void write_plan_to(const std::filesystem::path& path, const Plan& plan);

// Writes `<name>.json` in the plan-file byte form, replacing an earlier file of that name.
std::filesystem::path write_plan_file(const std::filesystem::path& dir, const std::string& name, const Plan& plan);

}  // namespace smoke
