#pragma once
// A small web application for local runs, served by the stand-in projects server, so seeded plans
// and the generic smoke test have something real to drive. Every page is static and deterministic:
//   /app/          home: title "Sample Shop", heading, links to the other pages
//   /app/form      order form: name and email inputs, a size <select>, a submit button that shows a
//                  confirmation built from the entered values in a status line
//   /app/delayed   a page whose content (#late) appears 1.5 s after load
//   /app/slow-order  a name input and a submit button that sends the order to /app/api/order, which
//                  answers after kSlowOrderAnswer; the answer's order number then shows in #confirmation
//   /app/stock     a "Check stock" button (#check) whose answer shows in #stock 250 ms after the
//                  click, without a request
#include <chrono>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke::standin {

// Long enough that a page read before the answer shows no confirmation, short enough for the fixed
// pause after a step.
inline constexpr std::chrono::milliseconds kSlowOrderAnswer{300};

// Adds the pages' routes; other routes of the server are left as they are.
void attach_sample_app(testing::FakeHttpServer& server);

// A plan (name and steps) on the pages that take their time, whose last step passes only once the
// late text is there: today's offer, the slow confirmation, the stock shown after the click.
struct DelayedPagePlan {
    const char* label;
    Json plan;
};
std::vector<DelayedPagePlan> delayed_page_plans(const std::string& base);

}  // namespace smoke::standin
