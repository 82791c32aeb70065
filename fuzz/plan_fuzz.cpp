// Plan files: whatever a plan file holds, loading it, listing it and reading its steps ends in a
// plan or a clear error, and a plan written back reads as the same plan.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "fuzz/fuzz_support.hpp"
#include "plan/plan_step.hpp"
#include "plan/plans.hpp"

namespace {

const std::filesystem::path& plans_folder() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("smoke-plan-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace smoke;
    const auto& dir = plans_folder();
    {
        std::ofstream out(dir / "fuzzed.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)list_plan_summaries(dir);
    Json content;
    try {
        content = read_plan_file(dir, "fuzzed");
    } catch (const JsonError&) {
        return 0;
    }
    if (!content.is_object()) return 0;
    const Plan plan = Plan::from_json(content);
    // Read and written back, the plan is what the file held, member for member and in order.
    fuzz::check(to_plain_text(plan.to_json()) == to_plain_text(content), "a plan reads back differently");
    int n = 0;
    for (const PlanStep& step : plan.steps) {
        try {
            step.require_object(++n);
            (void)assert_check(step);
            for (const Member* f : {&step.url, &step.selector, &step.value, &step.check, &step.prompt}) {
                (void)f->shown("none");
                try {
                    (void)action_text(*f, "member");
                } catch (const Error&) {
                }
            }
        } catch (const Error&) {
        }
    }
    if (plan.odd_steps() == nullptr) {
        Plan record = plan_file_record(sanitize_plan_name(text_or(content, "name", "plan")), plan.steps,
                                       content.value("project_id", Json()), std::chrono::system_clock::now());
        write_plan_file(dir, "written", record);
        fuzz::check(load_plan(dir, "written").to_json() == record.to_json(), "a written plan reads back differently");
    }
    return 0;
}
