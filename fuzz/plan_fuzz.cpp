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
    Json plan;
    try {
        plan = load_plan(dir, "fuzzed");
    } catch (const JsonError&) {
        return 0;
    }
    const Json* steps = member(plan, "steps");
    if (steps && steps->is_array()) {
        int n = 0;
        for (const Json& raw : *steps) {
            try {
                PlanStep step = PlanStep::read(raw, ++n);
                (void)assert_check(step);
                for (const StepField* f : {&step.url, &step.selector, &step.value, &step.check, &step.prompt}) {
                    (void)f->shown("none");
                    try {
                        (void)f->text();
                    } catch (const Error&) {
                    }
                }
            } catch (const Error&) {
            }
        }
        Json record = plan_file_record(sanitize_plan_name(text_or(plan, "name", "plan")), *steps,
                                       plan.value("project_id", Json()), std::chrono::system_clock::now());
        write_plan_file(dir, "written", record);
        fuzz::check(load_plan(dir, "written") == record, "a written plan reads back differently");
    }
    return 0;
}
