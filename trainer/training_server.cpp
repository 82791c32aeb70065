#include "trainer/training_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "trainer/trainer_log.hpp"
#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/memory.hpp"
#include "core/unicode.hpp"
#include "services/llm/llm_async.hpp"
#include "services/llm/llm_client.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "settings/settings.hpp"

namespace smoke {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kSystemPrompt =
    "You are a QA test assistant for Velmora. You are looking at a screenshot of a web application. The user "
    "needs you to analyze the screen and provide an appropriate answer or value to fill in a form field.\n"
    "\n"
    "Be concise and provide ONLY the answer text, nothing else. If there are multiple fields visible, focus on "
    "the one the user asks about.";
constexpr std::string_view kDefaultPrompt = "Analyze this screenshot and provide the answer to fill in.";
constexpr int kScreenshotMaxTokens = 1024;
constexpr std::chrono::seconds kUploadTimeout{15};
// Read once an oversized request was refused, so the refusal is not lost to a reset.
constexpr std::chrono::seconds kLingerLimit{2};
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What a route hands back, before it becomes an HTTP response.
struct Answer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    // The three CORS headers go on handler answers and preflights only.
    bool cors = false;
    std::vector<std::pair<std::string, std::string>> headers;
};

Answer json_answer(const Json& body, unsigned status = 200) {
    Answer a;
    a.status = status;
    a.content_type = "application/json; charset=utf-8";
    a.body = to_line_text(body);
    a.cors = true;
    return a;
}

Answer plain_answer(unsigned status, std::string text) {
    Answer a;
    a.status = status;
    a.content_type = "text/plain; charset=utf-8";
    a.body = std::move(text);
    return a;
}

Answer preflight_answer() {
    Answer a;
    a.cors = true;
    return a;
}

Json object_of(std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
}

Response to_response(const Answer& answer, unsigned version, bool keep_alive) {
    Response res{static_cast<http::status>(answer.status), version};
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    if (answer.cors) {
        res.set(http::field::access_control_allow_origin, "*");
        res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
        res.set(http::field::access_control_allow_headers, "Content-Type");
    }
    res.body() = answer.body;
    res.prepare_payload();
    res.keep_alive(keep_alive);
    return res;
}

// DNS rebinding: a page of another site whose name now points at 127.0.0.1 still sends its own Host.
bool host_allowed(std::string_view host, std::uint16_t port) {
    std::string suffix = ":" + std::to_string(port);
    return beast::iequals(host, "127.0.0.1" + suffix) || beast::iequals(host, "localhost" + suffix);
}

// Any page the recording browser visits can reach the port, and so can every other extension
// installed in it; only the recorder (and copies a developer named) may change things.
bool origin_allowed(const Request& req, const std::vector<std::string>& allowed) {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return true;  // not sent by a browser page: the command line, tests
    return std::find(allowed.begin(), allowed.end(), it->value()) != allowed.end();
}

std::string size_text(std::size_t bytes) {
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

Json require_object(std::string_view body, const char* what) {
    Json value = parse_json(body);
    if (!value.is_object()) throw Error(std::string(what) + " must be a JSON object");
    return value;
}

}  // namespace

struct TrainingServer::State : std::enable_shared_from_this<State> {
    State(asio::io_context& io, std::uint16_t port, fs::path dir, TrainingServerLimits lim, Settings given)
        : io(io), configured_port(port), plans_dir(std::move(dir)), limits(lim), settings(std::move(given)),
          acceptor(io), deadline(io) {
        allowed_origins.push_back("chrome-extension://" + std::string(RECORDER_EXTENSION_ID));
        for (const auto& id : settings.training_extension_ids) allowed_origins.push_back("chrome-extension://" + id);
        // Decided once: the server has an LLM client for its whole life, or none.
        if (!settings.llm.api_key.empty()) claude.emplace(settings.llm);
    }

    // A connection as the server sees it: idle ones are closed at once when serving ends.
    struct Connection {
        beast::tcp_stream* stream;
        bool busy = false;
    };

    asio::io_context& io;
    std::uint16_t configured_port;
    std::uint16_t bound_port = 0;
    fs::path plans_dir;
    TrainingServerLimits limits;
    Settings settings;
    std::vector<std::string> allowed_origins;
    // Each recorded step as its body arrived: the text is far smaller than the parsed value (eight
    // times for a list of numbers), and it is all a save without steps needs.
    std::vector<std::string> steps;
    std::size_t steps_bytes = 0;
    std::optional<LlmClient> claude;
    tcp::acceptor acceptor;
    asio::steady_timer deadline;
    std::set<Connection*> connections;
    // Counted when accepted, so the cap holds before a new connection's coroutine has started.
    std::size_t open_connections = 0;
    bool listening = false;
    bool stopping = false;
    // Set by run(): the loop itself ends once serving is over, even with an LLM call in flight.
    bool stop_loop_when_closed = false;

    std::uint16_t port() const { return listening ? bound_port : configured_port; }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(tcp::socket socket);
    asio::awaitable<Answer> respond(Request& req);
    Answer handle_record(std::string body);
    asio::awaitable<Answer> handle_save(std::string body);
    asio::awaitable<Answer> handle_screenshot(std::string body);
    Answer handle_status();
    Answer handle_list_plans();
    asio::awaitable<Json> upload(const Json& project, const NewPlan& plan);

    void stop();
    void connection_closed(Connection* c);
    void force_close();
};

// ---- routes ----

Answer TrainingServer::State::handle_record(std::string body) {
    if (body.size() > limits.steps_limit - steps_bytes) {
        std::string why = "The recorded steps would pass " + size_text(limits.steps_limit) +
                          "; save the recording (a save without steps takes it) or restart training";
        trainer_log().warning("Step refused: " + why);
        return json_answer(object_of({{"error", why}}), 413);
    }
    // Checked before anything is kept, so a refused step is not counted either.
    PlanStep step = PlanStep::from_json(require_object(body, "a recorded step"));
    std::string action = step.action_value.shown();
    std::string description = text::cut(step.description.shown(), 60);
    steps_bytes += body.size();
    steps.push_back(std::move(body));
    std::size_t count = steps.size();
    trainer_log().info("Recorded step #" + std::to_string(count) + ": " + action + " \u2014 " + description);
    return json_answer(object_of({{"ok", true}, {"count", count}}));
}

asio::awaitable<Answer> TrainingServer::State::handle_save(std::string body) {
    Json request = require_object(body, "a save request");
    // Every input is checked before the file is written: a refused save changes nothing.
    std::string requested = "untitled";
    if (const Json* n = member(request, "name")) {
        if (!n->is_string()) throw Error("name must be text");
        requested = n->get<std::string>();
    }
    std::vector<PlanStep> steps_saved;
    const bool takes_recording = member(request, "steps") == nullptr;
    if (const Json* s = member(request, "steps")) {
        if (!s->is_array()) throw Error("steps must be a list");
        steps_saved = steps_from_json(*s);
    } else {
        steps_saved.reserve(steps.size());
        for (const std::string& text : steps) steps_saved.push_back(PlanStep::from_json(parse_json(text)));
    }
    Json project = "";
    if (const Json* p = member(request, "project_id")) project = *p;
    else if (settings.training_project_id) project = *settings.training_project_id;
    Json base_url = nullptr;
    if (const Json* b = member(request, "base_url")) base_url = *b;

    std::string name = sanitize_plan_name(requested);
    std::size_t count = steps_saved.size();
    NewPlan plan{name, std::move(steps_saved), std::move(base_url)};
    fs::path path;
    {
        Plan record = plan_file_record(name, plan.steps, project, std::chrono::system_clock::now());
        path = write_plan_file(plans_dir, name, record);
    }
    if (takes_recording) {
        // The recording is in the file now and the next one starts empty; steps recorded during the
        // upload below belong to that next one.
        std::vector<std::string>().swap(steps);
        steps_bytes = 0;
    }
    trainer_log().info("Saved test plan locally: " + path.string() + " (" + std::to_string(count) + " steps)");

    Json api_plan_id = nullptr;
    if (is_truthy(project)) api_plan_id = co_await upload(project, plan);

    Json answer = Json::object();
    answer["ok"] = true;
    answer["file"] = path.string();
    answer["steps"] = count;
    answer["api_plan_id"] = std::move(api_plan_id);
    Answer result = json_answer(answer);
    co_return result;
}

asio::awaitable<Json> TrainingServer::State::upload(const Json& project, const NewPlan& plan) {
    const std::string& api_url = settings.projects_api_url;
    const std::string& key = settings.agent_api_key;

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
        id = nullptr;
    }
    client.close();
    if (!failure.empty()) trainer_log().warning("Failed to save plan to API: " + failure);
    co_return id;
}

asio::awaitable<Answer> TrainingServer::State::handle_screenshot(std::string body) {
    Json request = require_object(body, "a screenshot request");
    Json image = "";
    if (const Json* i = member(request, "image_base64")) image = *i;
    Json prompt = std::string(kDefaultPrompt);
    if (const Json* p = member(request, "prompt")) prompt = *p;
    Json context = "";
    if (const Json* c = member(request, "context")) context = *c;

    // The image is checked first, so a request without one gets 400 even without a key.
    if (!is_truthy(image)) {
        Answer refused = json_answer(object_of({{"error", "No image provided"}}), 400);
        co_return refused;
    }
    if (!claude) {
        Answer refused = json_answer(object_of({{"error", "ANTHROPIC_API_KEY not set"}}), 500);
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
        LlmClient client = *claude;
        std::string reply = co_await async_complete(client, llm_request);
        answer = text::strip(reply);
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "unknown failure";
    }
    Answer result;
    if (!failure.empty()) {
        trainer_log().error("LLM screenshot analysis failed: " + failure);
        result = json_answer(object_of({{"error", failure}}), 500);
    } else {
        trainer_log().info("LLM answer: " + text::cut(answer, 100));
        result = json_answer(object_of({{"answer", answer}}));
    }
    co_return result;
}

Answer TrainingServer::State::handle_status() {
    Json names = Json::array();
    for (auto& n : list_plan_names(plans_dir)) names.push_back(n);
    Json answer = Json::object();
    answer["status"] = "training";
    answer["steps_recorded"] = steps.size();
    answer["saved_plans"] = std::move(names);
    return json_answer(answer);
}

Answer TrainingServer::State::handle_list_plans() {
    Json list = Json::array();
    for (auto& s : list_plan_summaries(plans_dir)) {
        Json entry = Json::object();
        entry["name"] = s.name;
        entry["steps"] = s.steps;
        entry["created_at"] = s.created_at;
        list.push_back(std::move(entry));
    }
    return json_answer(list);
}

asio::awaitable<Answer> TrainingServer::State::respond(Request& req) {
    Answer early;
    bool answered = true;
    if (!host_allowed(req[http::field::host], port())) early = plain_answer(403, "403: Forbidden (unexpected Host)");
    // A preflight from any page succeeds; the request that follows it is checked.
    else if (req.method() == http::verb::options) early = preflight_answer();
    else if (!origin_allowed(req, allowed_origins)) early = plain_answer(403, "403: Forbidden (origin not allowed)");
    else answered = false;
    if (answered) co_return early;

    std::string_view target = req.target();
    std::string path(target.substr(0, target.find('?')));
    const bool post = req.method() == http::verb::post;
    const bool get = req.method() == http::verb::get;
    const char* allowed = nullptr;
    if (path == "/record" || path == "/save" || path == "/screenshot") allowed = "POST";
    else if (path == "/status" || path == "/plans") allowed = "GET";
    if (!allowed) {
        Answer missing = plain_answer(404, "404: Not Found");
        co_return missing;
    }
    if ((std::string_view(allowed) == "POST" && !post) || (std::string_view(allowed) == "GET" && !get)) {
        Answer wrong_method = plain_answer(405, "405: Method Not Allowed");
        wrong_method.headers.emplace_back("Allow", allowed);
        co_return wrong_method;
    }

    Answer answer;
    bool failed = false;
    try {
        std::string body = std::move(req.body());
        if (path == "/record") answer = handle_record(std::move(body));
        else if (path == "/save") answer = co_await handle_save(std::move(body));
        else if (path == "/screenshot") answer = co_await handle_screenshot(std::move(body));
        else if (path == "/status") answer = handle_status();
        else answer = handle_list_plans();
    } catch (const std::exception& e) {
        // Nothing of the request was kept; the answer carries no CORS headers, so the extension
        // sees a plain failure.
        failed = true;
        trainer_log().log(log::Level::error, "Error handling request " + std::string(req.method_string()) + " " + path,
                          e);
    }
    if (failed) answer = plain_answer(500, "500: Internal Server Error");
    // A save may have dropped the recording and built a plan text as large: those pages go back now.
    if (path == "/save") return_freed_memory_now();
    co_return answer;
}

// ---- connections ----

asio::awaitable<void> TrainingServer::State::accept_loop() {
    auto self = shared_from_this();
    while (!stopping) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (stopping) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            // Out of descriptors and the like: give the system a moment rather than spin.
            asio::steady_timer pause(io, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (open_connections >= limits.max_connections) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        ++open_connections;
        asio::co_spawn(io, self->session(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> TrainingServer::State::session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    Connection me{&stream};
    connections.insert(&me);
    // Leaves the list on every way out, also when the frame is destroyed by a stopped loop.
    struct Leave {
        std::shared_ptr<State> s;
        Connection* c;
        ~Leave() { s->connection_closed(c); }
    } leave{self, &me};

    beast::flat_buffer buffer;
    // Reads are as large as the free room in the buffer: without it a screenshot arrives in
    // thousands of 512-byte reads.
    buffer.reserve(kReadChunk);
    bool refused_size = false;
    while (!stopping) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(limits.body_limit);
        stream.expires_after(limits.read_limit);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec == http::error::body_limit) {
            refused_size = true;
            Answer too_large = plain_answer(413, "413: Request Entity Too Large");
            Response res = to_response(too_large, parser.get().version(), false);
            stream.expires_after(limits.write_limit);
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            break;
        }
        if (ec) break;

        me.busy = true;
        Request req = parser.release();
        Answer answer = co_await respond(req);
        Response res = to_response(answer, req.version(), req.keep_alive() && !stopping);
        stream.expires_after(limits.write_limit);
        auto [write_ec, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        me.busy = false;
        if (write_ec || !res.keep_alive()) break;
    }

    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (refused_size && !stopping) {
        // The client may still be sending the body; read a little of it so the refusal arrives
        // instead of a reset.
        std::vector<char> sink(64 * 1024);
        std::size_t drained = 0;
        stream.expires_after(kLingerLimit);
        while (drained < kLingerBytes) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            drained += n;
        }
    }
    stream.socket().close(ignored);
}

void TrainingServer::State::connection_closed(Connection* c) {
    connections.erase(c);
    --open_connections;
    if (stopping && connections.empty()) deadline.cancel();
}

void TrainingServer::State::stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (Connection* c : connections)
        if (!c->busy) c->stream->cancel();
    if (connections.empty()) {
        if (stop_loop_when_closed) io.stop();
        return;
    }
    // Answers in progress get until the deadline; then whatever is left is cut off.
    deadline.expires_after(limits.close_deadline);
    deadline.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec != asio::error::operation_aborted) self->force_close();
        if (self->stop_loop_when_closed) self->io.stop();
    });
}

void TrainingServer::State::force_close() {
    boost::system::error_code ignored;
    for (Connection* c : connections) c->stream->socket().close(ignored);
}

// ---- the server ----

TrainingServer::TrainingServer(asio::io_context& io, std::uint16_t port, fs::path plans_dir, TrainingServerLimits limits,
                               Settings settings)
    : state_(std::make_shared<State>(io, port, std::move(plans_dir), limits, std::move(settings))) {}

TrainingServer::~TrainingServer() {
    // Connections that are still open end with the loop; the state they share outlives this object.
    if (!state_->stopping) {
        boost::system::error_code ignored;
        state_->stopping = true;
        state_->acceptor.close(ignored);
    }
}

void TrainingServer::listen() {
    State& s = *state_;
    if (s.listening) return;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), s.configured_port);
    boost::system::error_code ec;
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) s.bound_port = s.acceptor.local_endpoint(ec).port();
    if (ec) {
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
        throw std::system_error(std::error_code(ec),
                                "error while attempting to bind on address 127.0.0.1:" + std::to_string(s.configured_port));
    }
    s.listening = true;
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
}

std::uint16_t TrainingServer::port() const noexcept { return state_->port(); }

void TrainingServer::run() {
    State& s = *state_;
    trainer_log().info("Training server starting on http://localhost:" + std::to_string(s.port()));
    asio::signal_set signals(s.io, SIGINT, SIGTERM);
    listen();
    s.stop_loop_when_closed = true;
    signals.async_wait([state = state_](const boost::system::error_code& ec, int) {
        if (!ec) state->stop();
    });
    if (s.io.stopped()) s.io.restart();
    s.io.run();
    s.stop_loop_when_closed = false;
}

void TrainingServer::stop() { state_->stop(); }

}  // namespace smoke
