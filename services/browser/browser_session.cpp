#include "services/browser/browser_session.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "services/browser/driver_process.hpp"
#include "services/browser/file_upload.hpp"
#include "services/browser/shadow_selector.hpp"
#include "services/browser/webdriver_wire.hpp"

namespace smoke {

// ---- what a browser without scripts answers ----

std::string ElementCommands::property(const std::string&, std::string_view) {
    throw WebDriverError("unsupported operation", "this browser cannot read element properties");
}

std::optional<std::string> ElementCommands::replace_text(const std::string& id, std::string_view text, bool want_type) {
    clear(id);
    type(id, text);
    if (!want_type) return std::nullopt;
    try {
        return property(id, "type");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string Browser::execute_script(std::string_view, std::string_view) {
    throw WebDriverError("unsupported operation", "this browser cannot run scripts");
}

std::string Browser::execute_async_script(std::string_view, std::string_view) {
    throw WebDriverError("unsupported operation", "this browser cannot run scripts");
}

bool Browser::add_script_to_new_documents(std::string_view) { return false; }

void ElementCommands::upload_file(const std::string&, const std::filesystem::path&) {
    throw WebDriverError("unsupported operation", "this browser cannot choose files");
}

void Browser::switch_to_frame(const Element&) {
    throw WebDriverError("unsupported operation", "this browser cannot switch frames");
}

void Browser::switch_to_top() { throw WebDriverError("unsupported operation", "this browser cannot switch frames"); }

std::vector<std::string> Browser::window_handles() {
    throw WebDriverError("unsupported operation", "this browser cannot list its windows");
}

std::string Browser::window_handle() {
    throw WebDriverError("unsupported operation", "this browser cannot list its windows");
}

void Browser::switch_to_window(const std::string&) {
    throw WebDriverError("unsupported operation", "this browser cannot switch windows");
}

namespace browser_detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kWaitPoll{20};
// Past the first second a wait checks every 100 ms, as a text assertion does: checking every 20 ms
// keeps the browser and the driver busy for the whole of a long wait (late content, or none).
constexpr milliseconds kLongWaitPoll{100};
constexpr seconds kQuickChecks{1};
constexpr milliseconds kWaitBreather{5};
constexpr seconds kDriverStartLimit{20};
// Starts after the driver lost the port it picked to another program; a third loss is reported.
constexpr int kDriverStarts = 3;
// How long a dropped connection waits for the driver's end to be seen.
constexpr milliseconds kDriverEndWait{2000};
// The driver's own default page-load limit, in force until the caller sets one.
constexpr seconds kDefaultPageLoad{300};
// A navigation may take the page-load limit and then some; any other command gets the session's
// command limit (WEBDRIVER_COMMAND_LIMIT). Past its limit the driver is taken for hung.
constexpr seconds kNavigationMargin{30};
constexpr const char* kAborted = "browser session aborted: the agent is shutting down";

// Every command sent by any session of the process, for the benchmarks' command counts.
std::atomic<std::uint64_t> g_commands_sent{0};

const char* using_name(By by) { return by == By::css_selector ? "css selector" : "tag name"; }

// The key under which a W3C shadow root reference names its root.
constexpr const char* kShadowReferenceKey = "shadow-6066-11e4-a52e-4f735466cecf";

// The W3C errors of a lookup that steps into shadow roots whose page may still change: the host has
// no shadow root yet (a custom element not yet defined), or was replaced under the lookup.
bool shadow_not_yet(const std::string& error) {
    return error == "no such shadow root" || error == "detached shadow root" || error == "stale element reference";
}

std::string describe_lookup(By by, std::string_view value) {
    return std::string(using_name(by)) + " \"" + std::string(value) + "\"";
}

const char* condition_name(WaitFor c) {
    switch (c) {
        case WaitFor::present: return "present";
        case WaitFor::visible: return "visible";
        case WaitFor::clickable: return "clickable";
    }
    return "present";
}

HttpClientOptions client_options(const std::string& endpoint, seconds page_load, const StopToken& stop) {
    HttpClientOptions o;
    o.stop = stop;
    o.base_url = endpoint;
    o.timeout = page_load + kNavigationMargin;
    o.connect_timeout = seconds(5);
    o.default_headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Accept", "application/json"}};
    return o;
}

}  // namespace

// The driver's answer to one command.
using webdriver::Answer;

// ChromeDriver's answers: a command's value is small; a screenshot of a large window is the
// biggest thing it sends.
constexpr std::size_t kCommandAnswerLimit = 8 * kMiB;
constexpr std::size_t kScreenshotAnswerLimit = 32 * kMiB;

struct SessionCore final : ElementCommands {
    explicit SessionCore(StopToken stop_token) : stop(std::move(stop_token)) {}

    // Kills the driver with its browser and ends every command at once.
    StopToken stop;
    std::unique_ptr<DriverProcess> driver;  // none on a remote endpoint
    std::string endpoint;                   // "http://127.0.0.1:<port>", or the remote URL
    bool console_log_missing = false;       // a remote endpoint without the log command
    HttpClient client;
    // The driver's page-load limit: a navigation may take it and the margin.
    seconds page_load = kDefaultPageLoad;
    // The page-load limit the client's own time limit was made for.
    seconds client_page_load = kDefaultPageLoad;
    seconds command_limit = WEBDRIVER_COMMAND_LIMIT;
    std::string id;
    std::string path;  // "/session/<id>"
    bool open = false;
    // Why the session can no longer be used (see BrowserGoneError); empty while it can.
    std::string lost;

    // "POST /element" for "/session/<id>/element": the command as a log reader knows it.
    std::string command_name(const std::string& method, const std::string& command) const {
        if (!path.empty() && command.rfind(path, 0) == 0) return method + " " + command.substr(path.size());
        return method + " " + command;
    }

    milliseconds limit_of(const std::string& command) const {
        // Starting the browser is slower than any command on a loaded machine, but never by a minute.
        if (command == "/session") return std::max<milliseconds>(command_limit, WEBDRIVER_COMMAND_LIMIT);
        static constexpr std::string_view navigations[] = {"/url", "/back", "/forward", "/refresh"};
        for (auto n : navigations)
            if (command.size() > n.size() && command.ends_with(n) && command.rfind(path, 0) == 0)
                return page_load + kNavigationMargin;
        return command_limit;
    }

    // The session is lost for good: the driver, with its browser and their whole process group, is
    // ended now (a hung driver would hold every later command), and every command fails from here on.
    [[noreturn]] void lose(std::string why) {
        lost = std::move(why);
        open = false;
        if (driver) driver->stop();
        throw BrowserGoneError(lost);
    }

    // Sends one command. A refusal by the driver comes back as an Answer; a failed exchange throws.
    Answer exchange(const std::string& method, const std::string& command, const Json* body,
                    bool needs_session = true, std::size_t max_body = kCommandAnswerLimit) {
        if (stop.stop_requested()) throw WebDriverError("invalid session id", kAborted);
        if (!lost.empty()) throw BrowserGoneError(lost);
        if (needs_session && !open) throw WebDriverError("invalid session id", "the browser session is closed");
        HttpRequest request;
        request.method = method;
        request.url = command;
        request.max_body = max_body;
        request.timeout = limit_of(command);
        if (body) request.body = to_plain_text(*body);
        else if (method == "POST") request.body = "{}";
        g_commands_sent.fetch_add(1, std::memory_order_relaxed);
        HttpResponse response;
        try {
            response = client.send(request);
        } catch (const Error& e) {
            // The stop ended the exchange, or killed the driver under it.
            if (stop.stop_requested()) throw WebDriverError("invalid session id", kAborted);
            if (dynamic_cast<const TimeoutError*>(&e))
                lose("the driver did not answer " + command_name(method, command) + " within " +
                     webdriver::describe_limit(*request.timeout) + (driver ? "; it was ended with its browser" : ""));
            // A driver that died (killed, crashed) takes the session with it.
            if (driver) {
                // A killed driver drops its connections before its keeper has seen it end: give the
                // keeper a moment, so the loss names what happened rather than a reset connection.
                auto ended = driver->ended();
                if (!ended && !dynamic_cast<const BodyTooLargeError*>(&e)) ended = driver->ended_within(kDriverEndWait);
                if (ended || dynamic_cast<const ConnectError*>(&e))
                    lose("the driver " + ended.value_or("no longer takes connections") + " (" + e.what() + ")");
            }
            throw;
        }
        Answer answer = webdriver::read_answer(response.status, response.body);
        // ChromeDriver's word for a browser that died under the session (killed, crashed).
        if (!answer.ok && answer.error == "invalid session id" && needs_session && open)
            lose(answer.error == answer.message.substr(0, answer.error.size()) ? answer.message
                                                                              : answer.error + ": " + answer.message);
        return answer;
    }

    Json call(const std::string& method, const std::string& command, const Json* body = nullptr) {
        Answer a = exchange(method, command, body);
        if (!a.ok) throw WebDriverError(a.error, a.message);
        return std::move(a.value);
    }
    Json call(const std::string& method, const std::string& command, const Json& body) {
        return call(method, command, &body);
    }

    std::string element_path(const std::string& element_id) const { return path + "/element/" + element_id; }

    static std::string element_id(const Json& value) {
        if (const Json* id = member(value, ELEMENT_REFERENCE_KEY); id && id->is_string()) return id->get<std::string>();
        if (const Json* id = member(value, "ELEMENT"); id && id->is_string()) return id->get<std::string>();
        throw WebDriverError("unknown error", "ChromeDriver answered without an element reference");
    }

    Answer find(By by, std::string_view value) {
        Json body{{"using", using_name(by)}, {"value", std::string(value)}};
        return exchange("POST", path + "/element", &body);
    }

    // Looks the element up. A CSS selector with shadow steps is followed root by root: each host is
    // found, then the next part in its open shadow root. When a part finds nothing, `missing` says
    // which, in words for a message ("\"button.add\" not found in the shadow root of ...").
    Answer locate(By by, std::string_view value, std::string* missing = nullptr) {
        if (by != By::css_selector || !steps_into_shadow(value)) return find(by, value);
        const std::vector<std::string> parts = shadow_steps(value);
        auto say = [missing](std::string text) {
            if (missing) *missing = std::move(text);
        };
        for (const auto& part : parts) {
            if (!part.empty()) continue;
            Answer empty;
            empty.error = "invalid selector";
            empty.message = "invalid selector: \"" + std::string(value) + "\" has an empty step into a shadow root";
            return empty;
        }
        Answer a = find(by, parts[0]);
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::string host = join_shadow_steps(parts, 0, i);
            if (!a.ok) {
                if (a.error == "no such element") say("\"" + host + "\" not found");
                return a;
            }
            Answer root = exchange("GET", element_path(element_id(a.value)) + "/shadow", nullptr);
            if (!root.ok) {
                if (root.error == "no such shadow root") {
                    say("no open shadow root on \"" + host + "\"");
                    root.message = "no such shadow root: no open shadow root on css selector \"" + host + "\"";
                }
                return root;
            }
            const Json* root_id = member(root.value, kShadowReferenceKey);
            if (root_id == nullptr || !root_id->is_string())
                throw WebDriverError("unknown error", "the driver answered without a shadow root reference");
            Json body{{"using", "css selector"}, {"value", parts[i]}};
            a = exchange("POST", path + "/shadow/" + root_id->get<std::string>() + "/element", &body);
            if (!a.ok && a.error == "no such element") {
                say("\"" + parts[i] + "\" not found in the shadow root of \"" + host + "\"");
                a.message = "no such element: " + describe_lookup(by, parts[i]) + " not found in the shadow root of \"" +
                            host + "\"";
            }
        }
        return a;
    }

    bool flag(const std::string& element_id, const char* what, Answer* refusal) {
        Answer a = exchange("GET", element_path(element_id) + "/" + what, nullptr);
        if (!a.ok) {
            *refusal = std::move(a);
            return false;
        }
        return a.value.is_boolean() && a.value.get<bool>();
    }

    void set_page_load(seconds limit) {
        call("POST", path + "/timeouts", Json{{"pageLoad", static_cast<long long>(limit.count()) * 1000}});
        // Keep one connection for the session: only a limit past the connection's own needs a new one.
        if (limit > client_page_load) {
            client = HttpClient(client_options(endpoint, limit, stop));
            client_page_load = limit;
        }
        // A shorter limit shortens the wait too: a driver silent for the limit and the margin is hung.
        page_load = limit;
    }

    // Ends the session; the processes are ended whatever the driver says.
    void quit() {
        if (!open && lost.empty()) return;
        const bool was_lost = !lost.empty();
        open = false;
        std::exception_ptr failure;
        // After a stop, or once the session is lost, there is nobody to ask.
        if (!stop.stop_requested() && !was_lost) {
            try {
                Answer a = exchange("DELETE", path, nullptr, /*needs_session=*/false);
                // A browser that crashed has already ended its session: that is the state quit wants.
                if (!a.ok && a.error != "invalid session id") throw WebDriverError(a.error, a.message);
            } catch (...) {
                failure = std::current_exception();
            }
        } else if (!driver) {
            // A remote browser outlives us unless its endpoint is told: one short try past the stop
            // or the loss.
            try {
                HttpClientOptions o = client_options(endpoint, seconds(0), {});
                o.timeout = seconds(5);
                HttpClient last(o);
                HttpRequest request;
                request.method = "DELETE";
                request.url = path;
                request.max_body = kCommandAnswerLimit;
                last.send(request);
            } catch (const Error&) {
                // The grid ends idle sessions itself in the end; a stop must not wait for it.
            }
        }
        client.close();
        if (driver) driver->stop();  // also removes the session's temporary files, the browser profile among them
        lost.clear();  // told once; quitting again is a no-op
        if (failure) std::rethrow_exception(failure);
    }

    // ---- the commands on an element ----

    std::string text(const std::string& id) override {
        Json v = call("GET", element_path(id) + "/text");
        return v.is_string() ? v.get<std::string>() : std::string();
    }

    void click(const std::string& id) override { call("POST", element_path(id) + "/click"); }

    void clear(const std::string& id) override { call("POST", element_path(id) + "/clear"); }

    void type(const std::string& id, std::string_view text) override {
        call("POST", element_path(id) + "/value", Json{{"text", std::string(text)}});
    }

    // A local driver reads the file itself; a remote end is sent the file first and chooses its own copy.
    void upload_file(const std::string& id, const std::filesystem::path& file) override {
        if (driver) {
            type(id, file.string());
            return;
        }
        type(id, send_file(file));
    }

    // Sends the file to the remote end (Selenium's file upload) and returns the path it stored it under.
    std::string send_file(const std::filesystem::path& file) {
        const std::string name = file.filename().string();
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (ec) throw Error("cannot read the file '" + name + "': " + ec.message());
        if (size > REMOTE_UPLOAD_LIMIT)
            throw Error("the file '" + name + "' is too large to send to the WebDriver endpoint (" + std::to_string(size) +
                        " bytes; at most " + std::to_string(REMOTE_UPLOAD_LIMIT) + ")");
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (!in) throw Error("cannot read the file '" + name + "'");
        Json body{{"file", base64_encode(zip_one_file(name, bytes.str()))}};
        Answer a = exchange("POST", path + "/se/file", &body);
        if (!a.ok && (a.error == "unknown command" || a.error == "unknown method" || a.error == "unsupported operation"))
            throw WebDriverError("unsupported operation", "the WebDriver endpoint " + endpoint +
                                                              " cannot receive files (" + a.error + "), so '" + name +
                                                              "' cannot be uploaded");
        if (!a.ok) throw WebDriverError(a.error, a.message);
        if (!a.value.is_string() || a.value.get<std::string>().empty())
            throw WebDriverError("unknown error", "the WebDriver endpoint " + endpoint + " took the file '" + name +
                                                      "' but answered no path for it");
        return a.value.get<std::string>();
    }

    std::string tag_name(const std::string& id) override {
        Json v = call("GET", element_path(id) + "/name");
        return text::ascii_lower(v.is_string() ? v.get<std::string>() : std::string());
    }

    std::string property(const std::string& id, std::string_view name) override {
        Json v = call("GET", element_path(id) + "/property/" + std::string(name));
        if (v.is_string()) return v.get<std::string>();
        return v.is_null() ? std::string() : to_plain_text(v);
    }

    // One script first reads the field's `type` and whether it is an editable text field that is
    // already empty: clearing that would change nothing (the driver neither focuses nor blurs an empty
    // field), so it is typed into at once. Any other field is cleared first, as always.
    std::optional<std::string> replace_text(const std::string& id, std::string_view text, bool want_type) override {
        static constexpr const char* kFieldScript = R"JS(var e = arguments[0];
var kinds = ['text', 'search', 'url', 'tel', 'email', 'password', 'number'];
var field = e.localName === 'textarea' || (e.localName === 'input' && kinds.indexOf(e.type) >= 0);
return {type: typeof e.type === 'string' ? e.type : '',
        empty: field && !e.disabled && !e.readOnly && e.value === '' && !(e.validity && e.validity.badInput)};)JS";
        Json body{{"script", kFieldScript}, {"args", Json::array({Json{{ELEMENT_REFERENCE_KEY, id}}})}};
        Answer a = exchange("POST", path + "/execute/sync", &body);
        // A page that broke what the script uses is typed into the long way.
        if (!a.ok && a.error == "javascript error") return ElementCommands::replace_text(id, text, want_type);
        if (!a.ok) throw WebDriverError(a.error, a.message);
        const Json* empty = member(a.value, "empty");
        if (!(empty && empty->is_boolean() && empty->get<bool>())) clear(id);
        type(id, text);
        if (!want_type) return std::nullopt;
        const Json* field_type = member(a.value, "type");
        return field_type && field_type->is_string() ? std::optional(field_type->get<std::string>()) : std::nullopt;
    }

    bool displayed(const std::string& id) override {
        Json v = call("GET", element_path(id) + "/displayed");
        return v.is_boolean() && v.get<bool>();
    }

    bool enabled(const std::string& id) override {
        Json v = call("GET", element_path(id) + "/enabled");
        return v.is_boolean() && v.get<bool>();
    }

    // An option of a selection list and what choosing it needs.
    struct OptionState {
        std::string id;
        bool enabled = false;
        bool selected = false;
    };
    struct ListState {
        std::string tag;
        bool multiple = false;
        std::vector<OptionState> options;  // those whose value attribute is the value
    };

    // One script reads the list: its tag, whether it takes several options, and each option of the
    // value (matched by its value attribute, as the driver's own lookup would) with its state.
    ListState read_list(const std::string& id, const std::string& option_query) {
        static constexpr const char* kListScript = R"JS(var list = arguments[0];
var tag = String(list.localName || '').toLowerCase();
if (tag !== 'select') return {tag: tag};
var found = [], options = list.querySelectorAll(arguments[1]);
for (var i = 0; i < options.length; i++) {
  var o = options[i];
  found.push({option: o, enabled: !o.matches(':disabled') && !list.matches(':disabled'), selected: o.selected});
}
return {tag: tag, multiple: !!list.multiple, options: found};)JS";
        Json body{{"script", kListScript}, {"args", Json::array({Json{{ELEMENT_REFERENCE_KEY, id}}, option_query})}};
        Json value = call("POST", path + "/execute/sync", body);
        ListState list;
        list.tag = text_or(value, "tag", "");
        if (const Json* multiple = member(value, "multiple"); multiple && multiple->is_boolean())
            list.multiple = multiple->get<bool>();
        if (const Json* options = member(value, "options"); options && options->is_array()) {
            for (const auto& o : *options) {
                const Json* option = member(o, "option");
                if (!option) throw WebDriverError("unknown error", "ChromeDriver answered without an element reference");
                const Json* enabled = member(o, "enabled");
                const Json* selected = member(o, "selected");
                list.options.push_back({element_id(*option), enabled && enabled->is_boolean() && enabled->get<bool>(),
                                        selected && selected->is_boolean() && selected->get<bool>()});
            }
        }
        return list;
    }

    void select_by_value(const std::string& id, std::string_view value, const std::string& description) override {
        std::string what = "cannot choose option \"" + std::string(value) + "\" in " + description;
        // Options are matched by their value attribute, quoted so that any value matches only itself.
        ListState list = read_list(id, "option[value=" + webdriver::css_string(value) + "]");
        if (list.tag != "select") throw WebDriverError("invalid argument", what + ": it is <" + list.tag + ">, not <select>");
        if (list.options.empty()) throw WebDriverError("no such element", what + ": no option has that value");
        for (const auto& option : list.options) {
            if (!option.enabled) throw WebDriverError("element not interactable", what + ": the option is disabled");
            // Clicking an option goes through the browser's own selection, with its input and change events.
            if (!option.selected) click(option.id);
            if (!list.multiple) break;
        }
    }

    ~SessionCore() override {
        try {
            quit();
        } catch (const Error&) {
            // A destructor has nobody to tell; the processes are ended all the same.
        }
    }
};

}  // namespace browser_detail

using browser_detail::Answer;
using browser_detail::SessionCore;

// ---- BrowserSession ----

BrowserSession::BrowserSession(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
BrowserSession::BrowserSession(BrowserSession&&) noexcept = default;
BrowserSession& BrowserSession::operator=(BrowserSession&& other) noexcept {
    if (this != &other) {
        try {
            if (core_) core_->quit();
        } catch (...) {
        }
        core_ = std::move(other.core_);
    }
    return *this;
}

BrowserSession::~BrowserSession() {
    if (!core_) return;
    try {
        core_->quit();
    } catch (...) {
    }
}

bool BrowserSession::is_open() const noexcept { return core_ && core_->open; }

const std::string& BrowserSession::session_id() const noexcept {
    static const std::string none;
    return core_ ? core_->id : none;
}

namespace {
SessionCore& live(const std::shared_ptr<SessionCore>& core) {
    if (!core) throw WebDriverError("invalid session id", "the browser session is closed");
    return *core;
}
}  // namespace

void BrowserSession::set_page_load_timeout(std::chrono::seconds limit) { live(core_).set_page_load(limit); }

void BrowserSession::open(std::string_view url) {
    auto& core = live(core_);
    core.call("POST", core.path + "/url", Json{{"url", std::string(url)}});
}

std::string BrowserSession::title() {
    auto& core = live(core_);
    Json v = core.call("GET", core.path + "/title");
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::vector<ConsoleEntry> BrowserSession::console_log(std::string_view kind) {
    auto& core = live(core_);
    Json body{{"type", std::string(kind)}};
    if (core.console_log_missing) return {};
    Answer a = core.exchange("POST", core.path + "/se/log", &body);
    // Older drivers serve the log under its pre-W3C path only.
    if (!a.ok && a.error == "unknown command") a = core.exchange("POST", core.path + "/log", &body);
    if (!a.ok && !core.driver && (a.error == "unknown command" || a.error == "unknown method" ||
                                  a.error == "unsupported operation")) {
        // A grid or endpoint that does not pass the log command on: console checks see no entries.
        core.console_log_missing = true;
        log::get("smoke-test.browser")
            .debug("The WebDriver endpoint " + core.endpoint + " has no console log (" + a.error +
                   "); console checks see no entries");
        return {};
    }
    if (!a.ok) throw WebDriverError(a.error, a.message);
    std::vector<ConsoleEntry> entries;
    if (!a.value.is_array()) return entries;
    for (const auto& e : a.value) {
        ConsoleEntry entry;
        entry.level = text_or(e, "level", "");
        entry.message = text_or(e, "message", "");
        entry.source = text_or(e, "source", "");
        entry.timestamp = int_or(e, "timestamp", 0);
        entries.push_back(std::move(entry));
    }
    return entries;
}

Element BrowserSession::find_element(By by, std::string_view value) {
    auto& core = live(core_);
    Answer a = core.locate(by, value);
    if (!a.ok) throw WebDriverError(a.error, a.message);
    return Element(core_, SessionCore::element_id(a.value), browser_detail::describe_lookup(by, value));
}

Element BrowserSession::wait_for_element(By by, std::string_view value, std::chrono::milliseconds limit,
                                         WaitFor condition, const FallbackLookup& fallback) {
    using namespace browser_detail;
    auto& core = live(core_);
    const auto started = Clock::now();
    auto deadline = started + limit;
    std::string last = "not found";
    for (;;) {
        auto check_start = Clock::now();
        const milliseconds poll = check_start - started < kQuickChecks ? kWaitPoll : kLongWaitPoll;
        std::string missing;
        Answer found = core.locate(by, value, &missing);
        if (found.ok) {
            std::string id = SessionCore::element_id(found.value);
            if (condition == WaitFor::present)
                return Element(core_, std::move(id), describe_lookup(by, value));
            Answer refusal;
            bool shown = core.flag(id, "displayed", &refusal);
            if (!refusal.error.empty()) {
                // Replaced between the lookup and the check: look again.
                if (refusal.error != "stale element reference") throw WebDriverError(refusal.error, refusal.message);
                last = "stale element";
            } else if (!shown) {
                last = "present, not displayed";
            } else if (condition == WaitFor::visible) {
                return Element(core_, std::move(id), describe_lookup(by, value));
            } else {
                bool enabled = core.flag(id, "enabled", &refusal);
                if (!refusal.error.empty()) {
                    if (refusal.error != "stale element reference")
                        throw WebDriverError(refusal.error, refusal.message);
                    last = "stale element";
                } else if (!enabled) {
                    last = "displayed, not enabled";
                } else {
                    return Element(core_, std::move(id), describe_lookup(by, value));
                }
            }
        } else if (found.error == "no such element" || (fallback && found.error == "invalid selector")) {
            // Nothing found: whatever else the caller knows of the element is tried.
            last = found.error == "no such element" ? (missing.empty() ? "not found" : missing) : "not valid CSS";
            if (fallback) {
                FallbackFind other = fallback();
                if (other.element) return std::move(*other.element);
                if (!other.note.empty()) last += "; " + other.note;
            }
        } else if (shadow_not_yet(found.error) && steps_into_shadow(value)) {
            // A custom element gets its shadow root once it is defined; a re-render replaces the host.
            last = missing.empty() ? found.error : missing;
        } else {
            // A bad selector or a lost browser will not get better by waiting.
            throw WebDriverError(found.error, found.message);
        }
        auto now = Clock::now();
        if (now >= deadline)
            throw WebDriverError("timeout", "timeout: " + describe_lookup(by, value) + " was not " +
                                                condition_name(condition) + " within " +
                                                webdriver::describe_limit(limit) + " (last check: " + last + ")");
        // Checks start every 20 ms (100 ms later on): a check of several commands (clickable) eats into
        // the pause rather than adding to it, with a short breather so the driver is never polled back
        // to back.
        Clock::time_point next = std::max(check_start + poll, now + kWaitBreather);
        if (!wait_until_unless_stopped(core.stop, std::min(next, deadline)))
            throw WebDriverError("invalid session id", kAborted);
    }
}

Element BrowserSession::element_from_reference(std::string reference, std::string description) {
    live(core_);
    return Element(core_, std::move(reference), std::move(description));
}

std::string BrowserSession::screenshot_base64() {
    auto& core = live(core_);
    webdriver::Answer a =
        core.exchange("GET", core.path + "/screenshot", nullptr, true, browser_detail::kScreenshotAnswerLimit);
    if (!a.ok) throw WebDriverError(a.error, a.message);
    Json& v = a.value;
    if (!v.is_string()) throw WebDriverError("unknown error", "ChromeDriver answered a screenshot without image data");
    return v.get<std::string>();
}

std::string BrowserSession::execute_script(std::string_view script, std::string_view args_json) {
    auto& core = live(core_);
    Json body{{"script", std::string(script)}, {"args", parse_json(args_json)}};
    return to_plain_text(core.call("POST", core.path + "/execute/sync", body));
}

std::string BrowserSession::execute_async_script(std::string_view script, std::string_view args_json) {
    auto& core = live(core_);
    Json body{{"script", std::string(script)}, {"args", parse_json(args_json)}};
    return to_plain_text(core.call("POST", core.path + "/execute/async", body));
}

bool BrowserSession::add_script_to_new_documents(std::string_view script) {
    auto& core = live(core_);
    Json body{{"cmd", "Page.addScriptToEvaluateOnNewDocument"}, {"params", Json{{"source", std::string(script)}}}};
    webdriver::Answer a;
    try {
        a = core.exchange("POST", core.path + "/goog/cdp/execute", &body);
    } catch (const WebDriverError& e) {
        // An endpoint that answers the vendor command with something other than WebDriver's JSON.
        if (e.name() == "invalid session id") throw;
        a.error = e.name();
        a.message = e.what();
    }
    if (!a.ok) {
        log::get("smoke-test.browser")
            .debug("No script for new documents on " + core.endpoint + " (" + a.error + ": " + a.message + ")");
        return false;
    }
    return true;
}

void BrowserSession::switch_to_frame(const Element& frame) {
    auto& core = live(core_);
    core.call("POST", core.path + "/frame", Json{{"id", Json{{std::string(ELEMENT_REFERENCE_KEY), frame.id()}}}});
}

void BrowserSession::switch_to_top() {
    auto& core = live(core_);
    core.call("POST", core.path + "/frame", Json{{"id", nullptr}});
}

std::vector<std::string> BrowserSession::window_handles() {
    auto& core = live(core_);
    Json v = core.call("GET", core.path + "/window/handles");
    std::vector<std::string> handles;
    if (v.is_array())
        for (const auto& h : v)
            if (h.is_string()) handles.push_back(h.get<std::string>());
    return handles;
}

std::string BrowserSession::window_handle() {
    auto& core = live(core_);
    Json v = core.call("GET", core.path + "/window");
    return v.is_string() ? v.get<std::string>() : std::string();
}

void BrowserSession::switch_to_window(const std::string& handle) {
    auto& core = live(core_);
    core.call("POST", core.path + "/window", Json{{"handle", handle}});
}

void BrowserSession::quit() {
    if (core_) core_->quit();
}

// ---- start-up ----

namespace browser_detail {

struct SessionStart {
    static BrowserSession make(std::shared_ptr<SessionCore> core) { return BrowserSession(std::move(core)); }
};

namespace {

// The one place where a local ChromeDriver is started for a session.
std::unique_ptr<DriverProcess> start_local_driver(const BrowserInstall& install, const StopToken& stop) {
    check_browser_install(install);
    return DriverProcess::launch(install.driver, stop);
}

// The new session's id from the answer that created it; the session is open from here on.
void take_session(SessionCore& core, const Answer& created, const std::string& who) {
    const Json* id = member(created.value, "sessionId");
    if (!id || !id->is_string() || id->get<std::string>().empty())
        throw WebDriverError("session not created", who + " answered without a session id");
    core.id = id->get<std::string>();
    core.path = "/session/" + core.id;
    core.open = true;
}

// The first word of "156.0.8078.149 (9f3bdf99...-refs/branch-heads/8078@{#2633})".
std::string version_word(const std::string& text) { return text.substr(0, text.find(' ')); }

// Opens the session on a driver that has been launched (and may still be starting).
BrowserSession open_session(std::unique_ptr<DriverProcess> driver, bool headless, const BrowserInstall& install,
                            const StopToken& stop, seconds command_limit, bool site_isolation) {
    auto core = std::make_shared<SessionCore>(stop);
    core->command_limit = command_limit;
    // From here on, the core's destructor ends whatever has been started when a step fails.
    core->driver = std::move(driver);
    for (int start = 1;; ++start) {
        try {
            core->driver->wait_ready(kDriverStartLimit);
            break;
        } catch (const StoppedError&) {
            throw;
        } catch (const Error&) {
            if (!core->driver->lost_its_port() || start == kDriverStarts) throw;
            core->driver = DriverProcess::launch(core->driver->program(), stop);
        }
    }
    core->endpoint = "http://127.0.0.1:" + std::to_string(core->driver->port());
    core->client = HttpClient(client_options(core->endpoint, core->page_load, stop));

    Json body = parse_json(webdriver::new_session_body(headless, install.browser, site_isolation));
    Answer a = core->exchange("POST", "/session", &body, /*needs_session=*/false);
    if (!a.ok) {
        // The driver checks the browser's version itself; its refusal is told with both versions.
        if (auto refusal = webdriver::parse_version_refusal(a.message)) {
            std::string driver_version = core->driver->version();
            if (driver_version.empty()) driver_version = std::to_string(refusal->driver_major);
            throw WebDriverError("session not created",
                                 webdriver::version_mismatch_message(driver_version, install.driver,
                                                                     refusal->browser_version, install.browser));
        }
        throw WebDriverError(a.error, a.message);
    }
    take_session(*core, a, "ChromeDriver");

    // A driver that took a browser of another major version all the same is refused here.
    static const Json kNone = Json::object();
    const Json* caps = member(a.value, "capabilities");
    const Json* chrome = caps ? member(*caps, "chrome") : nullptr;
    std::string browser_version = text_or(caps ? *caps : kNone, "browserVersion", "");
    std::string driver_version = version_word(text_or(chrome ? *chrome : kNone, "chromedriverVersion", ""));
    if (driver_version.empty()) driver_version = core->driver->version();
    int browser_major = webdriver::major_of(browser_version);
    int driver_major = webdriver::major_of(driver_version);
    if (browser_major != 0 && driver_major != 0 && browser_major != driver_major)
        throw WebDriverError("session not created",
                             webdriver::version_mismatch_message(driver_version, install.driver, browser_version,
                                                                 install.browser));
    return SessionStart::make(std::move(core));
}

// A session on a WebDriver endpoint somebody else runs (a Selenium Grid hub, a shared ChromeDriver):
// the same arguments and capabilities, no local driver, the endpoint's own browser.
BrowserSession open_remote_session(const std::string& url, bool headless, const StopToken& stop,
                                   seconds command_limit, bool site_isolation) {
    std::string endpoint = url;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0)
        throw Error("WEBDRIVER_URL must be an http:// or https:// address, not '" + url + "'");
    auto core = std::make_shared<SessionCore>(stop);
    core->command_limit = command_limit;
    core->endpoint = endpoint;
    core->client = HttpClient(client_options(core->endpoint, core->page_load, stop));
    Json body = parse_json(webdriver::new_session_body(headless, {}, site_isolation));
    Answer a = core->exchange("POST", "/session", &body, /*needs_session=*/false);
    if (!a.ok) throw WebDriverError(a.error, a.message);
    take_session(*core, a, "the WebDriver endpoint");
    return SessionStart::make(std::move(core));
}

}  // namespace
}  // namespace browser_detail

BrowserSession create_driver(bool headless, const BrowserInstall& install, const StopToken& stop,
                             std::chrono::seconds command_limit, bool site_isolation) {
    using namespace browser_detail;
    auto driver = start_local_driver(install, stop);
    return open_session(std::move(driver), headless, install, stop, command_limit, site_isolation);
}

BrowserSession create_driver(bool headless, const StopToken& stop, const BrowserPlace& place) {
    if (!place.webdriver_url.empty())
        return browser_detail::open_remote_session(place.webdriver_url, headless, stop, place.command_limit,
                                                   place.site_isolation);
    return create_driver(headless, find_browser_install(place.search_path), stop, place.command_limit,
                         place.site_isolation);
}

std::uint64_t webdriver_commands_sent() noexcept {
    return browser_detail::g_commands_sent.load(std::memory_order_relaxed);
}

BrowserFactory real_browser(BrowserPlace place) {
    return [place = std::move(place)](bool headless, const StopToken& stop) -> std::unique_ptr<Browser> {
        return std::make_unique<BrowserSession>(create_driver(headless, stop, place));
    };
}

BrowserFactory early_real_browser(const StopToken& stop, BrowserPlace place) {
    using namespace browser_detail;
    // The driver launched now, waiting for the first session; whatever fails here is left for that
    // session to meet again, at the moment the caller expects failures.
    struct Early {
        std::mutex mutex;
        BrowserInstall install;
        std::unique_ptr<DriverProcess> driver;
        StopToken stop;
    };
    if (!place.webdriver_url.empty()) return real_browser(std::move(place));
    auto early = std::make_shared<Early>();
    early->stop = stop;
    try {
        early->install = find_browser_install(place.search_path);
        early->driver = start_local_driver(early->install, stop);
    } catch (const Error&) {
        early->driver.reset();
    }
    const seconds command_limit = place.command_limit;
    const bool site_isolation = place.site_isolation;
    return [early, command_limit, site_isolation, later = real_browser(std::move(place))](
               bool headless, const StopToken& session_stop) -> std::unique_ptr<Browser> {
        std::unique_ptr<DriverProcess> driver;
        {
            std::lock_guard lock(early->mutex);
            if (session_stop == early->stop) driver = std::move(early->driver);
        }
        if (!driver) return later(headless, session_stop);
        return std::make_unique<BrowserSession>(
            open_session(std::move(driver), headless, early->install, session_stop, command_limit, site_isolation));
    };
}

}  // namespace smoke
