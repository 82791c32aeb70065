#pragma once
// The closing summary of a local run: what each component of the stand-in received, one line each.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke::standin {

// The first line of a text, cut to 160 characters for one printed line of the stand-in.
std::string short_text(std::string_view text);

// requests: every request the stand-in's HTTP server received; reported: StandinProjects::reported();
// link: StandinLink::summary(); error_tracking: StandinErrorTracking::summary(), whose envelopes
// arrive at envelope_path. Lines for the projects server, the LLM endpoint (with plan checking's step
// repairs among its requests), the sample application, the agent link and error tracking, each ending
// in "\n".
std::string closing_summary(const std::vector<testing::RecordedRequest>& requests, const Json& reported,
                            const Json& link, const Json& error_tracking, std::string_view envelope_path);

// What the agent reported (StandinProjects::reported()), a few lines instead of the whole record:
// the plans it created, its runs by plan and verdict, its project log lines by project and the last
// of them, the deployments it marked complete, and the counts of the rest. Each line ends in "\n".
std::string reported_summary(const Json& reported);

}  // namespace smoke::standin
