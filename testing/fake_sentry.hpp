#pragma once
// A loopback error-tracking endpoint for tests: records what arrives at the envelope path and reads
// it the way the service does, refusing anything it would refuse.
#include <chrono>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke::testing {

struct EnvelopeItem {
    Json header;
    std::string payload;
    Json body;
};

struct Envelope {
    Json header;
    std::vector<EnvelopeItem> items;
};

// Newline-delimited: an envelope header, then per item a header line and its payload, which is
// exactly `length` bytes when the header gives one and runs to the next newline otherwise. Throws
// std::runtime_error naming what the service would reject.
inline Envelope parse_envelope(std::string_view text) {
    auto fail = [](const std::string& why) -> void { throw std::runtime_error("bad envelope: " + why); };
    auto read_line = [&](std::string_view& rest) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        return line;
    };
    Envelope env;
    std::string_view rest = text;
    env.header = Json::parse(read_line(rest));
    if (!env.header.is_object()) fail("header is not an object");
    if (!env.header.contains("dsn") || !env.header["dsn"].is_string()) fail("header has no dsn");
    if (!env.header.contains("sent_at") || !env.header["sent_at"].is_string()) fail("header has no sent_at");
    static const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
    if (!std::regex_match(env.header["sent_at"].get<std::string>(), rfc3339)) fail("sent_at is not RFC 3339");
    if (env.header.contains("event_id")) {
        static const std::regex id("[0-9a-f]{32}");
        if (!env.header["event_id"].is_string() || !std::regex_match(env.header["event_id"].get<std::string>(), id))
            fail("event_id is not 32 lower-case hex digits");
    }
    while (!rest.empty()) {
        std::string_view header_line = read_line(rest);
        if (header_line.empty() && rest.empty()) break;
        EnvelopeItem item;
        item.header = Json::parse(header_line);
        if (!item.header.is_object() || !item.header.contains("type") || !item.header["type"].is_string())
            fail("item header without type");
        if (item.header.contains("length")) {
            if (!item.header["length"].is_number_unsigned()) fail("length is not a byte count");
            auto length = item.header["length"].get<std::size_t>();
            if (length > rest.size()) fail("payload shorter than its length");
            item.payload = std::string(rest.substr(0, length));
            rest = rest.substr(length);
            if (!rest.empty()) {
                if (rest.front() != '\n') fail("payload longer than its length");
                rest.remove_prefix(1);
            }
        } else {
            item.payload = std::string(read_line(rest));
        }
        item.body = Json::parse(item.payload);
        env.items.push_back(std::move(item));
    }
    if (env.items.empty()) fail("no item");
    return env;
}

class FakeSentry {
public:
    explicit FakeSentry(std::string project = "42") : project_(std::move(project)) {
        server.route("POST", envelope_path(), json_reply(R"({"id":"ok"})"));
    }

    std::string envelope_path() const { return "/api/" + project_ + "/envelope/"; }
    // "http://{key}[:{secret}]@127.0.0.1:{port}/{project}"
    std::string dsn(const std::string& key = "pubkey", const std::string& secret = "") const {
        std::string auth = secret.empty() ? key : key + ":" + secret;
        return "http://" + auth + "@127.0.0.1:" + std::to_string(server.port()) + "/" + project_;
    }
    void answer(Reply reply) { server.route("POST", envelope_path(), std::move(reply)); }

    std::vector<RecordedRequest> requests() const { return server.requests_to(envelope_path()); }
    std::vector<Envelope> envelopes() const {
        std::vector<Envelope> out;
        for (const auto& r : requests()) out.push_back(parse_envelope(r.body));
        return out;
    }
    // Payloads of one item type ("event" or "transaction"), in arrival order.
    std::vector<Json> payloads(std::string_view type) const {
        std::vector<Json> out;
        for (const auto& env : envelopes())
            for (const auto& item : env.items)
                if (item.header["type"] == type) out.push_back(item.body);
        return out;
    }
    std::vector<Json> events() const { return payloads("event"); }
    std::vector<Json> transactions() const { return payloads("transaction"); }

    FakeHttpServer server;

private:
    std::string project_;
};

}  // namespace smoke::testing
