#pragma once
// A stand-in for the error-tracking service, for local runs and tests: accepts envelopes at the path
// a DSN of the form http://{key}@127.0.0.1:{port}/{project} names, reads them as the service does,
// prints each envelope's items (type and a short summary) and records them.
#include <functional>
#include <fstream>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke::testing {
struct EnvelopeItem;
}

namespace smoke::standin {

// One item as the stand-in prints it: `event error: Plan generation error: ...`,
// `transaction plan_gen:Sample Shop (agent.plan_generation, ok)`; other types by their type alone.
std::string describe_envelope_item(const testing::EnvelopeItem& item);

class StandinErrorTracking {
public:
    using Print = std::function<void(const std::string&)>;

    // Each envelope (or refusal) is passed to `print`; each accepted one is appended to `record_file`
    // as one JSON line {"items": [{"type": ..., "summary": ...}]} when a file is named.
    explicit StandinErrorTracking(Print print = {}, std::string record_file = {}, std::string key = "standin",
                                  std::string project = "1");

    // Installs the envelope route on a server. An envelope without the DSN's key (in X-Sentry-Auth or
    // the sentry_key parameter) is refused with 401, one that does not read as an envelope with 400.
    void attach(testing::FakeHttpServer& server);

    // "http://{key}@127.0.0.1:{port}/{project}" for a server it is attached to.
    std::string dsn(const testing::FakeHttpServer& server) const;
    std::string envelope_path() const { return "/api/" + project_ + "/envelope/"; }

    // What arrived so far: {"envelopes": n, "refused": n, "items": {type: count}}, types in order of
    // first arrival.
    Json summary() const;

private:
    testing::Reply handle(const testing::RecordedRequest& request);

    Print print_;
    std::string key_;
    std::string project_;

    mutable std::mutex mutex_;
    std::ofstream record_;
    long long envelopes_ = 0;
    long long refused_ = 0;
    Json item_counts_ = Json::object();
};

}  // namespace smoke::standin
