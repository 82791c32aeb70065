/*
 * Answers the recorder extension's HTTP requests: it keeps recorded steps in memory, writes them
 * out as plan files, and puts questions about screenshots to the LLM. handle_request is the single
 * way in; it checks Host and Origin, finds the handler in ROUTES, and turns an exception from it
 * into a plain 500. Recording and saving share steps_ and steps_bytes_, which must change
 * together: handle_record adds to them and a save without its own steps empties them. A save
 * writes the local file first and only then tries the projects API, so a failed upload costs just
 * the remote id.
 */
#include "trainer/training_api.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <string_view>

#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/memory.hpp"
#include "core/unicode.hpp"
#include "plan/plans.hpp"
#include "services/llm/llm_async.hpp"
#include "services/llm/llm_client.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "trainer/trainer_log.hpp"
#include "trainer/training_server.hpp"

namespace smoke {
namespace fs = std::filesystem;

namespace {

// The reply is handed to the extension as the value for a form field, with only the surrounding
// blanks stripped, which is why the prompt insists on the bare answer.
constexpr std::string_view kSystemPrompt =
    "You are a QA test assistant for Velmora. You are looking at a screenshot of a web application. The user "
    "needs you to analyze the screen and provide an appropriate answer or value to fill in a form field.\n"
    "\n"
    "Be concise and provide ONLY the answer text, nothing else. If there are multiple fields visible, focus on "
    "the one the user asks about.";
// Used only when the request has no prompt member; a prompt that is present replaces it, even an
// empty one.
constexpr std::string_view kDefaultPrompt = "Analyze this screenshot and provide the answer to fill in.";
constexpr int kScreenshotMaxTokens = 1024;
// The answer to a save waits for the upload, so this also limits how long a silent projects API
// can hold it up.
constexpr std::chrono::seconds kUploadTimeout{15};

// The three CORS headers go on handler answers and preflights only.
void add_cors_headers(TrainingAnswer& answer) {
    answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
    answer.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    answer.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
}

// The content type is added before the CORS headers because TrainingAnswer promises it comes
// first. Error answers made here carry the CORS headers too, so the extension can read their
// reason.
TrainingAnswer json_answer(const Json& body, unsigned status = 200) {
    TrainingAnswer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    add_cors_headers(a);
    a.body = to_line_text(body);
    return a;
}

// Status 200 with an empty body and no content type: for a preflight the browser looks at the
// headers only.
TrainingAnswer preflight_answer() {
    TrainingAnswer a;
    add_cors_headers(a);
    return a;
}

// Starts from an explicit object, so even an empty list gives {} and not null or an array. A
// repeated key keeps its last value.
Json object_of(std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return text::ascii_lower(a) == text::ascii_lower(b);
}

// DNS rebinding: a page of another site whose name now points at 127.0.0.1 still sends its own Host.
bool host_allowed(std::string_view host, std::uint16_t port) {
    std::string suffix = ":" + std::to_string(port);
    return same_ignoring_ascii_case(host, "127.0.0.1" + suffix) || same_ignoring_ascii_case(host, "localhost" + suffix);
}

// Any page the recording browser visits can reach the port, and so can every other extension
// installed in it; only the recorder (and copies a developer named) may change things.
bool origin_allowed(const std::optional<std::string>& origin, const std::vector<std::string>& allowed) {
    if (!origin) return true;  // not sent by a browser page: the command line, tests
    // The whole origin must match exactly, scheme included, so the entries have to be written just
    // as the browser sends them.
    return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

// Whole multiples of a MiB are shown as such and other sizes in bytes, so a limit is never rounded
// in a message.
std::string size_text(std::size_t bytes) {
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// The handlers call this outside any try block of their own, so a body of the wrong shape ends as
// the plain 500 of handle_request. The text in what starts the message that is logged.
Json require_object(std::string_view body, const char* what) {
    Json value = parse_json(body);
    if (!value.is_object()) throw Error(std::string(what) + " must be a JSON object");
    return value;
}

}  // namespace

TrainingAnswer plain_training_answer(unsigned status, std::string text) {
    TrainingAnswer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    a.body = std::move(text);
    return a;
}

// One row of the table: a method on a path and the member function that serves it. A handler
// receives the body alone, so a query string never reaches it.
struct TrainingApi::Route {
    std::string_view path;
    std::string_view method;
    boost::asio::awaitable<TrainingAnswer> (TrainingApi::*handler)(std::string body);
};

// To add an endpoint, add a row here. A path may have several rows with different methods;
// handle_request gathers them for the Allow header.
const TrainingApi::Route TrainingApi::ROUTES[] = {
    {"/record", "POST", &TrainingApi::handle_record},
    {"/save", "POST", &TrainingApi::handle_save},
    {"/screenshot", "POST", &TrainingApi::handle_screenshot},
    {"/status", "GET", &TrainingApi::handle_status},
    {"/plans", "GET", &TrainingApi::handle_list_plans},
};

// The parameter settings has been moved from by the time the body runs, so the body must read
// settings_.
TrainingApi::TrainingApi(fs::path plans_dir, std::size_t steps_limit, Settings settings)
    : plans_dir_(std::move(plans_dir)), steps_limit_(steps_limit), settings_(std::move(settings)) {
    allowed_origins_.push_back("chrome-extension://" + std::string(RECORDER_EXTENSION_ID));
    for (const auto& id : settings_.training_extension_ids) allowed_origins_.push_back("chrome-extension://" + id);
    // Without a key claude_ stays null, which handle_screenshot tests before it asks anything.
    if (!settings_.llm.api_key.empty()) claude_ = std::make_unique<LlmClient>(settings_.llm);
}

// Defined here because the header only declares LlmClient, and destroying the unique_ptr needs the
// complete type.
TrainingApi::~TrainingApi() = default;

boost::asio::awaitable<TrainingAnswer> TrainingApi::handle_request(TrainingRequest req, std::uint16_t served_port) {
    std::optional<TrainingAnswer> early;
    // The Host check comes before the preflight, so an OPTIONS request under a foreign name is
    // refused as well. The origin is checked last, for the requests that would do something.
    if (!host_allowed(req.host, served_port)) early = plain_training_answer(403, "403: Forbidden (unexpected Host)");
    // A preflight from any page succeeds; the request that follows it is checked.
    else if (req.method == "OPTIONS") early = preflight_answer();
    else if (!origin_allowed(req.origin, allowed_origins_)) early = plain_training_answer(403, "403: Forbidden (origin not allowed)");
    if (early) co_return std::move(*early);

    // "/plans?x=1" is looked up as "/plans". Without a question mark find returns npos and substr
    // keeps the whole target.
    std::string path = req.target.substr(0, req.target.find('?'));
    const Route* route = nullptr;
    std::string allowed;
    // The loop goes on after a match so that allowed collects every method of the path. GET on
    // /save leaves route null and allowed "POST", which gives a 405; an unknown path leaves
    // allowed empty, which gives a 404.
    for (const Route& r : ROUTES) {
        if (r.path != path) continue;
        if (r.method == req.method) route = &r;
        allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
    }
    if (allowed.empty()) {
        TrainingAnswer missing = plain_training_answer(404, "404: Not Found");
        co_return missing;
    }
    if (!route) {
        TrainingAnswer wrong_method = plain_training_answer(405, "405: Method Not Allowed");
        wrong_method.headers.emplace_back("Allow", allowed);
        co_return wrong_method;
    }

    TrainingAnswer answer;
    bool failed = false;
    try {
        // Only the body is moved out of req; the method is still needed for the log line if the
        // handler throws.
        answer = co_await (this->*route->handler)(std::move(req.body));
    } catch (const std::exception& e) {
        // Nothing of the request was kept; the answer carries no CORS headers, so the extension
        // sees a plain failure.
        failed = true;
        trainer_log().log(log::Level::error, "Error handling request " + req.method + " " + path, e);
    }
    if (failed) answer = plain_training_answer(500, "500: Internal Server Error");
    co_return answer;
}

// ---- the handlers ----

boost::asio::awaitable<TrainingAnswer> TrainingApi::handle_record(std::string body) {
    // steps_bytes_ never exceeds steps_limit_, because only bodies that fit are added, so the
    // unsigned subtraction cannot wrap. With a limit of 100 and 90 bytes kept, a body of 10 is
    // accepted and one of 11 refused. No co_await stands between this check and the push below, so
    // no other request can slip in on the same loop.
    if (body.size() > steps_limit_ - steps_bytes_) {
        std::string why = "The recorded steps would pass " + size_text(steps_limit_) +
                          "; save the recording (a save without steps takes it) or restart training";
        trainer_log().warning("Step refused: " + why);
        TrainingAnswer refused = json_answer(object_of({{"error", why}}), 413);
        co_return refused;
    }
    // Checked before anything is kept, so a refused step is not counted either.
    PlanStep step = PlanStep::from_json(require_object(body, "a recorded step"));
    std::string action = step.action_value.shown();
    std::string description = text::cut(step.description.shown(), 60);
    // The step was parsed only to check it and to log it. What is kept, and counted against the
    // limit, is the body as received.
    steps_bytes_ += body.size();
    steps_.push_back(std::move(body));
    std::size_t count = steps_.size();
    trainer_log().info("Recorded step #" + std::to_string(count) + ": " + action + " \u2014 " + description);
    TrainingAnswer recorded = json_answer(object_of({{"ok", true}, {"count", count}}));
    co_return recorded;
}

boost::asio::awaitable<TrainingAnswer> TrainingApi::handle_save(std::string body) {
    // A save may drop the recording and build a plan text as large: those pages go back once it is
    // over, whichever way it ends.
    struct ReturnFreedMemory {
        ~ReturnFreedMemory() { return_freed_memory_now(); }
    } return_memory;
    // The request's text goes with the other locals, before the pages are given back.
    const std::string request_text = std::move(body);

    Json request = require_object(request_text, "a save request");
    // Every input is checked before the file is written: a refused save changes nothing.
    std::string requested = "untitled";
    // A missing name falls back to "untitled", while a name of another type is refused.
    if (const Json* n = member(request, "name")) {
        if (!n->is_string()) throw Error("name must be text");
        requested = n->get<std::string>();
    }
    std::vector<PlanStep> steps_saved;
    // Only a request without a steps member uses up the recording. One that sends steps, even an
    // empty list, saves those and leaves the recording as it is.
    const bool takes_recording = member(request, "steps") == nullptr;
    if (const Json* s = member(request, "steps")) {
        if (!s->is_array()) throw Error("steps must be a list");
        steps_saved = steps_from_json(*s);
    } else {
        steps_saved.reserve(steps_.size());
        // These texts passed the same conversion in handle_record. They are copied into plan steps
        // and not removed yet, so a failure before the file is written loses nothing.
        for (const std::string& text : steps_) steps_saved.push_back(PlanStep::from_json(parse_json(text)));
    }
    Json project = "";
    // A project_id in the request wins over the configured one even when is_truthy rejects it, so
    // a request can keep its save local.
    if (const Json* p = member(request, "project_id")) project = *p;
    else if (settings_.training_project_id) project = *settings_.training_project_id;
    Json base_url = nullptr;
    if (const Json* b = member(request, "base_url")) base_url = *b;

    std::string name = sanitize_plan_name(requested);
    // Taken now because the next statement moves the steps away, and the log and the answer still
    // need the number.
    std::size_t count = steps_saved.size();
    NewPlan plan{name, std::move(steps_saved), std::move(base_url)};
    fs::path path;
    {
        // The inner block ends the record's life once the file is written, so it does not take up
        // memory during the upload.
        Plan record = plan_file_record(name, plan.steps, project, std::chrono::system_clock::now());
        path = write_plan_file(plans_dir_, name, record);
    }
    if (takes_recording) {
        // The recording is in the file now and the next one starts empty; steps recorded during the
        // upload below belong to that next one.
        std::vector<std::string>().swap(steps_);
        steps_bytes_ = 0;
    }
    trainer_log().info("Saved test plan locally: " + path.string() + " (" + std::to_string(count) + " steps)");

    Json api_plan_id = nullptr;
    // Other requests can run while this waits. A null api_plan_id in the answer means either no
    // project or a failed upload; ok is true in both cases, since the file exists.
    if (is_truthy(project)) api_plan_id = co_await upload(project, plan);

    Json answer = Json::object();
    answer["ok"] = true;
    answer["file"] = path.string();
    answer["steps"] = count;
    answer["api_plan_id"] = std::move(api_plan_id);
    TrainingAnswer result = json_answer(answer);
    co_return result;
}

// Failures in sending or in reading the answer are logged and come back as null. The references
// stay valid across the awaits because handle_save holds both objects and awaits this directly.
boost::asio::awaitable<Json> TrainingApi::upload(const Json& project, const NewPlan& plan) {
    const std::string& api_url = settings_.projects_api_url;
    const std::string& key = settings_.agent_api_key;

    HttpClientOptions options;
    options.join = UrlJoin::concatenate;
    options.timeout = kUploadTimeout;
    HttpClient client(std::move(options));

    HttpRequest request = plan_creation_request(api_url, project, plan);
    request.headers.insert(request.headers.begin(), {"X-Agent-Key", key});

    Json id = nullptr;
    std::string failure;
    try {
        CreatedPlan created = co_await send_plan_creation(client, std::move(request));
        if (!created.is_record) throw Error("answer is not a JSON object");
        id = created.id.value();
        trainer_log().info("Plan saved to API: " + created.id.shown("None"));
    } catch (const std::exception& e) {
        failure = e.what();
        // The exception may come after id was set, so it is cleared to keep a failure from
        // returning an id.
        id = nullptr;
    }
    // The error is carried out of the catch block as text, so that closing the client happens on
    // both paths.
    client.close();
    if (!failure.empty()) trainer_log().warning("Failed to save plan to API: " + failure);
    co_return id;
}

// The fields stay untyped JSON at first, so that a missing image or key is answered before any
// type is checked. Type errors are thrown inside the try block below and reach the extension as a
// JSON error with its reason, unlike those from require_object.
boost::asio::awaitable<TrainingAnswer> TrainingApi::handle_screenshot(std::string body) {
    Json request = require_object(body, "a screenshot request");
    Json image = "";
    if (const Json* i = member(request, "image_base64")) image = *i;
    Json prompt = std::string(kDefaultPrompt);
    if (const Json* p = member(request, "prompt")) prompt = *p;
    Json context = "";
    if (const Json* c = member(request, "context")) context = *c;

    // The image is checked first, so a request without one gets 400 even without a key.
    if (!is_truthy(image)) {
        TrainingAnswer refused = json_answer(object_of({{"error", "No image provided"}}), 400);
        co_return refused;
    }
    if (!claude_) {
        TrainingAnswer refused = json_answer(object_of({{"error", "ANTHROPIC_API_KEY not set"}}), 500);
        co_return refused;
    }

    std::string failure;
    std::string answer;
    try {
        if (!image.is_string()) throw Error("image_base64 must be text");
        if (!prompt.is_string()) throw Error("prompt must be text");
        // Any present context is shown: a text as it is, other values as JSON.
        const std::string shown =
            !is_truthy(context) ? std::string() : context.is_string() ? context.get<std::string>() : to_line_text(context);
        ImageQuestion question(image.get<std::string>(), prompt.get<std::string>());
        LlmRequest llm_request = LlmRequest::screenshot(std::string(kSystemPrompt), "Page context", shown,
                                                        kScreenshotMaxTokens, std::move(question));
        // Each request asks through its own copy, which lives in this coroutine's frame until the
        // reply is there.
        LlmClient client = *claude_;
        std::string reply = co_await async_complete(client, llm_request);
        answer = text::strip(reply);
    } catch (const std::exception& e) {
        failure = e.what();
        // The text doubles as the failure flag below, so an exception without a message must still
        // leave something in it, or it would pass for a success.
        if (failure.empty()) failure = "unknown failure";
    }
    TrainingAnswer result;
    if (!failure.empty()) {
        trainer_log().error("LLM screenshot analysis failed: " + failure);
        result = json_answer(object_of({{"error", failure}}), 500);
    } else {
        trainer_log().info("LLM answer: " + text::cut(answer, 100));
        result = json_answer(object_of({{"answer", answer}}));
    }
    co_return result;
}

// steps_recorded is the number waiting for the next save, so it drops to 0 after a save that took
// the recording. The plan names are asked for anew on each call.
boost::asio::awaitable<TrainingAnswer> TrainingApi::handle_status(std::string) {
    Json names = Json::array();
    for (auto& n : list_plan_names(plans_dir_)) names.push_back(n);
    Json answer = Json::object();
    answer["status"] = "training";
    answer["steps_recorded"] = steps_.size();
    answer["saved_plans"] = std::move(names);
    TrainingAnswer result = json_answer(answer);
    co_return result;
}

// The answer is a bare JSON array, not an object; with no plans to list it is [].
boost::asio::awaitable<TrainingAnswer> TrainingApi::handle_list_plans(std::string) {
    Json list = Json::array();
    for (auto& s : list_plan_summaries(plans_dir_)) {
        Json entry = Json::object();
        entry["name"] = s.name;
        entry["steps"] = s.steps;
        entry["created_at"] = s.created_at;
        list.push_back(std::move(entry));
    }
    TrainingAnswer result = json_answer(list);
    co_return result;
}


}  // namespace smoke
