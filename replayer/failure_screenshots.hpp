#pragma once
// Pictures of steps for people: the viewport right after a failure, or at a "screenshot" step, one
// PNG per step.
#include <filesystem>
#include <functional>

#include "services/browser/browser.hpp"

namespace smoke {

// A hook for ReplayOptions::on_failed_step (or on_screenshot_step) that writes the viewport as DIR/step-{n}.png, replacing
// a file of that name. It throws Error when the screenshot cannot be taken or written; the engine
// logs that and the run goes on. The folder must exist.
std::function<void(int step, Browser& session)> save_failure_screenshots(std::filesystem::path dir);

}  // namespace smoke
