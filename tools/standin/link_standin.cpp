/*
 * Runs a fake WebSocket server and a watcher thread that turns what the server has collected into
 * printed lines, counts and JSON records. watch() waits for news and calls take_news(), which
 * handles the part of each server list beyond its seen_ position. Other threads read the results
 * through summary() and wait_for_recorded(), under the same mutex. The constructor starts the
 * thread last, and the destructor stops and joins it.
 */
#include "tools/standin/link_standin.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/unicode.hpp"
#include "tools/standin/standin_summary.hpp"

namespace smoke::standin {
namespace {

// Text that does not parse and JSON that is not an object, such as [1], both come back as nullopt.
std::optional<Json> frame_object(std::string_view payload) {
    try {
        Json value = parse_json(payload);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The counting key of a frame: its type, or what kind of frame it is when it has none.
std::string frame_kind(const std::optional<Json>& frame, bool text) {
    // Binary comes first: such frames are never parsed, so they would otherwise count as "(not a
    // JSON object)".
    if (!text) return "(binary)";
    if (!frame) return "(not a JSON object)";
    const Json* type = member(*frame, "type");
    return type && type->is_string() ? type->get<std::string>() : "(no type)";
}

void count(Json& counts, const std::string& key) {
    if (!counts.contains(key)) counts[key] = 0;
    counts[key] = counts[key].get<long long>() + 1;
}

}  // namespace

std::string describe_link_frame(std::string_view payload, bool text) {
    if (!text) return "binary frame (" + std::to_string(payload.size()) + " bytes)";
    std::optional<Json> frame = frame_object(payload);
    if (!frame) return "text that is not a JSON object (" + std::to_string(payload.size()) + " bytes)";
    std::string kind = frame_kind(frame, true);
    const Json* data = member(*frame, "data");
    // A named local, so that d can refer to it until the function returns when data is missing or
    // not an object.
    Json empty = Json::object();
    const Json& d = data && data->is_object() ? *data : empty;
    std::string out = kind;
    if (kind == "status") {
        out += " " + text_or(d, "status", "?");
        if (has_value(d, "task")) out += " " + text_or(d, "task", "");
        // d is const, and [] on a const JSON object requires the key to exist, hence the has_value
        // check before it.
        if (has_value(d, "detail")) out += " " + short_text(to_line_text(d["detail"]));
    } else if (kind == "log") {
        out += " " + text_or(d, "level", "?") + ": " + short_text(text_or(d, "message", ""));
        if (const Json* extra = member(d, "extra"); extra && has_value(*extra, "traceback")) out += " (with traceback)";
    } else if (!d.empty()) {
        out += " " + short_text(to_line_text(d));
    }
    return out;
}

std::string describe_link_handshake(std::string_view target) {
    std::size_t q = target.find('?');
    // Without a "?" q is npos, and substr then yields the whole target as the path.
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    std::string out(path);
    // 10 is the length of "/ws/agent/", so a path that stops there, with no instance id, is marked
    // too.
    if (path.rfind("/ws/agent/", 0) != 0 || path.size() == 10) out += " (not /ws/agent/{instance_id})";
    // The key is whatever follows "key=" up to the next parameter; only whether it is there is shown.
    for (std::size_t from = 0; from < query.size();) {
        // min turns npos into the end of the query. For "a=1&key=x" the first pair ends at 3, the
        // next starts at 4, and its size of 5 exceeds the bare "key=", so the key counts as given.
        std::size_t end = std::min(query.find('&', from), query.size());
        std::string_view pair = query.substr(from, end - from);
        if (pair.rfind("key=", 0) == 0) return out + (pair.size() == 4 ? " (empty key)" : " (key given)");
        from = end + 1;
    }
    return out + " (no key)";
}

StandinLink::StandinLink(Print print, std::string record_file) : print_(std::move(print)) {
    // Opened before the thread starts, because take_news() uses record_.
    if (!record_file.empty()) record_.open(record_file, std::ios::app);
    watcher_ = std::thread([this] { watch(); });
}

StandinLink::~StandinLink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The watcher notices stopping_ after its current wait, makes one last pass and ends. It must
    // be joined before the members it uses are destroyed.
    watcher_.join();
}

std::string StandinLink::ws_url() const { return server_.url() + "/ws/agent"; }

Json StandinLink::summary() const {
    std::lock_guard lock(mutex_);
    // The connection number is asked from the server directly, so it can run ahead of the counts,
    // which move only when the watcher makes a pass.
    return Json{{"connections", server_.connections()},
                {"frames", frame_counts_},
                {"statuses", status_counts_},
                {"log_levels", level_counts_}};
}

bool StandinLink::wait_for_recorded(std::size_t frames, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The target is a total since construction, not a number of further frames; if it is already
    // reached, this returns true at once.
    return changed_.wait_for(lock, limit, [&] { return done_frames_ >= frames; });
}

void StandinLink::watch() {
    for (;;) {
        std::size_t next;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            // One more than the frames already handled, so the wait below ends as soon as a new
            // one is there.
            next = seen_frames_ + 1;
        }
        // Frames wake the watcher at once; handshakes and ends are seen at the latest a moment later.
        server_.wait_for_frames(next, std::chrono::milliseconds(100));
        take_news();
    }
    // Picks up what arrived between the last pass and the stop.
    take_news();
}

void StandinLink::take_news() {
    // Handshakes first, then frames, then ends: the order in which they happen on one connection.
    std::vector<std::string> targets = server_.targets();
    // The seen_ positions are indexes into these lists, which works only as long as the server
    // appends to them and never removes.
    std::vector<testing::WsFrame> frames = server_.frames();
    std::vector<int> ends = server_.ended_with();
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        for (; seen_targets_ < targets.size(); ++seen_targets_)
            lines.push_back("link handshake " + std::to_string(seen_targets_ + 1) + ": " +
                            describe_link_handshake(targets[seen_targets_]));
        for (; seen_frames_ < frames.size(); ++seen_frames_) {
            const testing::WsFrame& f = frames[seen_frames_];
            std::optional<Json> object = f.text ? frame_object(f.payload) : std::nullopt;
            std::string kind = frame_kind(object, f.text);
            count(frame_counts_, kind);
            // Only these two types have a second count, taken from a field inside data.
            if (object && (kind == "status" || kind == "log")) {
                const Json* data = member(*object, "data");
                Json empty = Json::object();
                const Json& d = data && data->is_object() ? *data : empty;
                if (kind == "status") count(status_counts_, text_or(d, "status", "?"));
                else count(level_counts_, text_or(d, "level", "?"));
            }
            lines.push_back("link frame: " + describe_link_frame(f.payload, f.text));
            if (record_.is_open()) {
                // A parsed frame is stored as JSON. Other payloads are stored as text with invalid
                // UTF-8 escaped, since JSON output has to be valid UTF-8.
                Json line{{"connection", f.connection}};
                if (object) line["frame"] = *object;
                else line["text"] = text::escape_invalid_utf8(f.payload);
                record_ << to_line_text(line) << "\n";
            }
        }
        for (; seen_ends_ < ends.size(); ++seen_ends_)
            lines.push_back(ends[seen_ends_] < 0 ? "link connection ended without a close code"
                                                 : "link connection ended, close code " + std::to_string(ends[seen_ends_]));
        // Flushed before done_frames_ moves, so whoever wakes from wait_for_recorded() finds the
        // lines in the file.
        if (record_.is_open()) record_.flush();
    }
    // Printed with the mutex released, so the callback may call summary().
    if (print_)
        for (const auto& line : lines) print_(line);
    {
        std::lock_guard lock(mutex_);
        // Moves only after printing. Only this thread changes seen_frames_, so it still has the
        // value reached above.
        done_frames_ = seen_frames_;
    }
    changed_.notify_all();
}

}  // namespace smoke::standin
