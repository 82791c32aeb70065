// The training API without sockets: which answer the route table, the Host and Origin checks and
// the preflight give each request, header for header.
#include "trainer/training_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "testing/run_coro.hpp"
#include "tests/trainer/training_test_support.hpp"
#include "trainer/training_server.hpp"

using namespace trainer_test;
using smoke::TrainingAnswer;
using smoke::TrainingApi;
using smoke::TrainingRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr std::uint16_t kPort = 40123;
const std::string kHost = "127.0.0.1:40123";
const std::string kRecorder = "chrome-extension://" + std::string(smoke::RECORDER_EXTENSION_ID);
// The order counts as well as the content, because EXPECT_EQ compares the answer's headers with
// these as vectors, element by element.
const Headers kCors{{"Access-Control-Allow-Origin", "*"},
                    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                    {"Access-Control-Allow-Headers", "Content-Type"}};
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json; charset=utf-8"};
const std::pair<std::string, std::string> kPlain{"Content-Type", "text/plain; charset=utf-8"};

// The expected headers of a JSON answer: Content-Type first, then the three CORS headers, four in
// all and in that order.
Headers json_headers() {
    Headers h{kJson};
    h.insert(h.end(), kCors.begin(), kCors.end());
    return h;
}

struct RouteCase {
    const char* label;
    TrainingRequest request;
    unsigned status;
    Headers headers;
    std::string body;  // checked when not empty
};
// GoogleTest finds this overload through the argument's namespace and prints the label when a case
// fails; without it the message would show the raw bytes of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.label; }

class TrainingApiRoutes : public ::testing::TestWithParam<RouteCase> {
protected:
    // The body runs after dir_ and api_ have been built, so the plans folder appears after the API
    // object but before the first request.
    TrainingApiRoutes() { fs::create_directory(dir_.path() / "plans"); }
    TempDir dir_;
    // Must stay declared after dir_, since its initialiser reads dir_'s path and members are built
    // in declaration order.
    TrainingApi api_{dir_.path() / "plans", 1024, TestEnvironment().settings()};
};

// GoogleTest builds a new fixture for each case, so no recorded step carries over: "count": 1 and
// "steps_recorded": 0 hold in whatever order the cases run.
TEST_P(TrainingApiRoutes, AnswerFollowsTheRouteTableAndTheChecks) {
    const RouteCase& c = GetParam();
    TrainingAnswer answer = smoke::testing::run_coro(api_.handle_request(c.request, kPort));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers, c.headers);
    if (!c.body.empty()) EXPECT_EQ(answer.body, c.body);
}

// The defaults describe a plain local client: the matching Host, no Origin header at all (nullopt,
// which is not the same as an empty one) and no body.
TrainingRequest request(std::string method, std::string target, std::string host = kHost,
                        std::optional<std::string> origin = std::nullopt, std::string body = "") {
    return TrainingRequest{std::move(method), std::move(target), std::move(host), std::move(origin), std::move(body)};
}

// The name is picked by position, so the list must stay in step with the cases below: index 4 is
// "GET of a POST route" and gives GetOfPost. A new case needs its name at the same place. The
// labels cannot serve here because they contain spaces, which GoogleTest does not accept in test
// names.
std::string route_case_name(const ::testing::TestParamInfo<RouteCase>& info) {
    static const char* const names[] = {"Status",    "Plans",   "Record",      "RecordNotJson", "GetOfPost",
                                        "PostOfGet", "Method",  "NoSuchPath",  "Preflight",     "WebPage",
                                        "Rebound",   "Capitals", "AnotherPort"};
    return names[info.index];
}

// The errors expected here carry the plain text type and no CORS headers, and a 405 adds Allow
// with the method the route does take. The preflight is answered 200 even for an unknown path and
// a foreign origin, while a POST from that same origin gets 403.
INSTANTIATE_TEST_SUITE_P(
    Training, TrainingApiRoutes,
    ::testing::Values(
        RouteCase{"status", request("GET", "/status?x=1"), 200, json_headers(),
                  R"({"status": "training", "steps_recorded": 0, "saved_plans": []})"},
        RouteCase{"plans", request("GET", "/plans"), 200, json_headers(), "[]"},
        RouteCase{"record from the recorder", request("POST", "/record", kHost, kRecorder, R"({"action": "click"})"), 200,
                  json_headers(), R"({"ok": true, "count": 1})"},
        RouteCase{"record that is not JSON", request("POST", "/record", kHost, std::nullopt, "{"), 500, {kPlain},
                  "500: Internal Server Error"},
        RouteCase{"GET of a POST route", request("GET", "/save"), 405, {kPlain, {"Allow", "POST"}},
                  "405: Method Not Allowed"},
        RouteCase{"POST of a GET route", request("POST", "/plans", kHost, std::nullopt, "{}"), 405,
                  {kPlain, {"Allow", "GET"}}, ""},
        RouteCase{"another method", request("DELETE", "/screenshot"), 405, {kPlain, {"Allow", "POST"}}, ""},
        RouteCase{"no such path", request("GET", "/record/1"), 404, {kPlain}, "404: Not Found"},
        RouteCase{"preflight to no such path", request("OPTIONS", "/nowhere", kHost, "https://any.example"), 200, kCors,
                  ""},
        RouteCase{"web page", request("POST", "/record", kHost, "https://any.example", "{}"), 403, {kPlain},
                  "403: Forbidden (origin not allowed)"},
        RouteCase{"host of another site", request("GET", "/status", "rebound.example:40123"), 403, {kPlain},
                  "403: Forbidden (unexpected Host)"},
        RouteCase{"localhost in capitals", request("GET", "/plans", "LOCALHOST:40123"), 200, json_headers(), "[]"},
        RouteCase{"another port", request("GET", "/plans", "127.0.0.1:9876"), 403, {kPlain}, ""}),
    route_case_name);

}  // namespace
