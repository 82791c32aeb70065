/*
 * Takes envelopes posted over HTTP, checks the key they carry, parses them and boils each item
 * down to a one-line summary. attach() binds the route to handle(), which takes a request through
 * key check, parse, counts, record line, printed line and JSON reply. The counters, the record
 * file and the print callback are used under one mutex, so summary() reads a consistent set. The
 * callback runs with that mutex held, so it must not call summary().
 */
#include "tools/standin/error_tracking_standin.hpp"

#include <exception>
#include <string_view>
#include <vector>

#include "core/unicode.hpp"
#include "tools/standin/standin_summary.hpp"
#include "testing/fake_sentry.hpp"

namespace smoke::standin {
namespace {

// The key after "sentry_key=" in an auth header or a query, up to the next separator.
std::string sentry_key_in(std::string_view text) {
    for (std::size_t at = text.find("sentry_key="); at != std::string_view::npos; at = text.find("sentry_key=", at + 1)) {
        // The name must open the text or follow a separator, so my_sentry_key=a is passed over and
        // the search resumes one character on.
        if (at != 0 && text[at - 1] != ' ' && text[at - 1] != ',' && text[at - 1] != '&') continue;
        // 11 is the length of "sentry_key=". From "sentry_version=7, sentry_key=abc, x" this
        // returns abc; with no separator left, npos makes substr take the rest.
        std::string_view rest = text.substr(at + 11);
        return std::string(rest.substr(0, rest.find_first_of(", &")));
    }
    return {};
}

// What an event says: its log entry or message, else its last failure ("Type: value").
std::string event_text(const Json& event) {
    if (const Json* entry = member(event, "logentry"); entry && has_value(*entry, "message"))
        return text_or(*entry, "message", "");
    if (has_value(event, "message")) {
        const Json& m = event["message"];
        return m.is_object() ? text_or(m, "formatted", text_or(m, "message", "")) : text_of(m);
    }
    if (const Json* exception = member(event, "exception")) {
        const Json* values = member(*exception, "values");
        if (values && values->is_array() && !values->empty()) {
            const Json& last = values->back();
            return text_or(last, "type", "?") + ": " + text_or(last, "value", "");
        }
    }
    return "";
}

}  // namespace

std::string describe_envelope_item(const testing::EnvelopeItem& item) {
    std::string type = text_of(item.header.value("type", Json()));
    const Json& body = item.body;
    // Without an object body there are no fields to look up, so the type stands alone.
    if (!body.is_object()) return type;
    if (type == "event") {
        std::string out = "event " + text_or(body, "level", "error");
        std::string what = event_text(body);
        if (!what.empty()) out += ": " + short_text(what);
        return out;
    }
    if (type == "transaction") {
        std::string out = "transaction " + short_text(text_or(body, "transaction", "?"));
        const Json* contexts = member(body, "contexts");
        const Json* trace = contexts ? member(*contexts, "trace") : nullptr;
        if (trace) {
            // Both are optional: together they give " (op, status)", one alone drops the comma,
            // and with neither the brackets are left out.
            std::string op = text_or(*trace, "op", ""), status = text_or(*trace, "status", "");
            std::string inside = op;
            if (!status.empty()) inside += (inside.empty() ? "" : ", ") + status;
            if (!inside.empty()) out += " (" + inside + ")";
        }
        return out;
    }
    return type;
}

StandinErrorTracking::StandinErrorTracking(Print print, std::string record_file, std::string key, std::string project)
    : print_(std::move(print)), key_(std::move(key)), project_(std::move(project)) {
    // Append mode keeps the lines of earlier runs.
    if (!record_file.empty()) record_.open(record_file, std::ios::app);
}

void StandinErrorTracking::attach(testing::FakeHttpServer& server) {
    // The route holds a bare this, so this object must outlive the server's use of the route.
    server.route("POST", envelope_path(), [this](const testing::RecordedRequest& r) { return handle(r); });
}

std::string StandinErrorTracking::dsn(const testing::FakeHttpServer& server) const {
    return "http://" + key_ + "@127.0.0.1:" + std::to_string(server.port()) + "/" + project_;
}

Json StandinErrorTracking::summary() const {
    std::lock_guard lock(mutex_);
    return Json{{"envelopes", envelopes_}, {"refused", refused_}, {"items", item_counts_}};
}

testing::Reply StandinErrorTracking::handle(const testing::RecordedRequest& r) {
    std::string key = sentry_key_in(r.header("X-Sentry-Auth"));
    if (key.empty()) key = sentry_key_in(r.query);
    std::lock_guard lock(mutex_);
    // Call only with mutex_ held: it changes refused_.
    auto refuse = [&](int status, const std::string& why) {
        ++refused_;
        if (print_) print_("error tracking refused an envelope: " + why);
        return testing::json_reply(to_plain_text(Json{{"detail", why}}), status);
    };
    if (key != key_) return refuse(401, key.empty() ? "no sentry_key" : "sentry_key is not the DSN's key");
    testing::Envelope envelope;
    // JSON exceptions derive from std::exception, so their handler has to come first to give its
    // own message.
    try {
        envelope = testing::parse_envelope(r.body);
    } catch (const nlohmann::json::exception&) {
        return refuse(400, "bad envelope: a line is not JSON");
    } catch (const std::exception& e) {
        return refuse(400, e.what());
    }
    // Counted only after a successful parse, so a refused envelope adds to refused_ and to nothing
    // else.
    ++envelopes_;
    Json items = Json::array();
    std::string line;
    for (const auto& item : envelope.items) {
        std::string type = text_of(item.header.value("type", Json()));
        std::string summary = describe_envelope_item(item);
        // A new type is seeded with 0 because the next line reads the old count as a number.
        if (!item_counts_.contains(type)) item_counts_[type] = 0;
        item_counts_[type] = item_counts_[type].get<long long>() + 1;
        items.push_back(Json{{"type", type}, {"summary", summary}});
        line += (line.empty() ? "" : " + ") + summary;
    }
    // Flushed per envelope, so a reader of the file finds the line before the reply is sent.
    if (record_.is_open()) record_ << to_line_text(Json{{"items", items}}) << "\n" << std::flush;
    if (print_) print_("error tracking envelope: " + line);
    return testing::json_reply(to_plain_text(Json{{"id", text_of(envelope.header.value("event_id", Json()))}}));
}

}  // namespace smoke::standin
