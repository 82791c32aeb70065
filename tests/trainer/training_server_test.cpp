// The training server on a free port: exact answers, plan files, the upload and the LLM question
// as the loopback fakes receive them, and the checks that keep web pages out.
#include "trainer/training_server.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <regex>
#include <thread>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "tests/trainer/training_test_support.hpp"

using namespace trainer_test;
using smoke::Json;
using smoke::TrainingServer;
using smoke::TrainingServerLimits;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::LogCapture;
using smoke::testing::RecordedRequest;
using smoke::testing::Reply;

namespace {

// The tests compare whole answers byte for byte, so the order and spelling of the header lines
// count: Content-Type first, then the three CORS lines, then Content-Length.
const std::string kJsonHead = "Content-Type: application/json; charset=utf-8\r\n";
// Kept apart from kJsonHead because a preflight answer carries these three lines without any
// Content-Type.
const std::string kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n";

// Puts together the complete bytes of a JSON answer. The length is counted in bytes from the body,
// so {"answer": "42"} gives Content-Length: 16. The body is taken as it stands, so callers must
// write it with the server's own spacing.
std::string json_answer_bytes(const std::string& status_line, const std::string& body) {
    return "HTTP/1.1 " + status_line + "\r\n" + kJsonHead + kCors + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The answer to a request that fails inside its handler: plain text and no CORS headers, unlike
// the JSON errors built by json_answer_bytes. The 26 is the length of "500: Internal Server
// Error".
const std::string kServerError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\n\r\n"
    "500: Internal Server Error";

// Must match the server's prompt character for character, since the LLM request body is compared
// as text. A page context is added behind it by the test that sends one.
const std::string kSystemPrompt =
    "You are a QA test assistant for Velmora. You are looking at a screenshot of a web application. The user "
    "needs you to analyze the screen and provide an appropriate answer or value to fill in a form field.\n\n"
    "Be concise and provide ONLY the answer text, nothing else. If there are multiple fields visible, focus on "
    "the one the user asks about.";

// Runs a real server on its own thread while the test body acts as the client over loopback. A
// test prepares env_ first, then calls start(), because the settings are taken from env_ at that
// moment.
class TrainingServerTest : public ::testing::Test {
protected:
    // The members are already built when this body runs, so dir_ exists. The plans folder is made
    // here so that tests can put files into it before the server starts.
    TrainingServerTest() { fs::create_directory(plans()); }

    // The server, built from env_ as it is now.
    void start(TrainingServerLimits limits = {}, std::vector<std::string> other_extension_ids = {}) {
        // The extension ids do not come from the environment here; they are set on the settings
        // object directly, so a test can name them as an argument of start().
        smoke::Settings settings = env_.settings();
        settings.training_extension_ids = std::move(other_extension_ids);
        // Port 0 lets the system pick a free port, which is why the real number can be asked for
        // only after listen().
        server_ = std::make_unique<TrainingServer>(io_, 0, plans(), limits, std::move(settings));
        server_->listen();
        // Read before the thread starts, so the test thread does not touch the server while io_ is
        // running it.
        port_ = server_->port();
        // A second start() needs a stop() in between: assigning to a std::thread that is still
        // joinable ends the program.
        thread_ = std::thread([this] { io_.run(); });
    }

    // May be called more than once or without a start(): an empty server_ makes it return at once.
    // The order matters, because the server may be destroyed only after the thread that runs it
    // has ended.
    void stop() {
        if (!server_) return;
        // Posted rather than called, so the server is stopped on the thread that runs its handlers
        // and not in the middle of one of them.
        boost::asio::post(io_, [this] { server_->stop(); });
        // The join returns once io_.run() has run out of work, which the posted stop brings about.
        thread_.join();
        server_.reset();
        // An io_context that ran out of work stays stopped, and the next run() would return
        // immediately. Without this a second start() would serve nothing.
        io_.restart();
    }

    // GoogleTest calls this after a failed ASSERT as well, so the thread is joined on that way out
    // too; destroying a joinable std::thread would end the program.
    void TearDown() override { stop(); }

    fs::path plans() const { return dir_.path() / "plans"; }
    // Lists everything in the folder, not just plans, so an empty result also rules out stray
    // files of another name. Sorted because a directory_iterator gives no fixed order.
    std::vector<std::string> plan_dir_entries() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(plans())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Asks the running server over HTTP instead of looking into it, so it needs a started server
    // and checks what a client would see.
    long long steps_recorded() { return smoke::parse_json(get(port_, "/status").body)["steps_recorded"].get<long long>(); }

    // Members are destroyed in reverse order, so the server goes before the io_context it refers
    // to, and both go before the folder and the environment.
    TestEnvironment env_;
    TempDir dir_;
    boost::asio::io_context io_;
    std::unique_ptr<TrainingServer> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// created_at as written: UTC without offset, the fraction left off on a whole second.
void expect_timestamp(const std::string& created_at) {
    static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
    EXPECT_TRUE(std::regex_match(created_at, form)) << created_at;
    // Nineteen characters is the length of "2026-01-02T03:04:05"; a longer text has a fraction,
    // and a fraction of all zeros should have been left off.
    if (created_at.size() > 19) {
        EXPECT_NE(created_at.substr(19), ".000000");
    }
}

}  // namespace

TEST_F(TrainingServerTest, PreflightToAnyPathIsAnEmptyAnswerWithTheThreeHeaders) {
    start();
    const std::string expected = "HTTP/1.1 200 OK\r\n" + kCors + "Content-Length: 0\r\n\r\n";
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // An unknown path and a foreign web origin both get the full answer here. The origin is judged
    // on the real request that follows; the Host is checked even for a preflight, as
    // WebPagesAndForeignHostsAreRefused shows.
    for (const Case& c : std::vector<Case>{{"/save", {}},
                                           {"/nowhere", {}},
                                           {"/record", {{"Origin", "https://shop.example"}}},
                                           {"/status?x=1", {{"Access-Control-Request-Method", "POST"}}}}) {
        EXPECT_EQ(http_exchange(port_, request_text("OPTIONS", c.target, port_, std::nullopt, c.headers)).raw, expected)
            << c.target;
    }
    // The preflight to /record must not count as a recorded step.
    EXPECT_EQ(steps_recorded(), 0);
}

TEST_F(TrainingServerTest, BodiesThatAreNotStepsChangeNothing) {
    start();
    // Covers an empty body, text that is not JSON, JSON cut off in the middle, and valid JSON
    // whose top level is not an object. All end in the same plain 500.
    for (std::string body : {"", "not json", "{\"action\": ", "[1, 2]", "\"text\"", "7"}) {
        RawAnswer a = post(port_, "/record", body);
        EXPECT_EQ(a.raw, kServerError) << body;
        EXPECT_FALSE(a.has_header("Access-Control-Allow-Origin")) << body;
    }
    // An empty body is an error even for /save, while "{}" is a valid save that falls back to the
    // defaults.
    for (std::string body : {"", "{oops", "[]"}) EXPECT_EQ(post(port_, "/save", body).raw, kServerError) << body;
    EXPECT_EQ(steps_recorded(), 0);
    EXPECT_TRUE(plan_dir_entries().empty());
}

TEST_F(TrainingServerTest, RecordCountsLogsAndKeepsBodiesAsReceived) {
    LogCapture log("smoke-test.trainer");
    start();
    // 61 code points of description, three of them outside ASCII.
    std::string description = "Fill in the caf\u00e9 \u00fcber-form with a long description text, \u2603 and more";
    ASSERT_GE(smoke::text::count_code_points(description), 61u);
    std::string first = "{\"selector\": \"#pay\", \"action\": \"click\", \"description\": \"" + description + "\", \"x\": [1]}";
    EXPECT_EQ(post(port_, "/record", first).raw, json_answer_bytes("200 OK", "{\"ok\": true, \"count\": 1}"));
    // A step without action or description is still accepted. Its log line then has both places
    // empty, which leaves two spaces after the colon.
    EXPECT_EQ(post(port_, "/record", "{\"url\": \"https://a.example\"}").raw,
              json_answer_bytes("200 OK", "{\"ok\": true, \"count\": 2}"));
    EXPECT_EQ(get(port_, "/status").raw,
              json_answer_bytes("200 OK", "{\"status\": \"training\", \"steps_recorded\": 2, \"saved_plans\": []}"));

    // The description is cut at 60 code points, not bytes, so a character outside ASCII is not
    // split and counts as one.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO Recorded step #1: click \u2014 " + smoke::text::cut(description, 60),
                               "INFO Recorded step #2:  \u2014 ",
                           }));

    // A save naming its own steps leaves the recording alone; a save without steps takes them all,
    // keys in the order they arrived, and the next recording starts empty.
    EXPECT_EQ(post(port_, "/save", "{\"name\": \"own\", \"steps\": [{\"action\": \"note\"}]}").status, 200);
    EXPECT_EQ(steps_recorded(), 2);
    EXPECT_EQ(post(port_, "/save", "{\"name\": \"all\"}").status, 200);
    Json saved = smoke::parse_json(read_file(plans() / "all.json"));
    // Takes both steps in the order they were recorded, the second one without any fields added to
    // it.
    EXPECT_EQ(saved["steps"], smoke::parse_json("[" + first + ", {\"url\": \"https://a.example\"}]"));
    // Sorted keys would put "action" first, so finding "selector" there shows that the order of
    // arrival was kept.
    EXPECT_EQ(saved["steps"][0].begin().key(), "selector");
    EXPECT_EQ(steps_recorded(), 0);
}

// Runs the same save twice: without a project in the environment, where the plan stays local, and
// with one, where it is uploaded as well. The file and the answer differ just in the project and
// the plan id.
TEST_F(TrainingServerTest, EmptySaveWritesUntitledWithEveryRecordedStepAndTheEnvironmentsProject) {
    struct Case {
        std::optional<std::string> project_env;
        std::string project_in_file;
        bool uploads;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, "\"\"", false}, {"proj-9", "\"proj-9\"", true}}) {
        FakeHttpServer projects;
        projects.route("POST", "/prefix/api/v1/projects/proj-9/smoke-test/plans", json_reply("{\"id\": \"plan-77\"}"));
        // Set before the restart below, because start() reads the settings. A nullopt stands for a
        // variable that is not set; URL and key are present in both rounds, so the missing project
        // alone prevents the upload.
        env_.set("SMOKE_TEST_PROJECT_ID", c.project_env)
            .set("PROJECTS_API_URL", projects.base_url() + "/prefix")
            .set("AGENT_API_KEY", "key-1");
        LogCapture log("smoke-test.trainer");
        // Does nothing in the first round. In the second it ends the server that was built from
        // the earlier environment.
        stop();
        start();
        // Removes the plan of the round before, so the file read below must come from this save.
        fs::remove(plans() / "untitled.json");
        if (steps_recorded() == 0) {
            ASSERT_EQ(post(port_, "/record", "{\"url\": \"https://shop.example/caf\u00e9\", \"action\": \"navigate\"}").status, 200);
            ASSERT_EQ(post(port_, "/record", "{\"action\": \"type\", \"value\": \"\U0001F600\\n\", \"selector\": \"#q\"}").status, 200);
        }
        // Drops the lines of the two recorded steps, leaving those of the save for the exact
        // comparison at the end.
        log.clear();

        // The two clock readings enclose the save, so created_at can be checked without knowing
        // its exact value.
        auto before = std::chrono::system_clock::now();
        RawAnswer a = post(port_, "/save", "{}");
        auto after = std::chrono::system_clock::now();
        fs::path file = plans() / "untitled.json";
        std::string api_plan_id = c.uploads ? "\"plan-77\"" : "null";
        EXPECT_EQ(a.raw, json_answer_bytes("200 OK", "{\"ok\": true, \"file\": \"" + file.string() +
                                                         "\", \"steps\": 2, \"api_plan_id\": " + api_plan_id + "}"));

        std::string text = read_file(file);
        std::string created_at = smoke::parse_json(text)["created_at"].get<std::string>();
        expect_timestamp(created_at);
        // Comparing as text works because the fields have fixed widths and run from year to
        // second. A missing fraction also sorts rightly: "...:05" is a prefix of "...:05.000001"
        // and so comes before it.
        EXPECT_GE(created_at, smoke::iso_utc(before, false));
        EXPECT_LE(created_at, smoke::iso_utc(after, false));
        // The whole file is compared: two spaces of indent, keys in a fixed order, non-ASCII
        // escaped and no newline at the end. The emoji U+1F600 lies outside the 16-bit range and
        // so appears as the surrogate pair d83d, de00.
        EXPECT_EQ(text,
                  "{\n"
                  "  \"name\": \"untitled\",\n"
                  "  \"steps\": [\n"
                  "    {\n"
                  "      \"url\": \"https://shop.example/caf\\u00e9\",\n"
                  "      \"action\": \"navigate\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"action\": \"type\",\n"
                  "      \"value\": \"\\ud83d\\ude00\\n\",\n"
                  "      \"selector\": \"#q\"\n"
                  "    }\n"
                  "  ],\n"
                  "  \"project_id\": " +
                      c.project_in_file +
                      ",\n"
                      "  \"created_at\": \"" +
                      created_at +
                      "\"\n"
                      "}");

        // The local line comes first because the plan is written to disk before the upload is
        // tried.
        std::vector<std::string> expected_log{"INFO Saved test plan locally: " + file.string() + " (2 steps)"};
        if (c.uploads) {
            expected_log.push_back("INFO Plan saved to API: plan-77");
            auto got = projects.requests();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].method, "POST");
            EXPECT_EQ(got[0].target, "/prefix/api/v1/projects/proj-9/smoke-test/plans");
            EXPECT_EQ(got[0].header("X-Agent-Key"), "key-1");
            EXPECT_EQ(got[0].header("Content-Type"), "application/json");
            // The upload is compact and differs from the file: the project appears in the path
            // instead of the body, created_at is not sent, and base_url is null because the save
            // named none.
            EXPECT_EQ(got[0].body,
                      "{\"name\":\"untitled\",\"steps\":[{\"url\":\"https://shop.example/caf\\u00e9\",\"action\":\"navigate\"},"
                      "{\"action\":\"type\",\"value\":\"\\ud83d\\ude00\\n\",\"selector\":\"#q\"}],\"base_url\":null}");
        } else {
            EXPECT_TRUE(projects.requests().empty());
        }
        EXPECT_EQ(log.lines(), expected_log);
    }
}

TEST_F(TrainingServerTest, NamesAreSanitisedCodePointByCodePoint) {
    start();
    struct Case {
        std::string requested;
        std::string saved;
        std::string escaped;  // the name as the file writes it
    };
    // Each refused code point becomes one dash and runs are not merged, so the space, slash and
    // space in "Log in / Out" give three. A dot is replaced too, which turns ".." into "--"
    // instead of a parent folder.
    for (const Case& c : std::vector<Case>{
             {"Sign in/out 2.0", "Sign-in-out-2-0", "Sign-in-out-2-0"},
             {"Log in / Out", "Log-in---Out", "Log-in---Out"},
             // Cyrillic letters, "_" and digits are all kept.
             {"\u0422\u0435\u0441\u0442_\u0432\u0445\u043e\u0434\u0430_42", "\u0422\u0435\u0441\u0442_\u0432\u0445\u043e\u0434\u0430_42",
              "\\u0422\\u0435\\u0441\\u0442_\\u0432\\u0445\\u043e\\u0434\\u0430_42"},
             // Digits of other scripts, one half and Roman numeral twelve are numbers.
             {"\u0663\u0967\u00bd\u216b", "\u0663\u0967\u00bd\u216b", "\\u0663\\u0967\\u00bd\\u216b"},
             // A combining accent is not a letter.
             {"e\u0301clair", "e-clair", "e-clair"},
             {"Caf\u00e9_2", "Caf\u00e9_2", "Caf\\u00e9_2"},
             {"..", "--", "--"},
         }) {
        // Json::dump quotes the name, so the request stays valid JSON for any text in the table.
        std::string body = "{\"name\": " + Json(c.requested).dump() + ", \"steps\": []}";
        RawAnswer a = post(port_, "/save", body);
        fs::path file = plans() / (c.saved + ".json");
        // The expected answer is parsed and written again with to_line_text, because a path with
        // non-ASCII letters is escaped in the answer and a plain string would not match.
        EXPECT_EQ(a.body, smoke::to_line_text(smoke::parse_json("{\"ok\": true, \"file\": " + Json(file.string()).dump() +
                                                                ", \"steps\": 0, \"api_plan_id\": null}")))
            << c.requested;
        ASSERT_TRUE(fs::exists(file)) << c.requested;
        std::string text = read_file(file);
        // Everything before the first comma at a line end is the opening brace and the name line,
        // so this checks the escaped name without depending on created_at.
        EXPECT_EQ(text.substr(0, text.find(",\n")), "{\n  \"name\": \"" + c.escaped + "\"") << c.requested;
        // An empty list stays on one line, without a break between the brackets.
        EXPECT_NE(text.find("\n  \"steps\": [],\n"), std::string::npos);
    }
}

TEST_F(TrainingServerTest, UploadGoesToTheProjectNamedInTheSave) {
    FakeHttpServer projects;
    // Answers on any path, so a wrong target shows up in the comparison below and not as a failed
    // upload. The status is 201 and the id a number, which must both be accepted.
    projects.set_fallback([](const RecordedRequest&) { return json_reply("{\"id\": 42, \"name\": \"x\"}", 201); });
    // The variable names another project on purpose: the one in the save has to win.
    env_.set("PROJECTS_API_URL", projects.base_url()).set("SMOKE_TEST_PROJECT_ID", "from-env");
    LogCapture log("smoke-test.trainer");
    start();
    struct Case {
        std::string project_json;
        std::string target;
    };
    // A number is written into the path as its digits. In the last case the slash, question mark
    // and equals sign become %2F, %3F and %3D, so the text cannot add a path segment or start a
    // query.
    for (const Case& c : std::vector<Case>{
             {"\"p-1\"", "/api/v1/projects/p-1/smoke-test/plans"},
             {"17", "/api/v1/projects/17/smoke-test/plans"},
             // Outside input stays one path segment.
             {"\"../admin?x=1\"", "/api/v1/projects/..%2Fadmin%3Fx%3D1/smoke-test/plans"},
         }) {
        projects.clear_requests();
        log.clear();
        std::string body = "{\"name\": \"Checkout\", \"steps\": [{\"action\": \"note\"}], \"project_id\": " + c.project_json +
                           ", \"base_url\": \"https://shop.example\"}";
        RawAnswer a = post(port_, "/save", body);
        // The id passes through with its JSON type: 42 stays a number, whereas the text id
        // "plan-77" elsewhere is answered in quotes.
        EXPECT_EQ(smoke::parse_json(a.body)["api_plan_id"], 42) << a.raw;
        auto got = projects.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].target, c.target);
        // With no agent key configured the header is still sent, with an empty value. Presence and
        // value are checked apart so that a missing header is told from an empty one.
        EXPECT_TRUE(got[0].has_header("X-Agent-Key"));
        EXPECT_EQ(got[0].header("X-Agent-Key"), "");
        EXPECT_EQ(got[0].body,
                  "{\"name\":\"Checkout\",\"steps\":[{\"action\":\"note\"}],\"base_url\":\"https://shop.example\"}");
        EXPECT_EQ(log.lines().back(), "INFO Plan saved to API: 42");
        // The file keeps the project as it was sent, so 17 remains a number there even though it
        // became text in the upload path.
        EXPECT_EQ(smoke::parse_json(read_file(plans() / "Checkout.json"))["project_id"], smoke::parse_json(c.project_json));
    }
}

TEST_F(TrainingServerTest, FailedUploadIsLoggedAndTheSaveStillSucceeds) {
    FakeHttpServer projects;
    struct Case {
        Reply reply;
        std::string warning_start;
    };
    // One reply is an HTTP error and the other is not JSON. The second is compared only up to the
    // fixed start of the warning, leaving the parser's wording open.
    std::vector<Case> cases{
        {json_reply("{\"detail\": \"bad key\"}", 401), "WARNING Failed to save plan to API: Client error '401"},
        {smoke::testing::text_reply("<html>oops</html>"), "WARNING Failed to save plan to API: "},
    };
    env_.set("PROJECTS_API_URL", projects.base_url());
    LogCapture log("smoke-test.trainer");
    start();
    for (const Case& c : cases) {
        projects.route("POST", "/api/v1/projects/p1/smoke-test/plans", c.reply);
        log.clear();
        // Nothing was recorded and the save has no steps, so the plan is written with zero steps,
        // which is not an error.
        RawAnswer a = post(port_, "/save", "{\"name\": \"n\", \"project_id\": \"p1\"}");
        fs::path file = plans() / "n.json";
        EXPECT_EQ(a.body, "{\"ok\": true, \"file\": " + Json(file.string()).dump() + ", \"steps\": 0, \"api_plan_id\": null}");
        EXPECT_TRUE(fs::exists(file));
        auto lines = log.lines();
        // One line for the local save and one for the failed upload: the file is already on disk
        // when the upload fails, and it stays there.
        ASSERT_EQ(lines.size(), 2u);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the line begins with the expected text.
        EXPECT_EQ(lines[1].rfind(c.warning_start, 0), 0u) << lines[1];
    }
    // Nobody listening: a connection failure is a warning too.
    env_.set("PROJECTS_API_URL", "http://127.0.0.1:" + std::to_string(free_port()));
    log.clear();
    EXPECT_EQ(smoke::parse_json(post(port_, "/save", "{\"name\": \"n\", \"project_id\": \"p1\"}").body)["api_plan_id"], nullptr);
    EXPECT_EQ(log.lines().back().rfind("WARNING Failed to save plan to API: ", 0), 0u);
}

// A project_id key that is present counts even when its value is empty; the environment is the
// fallback only when the key is missing, as in the save of "{}".
TEST_F(TrainingServerTest, AnEmptyProjectInTheSaveMeansNoUploadEvenWithTheVariableSet) {
    FakeHttpServer projects;
    env_.set("PROJECTS_API_URL", projects.base_url()).set("SMOKE_TEST_PROJECT_ID", "from-env");
    start();
    // Empty text, null, zero, false, an empty list and an empty object all mean that there is no
    // project.
    for (std::string project : {"\"\"", "null", "0", "false", "[]", "{}"}) {
        RawAnswer a = post(port_, "/save", "{\"name\": \"p\", \"project_id\": " + project + "}");
        EXPECT_EQ(a.status, 200) << project;
        EXPECT_EQ(smoke::parse_json(a.body)["api_plan_id"], nullptr);
        // The value is stored as it was sent and is not turned into an empty string.
        EXPECT_EQ(smoke::parse_json(read_file(plans() / "p.json"))["project_id"], smoke::parse_json(project));
    }
    EXPECT_TRUE(projects.requests().empty());
}

TEST_F(TrainingServerTest, RefusedSavesWriteAndUploadNothing) {
    FakeHttpServer projects;
    env_.set("PROJECTS_API_URL", projects.base_url());
    start();
    // A missing name or missing steps have defaults, but a value of the wrong type, null included,
    // is refused. The last body also names a project, to show that the refusal comes before the
    // upload.
    for (std::string body : {"{\"name\": null}", "{\"name\": 5}", "{\"name\": true}", "{\"name\": \"x\", \"steps\": null}",
                             "{\"name\": \"x\", \"steps\": 3}", "{\"name\": \"x\", \"steps\": false, \"project_id\": \"p\"}"}) {
        EXPECT_EQ(post(port_, "/save", body).raw, kServerError) << body;
    }
    EXPECT_TRUE(plan_dir_entries().empty());

    // A plans directory that cannot be written: the save fails before any upload.
    fs::remove(plans());
    write_file(plans(), "not a folder");
    EXPECT_EQ(post(port_, "/save", "{\"name\": \"x\", \"project_id\": \"p\"}").raw, kServerError);
    EXPECT_TRUE(projects.requests().empty());
}

TEST_F(TrainingServerTest, ScreenshotWithoutImageOrWithoutKey) {
    start();
    // Set after construction: the server decided at its start that it has no LLM client.
    env_.set("ANTHROPIC_API_KEY", "late-key");
    // A missing, an empty and a null image are treated alike. The image is checked before the key:
    // this server has no LLM client, and the answer is still 400 and not the 500 below.
    for (std::string body : {"{}", "{\"image_base64\": \"\"}", "{\"image_base64\": null, \"prompt\": \"q\"}"}) {
        EXPECT_EQ(post(port_, "/screenshot", body).raw,
                  json_answer_bytes("400 Bad Request", "{\"error\": \"No image provided\"}"))
            << body;
    }
    EXPECT_EQ(post(port_, "/screenshot", "{\"image_base64\": \"iVBORw0KGgo=\"}").raw,
              json_answer_bytes("500 Internal Server Error", "{\"error\": \"ANTHROPIC_API_KEY not set\"}"));
}

TEST_F(TrainingServerTest, ScreenshotQuestionGoesToTheLlmAndTheAnswerIsTrimmed) {
    FakeHttpServer llm;
    llm.route("POST", "/v1/messages",
              json_reply("{\"id\": \"m\", \"type\": \"message\", \"content\": [{\"type\": \"text\", \"text\": \"  42\\n\"}]}"));
    env_.set("ANTHROPIC_API_KEY", "sk-test").set("ANTHROPIC_BASE_URL", llm.base_url());
    LogCapture log("smoke-test.trainer");
    start();
    struct Case {
        std::string body;
        std::string system;
        std::string question;
    };
    // The first case gives both prompt and context; the others fall back to the default question.
    // An empty context must add no "Page context" line, just like a missing one.
    for (const Case& c : std::vector<Case>{
             {"{\"image_base64\": \"iVBORw0KGgo=\", \"prompt\": \"What is the total?\", \"context\": \"Checkout page\"}",
              kSystemPrompt + "\n\nPage context: Checkout page", "What is the total?"},
             {"{\"image_base64\": \"iVBORw0KGgo=\"}", kSystemPrompt,
              "Analyze this screenshot and provide the answer to fill in."},
             {"{\"image_base64\": \"iVBORw0KGgo=\", \"context\": \"\"}", kSystemPrompt,
              "Analyze this screenshot and provide the answer to fill in."},
         }) {
        llm.clear_requests();
        log.clear();
        EXPECT_EQ(post(port_, "/screenshot", c.body).raw, json_answer_bytes("200 OK", "{\"answer\": \"42\"}"));
        auto got = llm.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].header("x-api-key"), "sk-test");
        EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
        // Filled in the order the server writes its keys, because the body is compared as text
        // below and a different order would fail.
        Json expected = Json::object();
        expected["model"] = "claude-sonnet-4-20250514";
        expected["max_tokens"] = 1024;
        expected["system"] = c.system;
        expected["messages"] = smoke::parse_json(
            "[{\"role\": \"user\", \"content\": [{\"type\": \"image\", \"source\": {\"type\": \"base64\", \"media_type\": "
            "\"image/png\", \"data\": \"iVBORw0KGgo=\"}}, {\"type\": \"text\", \"text\": " +
            Json(c.question).dump() + "}]}]");
        EXPECT_EQ(got[0].body, expected.dump());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO LLM answer: 42"});
    }
}

TEST_F(TrainingServerTest, FailedLlmQuestionIsLoggedAndAnswered500) {
    FakeHttpServer llm;
    env_.set("ANTHROPIC_API_KEY", "sk-test").set("ANTHROPIC_BASE_URL", llm.base_url());
    LogCapture log("smoke-test.trainer");
    start();
    struct Case {
        Reply reply;
        std::string error;
    };
    // The first reply is a refusal by the API, from which status, error type and message are put
    // into one line. The second arrives without an error but has nothing to take an answer from.
    for (const Case& c : std::vector<Case>{
             {json_reply("{\"type\": \"error\", \"error\": {\"type\": \"invalid_request_error\", \"message\": \"bad image\"}}", 400),
              "Error code: 400 - invalid_request_error: bad image"},
             {json_reply("{\"content\": []}"), "LLM reply has no content"},
         }) {
        llm.route("POST", "/v1/messages", c.reply);
        log.clear();
        // The client gets 500 even where the API said 400, and the same error text goes into both
        // the answer and the log.
        EXPECT_EQ(post(port_, "/screenshot", "{\"image_base64\": \"AAAA\"}").raw,
                  json_answer_bytes("500 Internal Server Error", smoke::to_line_text(Json{{"error", c.error}})));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR LLM screenshot analysis failed: " + c.error});
    }
}

// Holds back the LLM reply while other requests are made. The server runs on one thread, so they
// could not be answered if the question blocked it.
TEST_F(TrainingServerTest, OtherRequestsAreServedWhileTheLlmThinks) {
    FakeHttpServer llm;
    std::promise<void> release;
    // Shared because the handler keeps its own copy; a plain std::future cannot be copied into the
    // lambda.
    std::shared_future<void> released = release.get_future().share();
    llm.route("POST", "/v1/messages", [released](const RecordedRequest&) {
        released.wait();
        return json_reply("{\"content\": [{\"type\": \"text\", \"text\": \"ok\"}]}");
    });
    env_.set("ANTHROPIC_API_KEY", "sk-test").set("ANTHROPIC_BASE_URL", llm.base_url());
    start();
    // Sent from another thread, since post() waits for the answer and that cannot arrive before
    // the release below.
    auto question = std::async(std::launch::async, [this] { return post(port_, "/screenshot", "{\"image_base64\": \"AAAA\"}"); });
    // Lets the fake answer on every way out of this test, so nothing waits for ever.
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void now() {
            // Setting a promise twice throws, so the flag lets the explicit call and the
            // destructor both go through here.
            if (!done) p.set_value();
            done = true;
        }
        ~Release() { now(); }
    } guard{release};
    // Makes sure the question has reached the fake before the others are sent; otherwise they
    // might be served before the LLM call began and prove nothing.
    ASSERT_TRUE(llm.wait_for_requests(1, 20s));
    EXPECT_EQ(post(port_, "/record", "{\"action\": \"note\"}").status, 200);
    EXPECT_EQ(steps_recorded(), 1);
    guard.now();
    EXPECT_EQ(question.get().body, "{\"answer\": \"ok\"}");
}

TEST_F(TrainingServerTest, PlanListFollowsTheSkipRulesAndStatusTheDirectoryOrder) {
    // The names differ in case and some files are broken on purpose. In /plans a missing name
    // falls back to the file name, missing steps count as 0 and a missing created_at becomes empty
    // text; steps that are null drop the plan.
    write_file(plans() / "b.json", "{\"name\": \"Bee\", \"steps\": [1, 2], \"created_at\": \"2026-01-02T03:04:05\"}");
    write_file(plans() / "B.json", "{\"name\": \"Big\", \"steps\": []}");
    write_file(plans() / "a.json", "{\"steps\": [{}], \"created_at\": \"2026-02-03T04:05:06.000001\"}");
    write_file(plans() / "bad.json", "not json");
    write_file(plans() / "arr.json", "[1, 2]");
    write_file(plans() / "nullsteps.json", "{\"name\": \"n\", \"steps\": null}");
    write_file(plans() / "nosteps.json", "{\"name\": \"\u00e9t\u00e9\"}");
    write_file(plans() / "A.JSON", "{}");
    write_file(plans() / "notes.txt", "{}");
    fs::create_directory(plans() / "sub");
    write_file(plans() / "sub" / "inner.json", "{}");
    start();

    // Ordered by the bytes of the file name, not by the plan's name: B.json, a.json, b.json,
    // nosteps.json. Upper case sorts before lower case, so "Big" comes before "a", and "a" before
    // "Bee".
    EXPECT_EQ(get(port_, "/plans").raw,
              json_answer_bytes("200 OK",
                                "[{\"name\": \"Big\", \"steps\": 0, \"created_at\": \"\"}, "
                                "{\"name\": \"a\", \"steps\": 1, \"created_at\": \"2026-02-03T04:05:06.000001\"}, "
                                "{\"name\": \"Bee\", \"steps\": 2, \"created_at\": \"2026-01-02T03:04:05\"}, "
                                "{\"name\": \"\\u00e9t\\u00e9\", \"steps\": 0, \"created_at\": \"\"}]"));

    Json expected_names = Json::array();
    // /status goes by file names alone, so broken plans are listed too. The order is whatever the
    // directory yields, so it is taken from the same iteration here and not written out.
    for (auto& e : fs::directory_iterator(plans())) {
        std::string f = e.path().filename().string();
        if (f.size() > 5 && f.ends_with(".json") && !e.is_directory()) expected_names.push_back(f.substr(0, f.size() - 5));
    }
    // Seven names end in lower-case ".json": b, B, a, bad, arr, nullsteps and nosteps. The count
    // also fails clearly on a file system that treats b.json and B.json as one file.
    ASSERT_EQ(expected_names.size(), 7u);
    Json status = Json::object();
    status["status"] = "training";
    status["steps_recorded"] = 0;
    status["saved_plans"] = expected_names;
    EXPECT_EQ(get(port_, "/status").body, smoke::to_line_text(status));

    // The server is still running, so the empty list shows that the folder is read again for the
    // request and not remembered from the start.
    fs::remove_all(plans());
    fs::create_directory(plans());
    EXPECT_EQ(get(port_, "/plans").body, "[]");
}

TEST_F(TrainingServerTest, UnknownPathsAndMethodsGetPlainAnswersWithoutCors) {
    start();
    EXPECT_EQ(get(port_, "/nowhere").raw,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n\r\n404: Not Found");
    // A known path with the wrong method gets 405 instead of 404, and the Allow line names the
    // method that the path does take.
    EXPECT_EQ(get(port_, "/record").raw,
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: POST\r\n"
              "Content-Length: 23\r\n\r\n405: Method Not Allowed");
    EXPECT_EQ(post(port_, "/status", "{}").raw,
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: GET\r\n"
              "Content-Length: 23\r\n\r\n405: Method Not Allowed");
}

TEST_F(TrainingServerTest, WebPagesAndForeignHostsAreRefused) {
    const std::string recorder = "chrome-extension://" + std::string(smoke::RECORDER_EXTENSION_ID);
    const std::string named = "chrome-extension://" + std::string(32, 'b');
    // The id of 32 b's is allowed through the settings, beside the built-in recorder id.
    start({}, {std::string(32, 'b')});
    const std::string port = std::to_string(port_);
    const std::string step = "{\"action\": \"note\"}";
    // Writes the request by hand so that each case can choose its own Host and Origin. An empty
    // host leaves the header out.
    auto with = [&](std::vector<std::pair<std::string, std::string>> headers, const std::string& host) {
        std::string r = "POST /record HTTP/1.1\r\n";
        if (!host.empty()) r += "Host: " + host + "\r\n";
        for (auto& [k, v] : headers) r += k + ": " + v + "\r\n";
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(step.size()) + "\r\n\r\n" + step;
        return http_exchange(port_, r);
    };
    struct Case {
        std::string origin;  // empty: none sent
        std::string host;
        int status;
    };
    int served = 0;
    // Origin and Host must both pass. The server's own address is refused as an origin, a known id
    // with text behind it does not match, and a known origin does not help a foreign Host. The
    // Host needs the right port but ignores case; a request without Origin is served.
    for (const Case& c : std::vector<Case>{
             {"https://evil.example", "127.0.0.1:" + port, 403},
             {"null", "127.0.0.1:" + port, 403},
             {"http://127.0.0.1:" + port, "127.0.0.1:" + port, 403},
             {recorder, "127.0.0.1:" + port, 200},
             {named, "127.0.0.1:" + port, 200},
             {"chrome-extension://" + std::string(32, 'c'), "127.0.0.1:" + port, 403},
             {"chrome-extension://abcdefghijklmnop", "127.0.0.1:" + port, 403},
             {"chrome-extension://", "127.0.0.1:" + port, 403},
             {recorder + ".evil.example", "127.0.0.1:" + port, 403},
             {"", "localhost:" + port, 200},
             {"", "LOCALHOST:" + port, 200},
             {"", "evil.example:" + port, 403},
             {recorder, "rebound.example:" + port, 403},
             {"", "127.0.0.1:1", 403},
             {"", "127.0.0.1", 403},
         }) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
        RawAnswer a = with(headers, c.host);
        EXPECT_EQ(a.status, c.status) << c.origin << " " << c.host;
        if (c.status == 403) {
            EXPECT_FALSE(a.has_header("Access-Control-Allow-Origin"));
            EXPECT_NE(a.head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << a.head;
        }
        if (a.status == 200) ++served;
    }
    // Four cases are served, so four steps must be there; a refused request that had been recorded
    // all the same would show up here.
    EXPECT_EQ(steps_recorded(), served);
    // A request without Host at all (HTTP/1.0), and a preflight to a foreign Host.
    EXPECT_EQ(http_exchange(port_, "GET /status HTTP/1.0\r\n\r\n").status, 403);
    EXPECT_EQ(http_exchange(port_, "OPTIONS /save HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n").status, 403);
}

TEST_F(TrainingServerTest, OversizedBodyIsRefusedAndAFullHdScreenshotFits) {
    start();
    // Refused from the announced length alone.
    Connection big(port_);
    // Announces 16777217 bytes, one more than 16 MiB, but sends just the beginning. An answer can
    // therefore come only if the server does not wait for the rest.
    ASSERT_TRUE(big.send_all("POST /record HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(16 * 1024 * 1024 + 1) +
                             "\r\n\r\n{\"action\": \"note\", \"x\": \""));
    RawAnswer a = big.read_answer();
    // The status line and the body word the same refusal differently, and both are compared. The
    // 29 is the length of the body text.
    EXPECT_EQ(a.raw,
              "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 29\r\n"
              "Connection: close\r\n\r\n413: Request Entity Too Large");
    // The announced body was not read, so the connection cannot carry another request and has to
    // be closed.
    EXPECT_TRUE(big.closed_by_server());
    EXPECT_EQ(steps_recorded(), 0);

    // The worst case of a 1920x1080 RGBA PNG in Base64 is read whole (and then refused for the key).
    std::string image((1920 * 1080 * 4 + 2) / 3 * 4 + 4096, 'A');
    RawAnswer shot = post(port_, "/screenshot", "{\"image_base64\": \"" + image + "\"}");
    EXPECT_EQ(shot.body, "{\"error\": \"ANTHROPIC_API_KEY not set\"}");
}

// The recording is bounded by the bytes of its steps as they arrived; a refusal keeps nothing, and
// only a save that takes the recording makes room again.
TEST_F(TrainingServerTest, RecordedStepsAreBoundedInTotal) {
    TrainingServerLimits limits;
    limits.steps_limit = 100;
    LogCapture log("smoke-test.trainer");
    start(limits);
    // The two step sizes are chosen so that one 64 and two 18s make exactly 100; the assertions
    // below guard that sum against edits of the texts.
    const std::string step_18 = "{\"action\": \"note\"}";
    const std::string step_64 = "{\"action\": \"note\", \"description\": \"" + std::string(27, 'x') + "\"}";
    const std::string refusal = json_answer_bytes(
        "413 Payload Too Large",
        "{\"error\": \"The recorded steps would pass 100 bytes; save the recording (a save without steps takes it) "
        "or restart training\"}");
    ASSERT_EQ(step_18.size(), 18u);
    ASSERT_EQ(step_64.size(), 64u);
    struct Case {
        std::string path;
        std::string body;
        std::string answer;    // empty: status 200, not compared
        long long recorded;  // after the request
    };
    // The sum runs 64, 82, then 146 is refused, then 100 is just allowed. After that even "{}"
    // would make 102. Text that is not JSON gets the same 413 and not a 500, so the size is
    // checked before parsing. The save with its own steps frees nothing, while the one without
    // steps empties the recording.
    for (const Case& c : std::vector<Case>{
             {"/record", step_64, json_answer_bytes("200 OK", "{\"ok\": true, \"count\": 1}"), 1},
             {"/record", step_18, json_answer_bytes("200 OK", "{\"ok\": true, \"count\": 2}"), 2},
             {"/record", step_64, refusal, 2},
             {"/record", step_18, json_answer_bytes("200 OK", "{\"ok\": true, \"count\": 3}"), 3},  // exactly 100
             {"/record", "{}", refusal, 3},
             {"/record", "not even JSON", refusal, 3},
             {"/save", "{\"name\": \"own\", \"steps\": []}", "", 3},
             {"/record", "{}", refusal, 3},
             {"/save", "{\"name\": \"recorded\"}", "", 0},
             {"/record", step_64, json_answer_bytes("200 OK", "{\"ok\": true, \"count\": 1}"), 1},
         }) {
        RawAnswer a = post(port_, c.path, c.body);
        if (c.answer.empty()) EXPECT_EQ(a.status, 200) << c.path << " " << c.body;
        else EXPECT_EQ(a.raw, c.answer) << c.path << " " << c.body;
        EXPECT_EQ(steps_recorded(), c.recorded) << c.path << " " << c.body;
    }
    Json saved = smoke::parse_json(read_file(plans() / "recorded.json"));
    // The refused step of 64 bytes, sent between the two short ones, must not appear in the plan.
    EXPECT_EQ(saved["steps"], smoke::parse_json("[" + step_64 + ", " + step_18 + ", " + step_18 + "]"));
    auto lines = log.lines();
    // Four of the requests in the table are refused, and each leaves one warning.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARNING Step refused: The recorded steps would pass 100 bytes; save the recording (a save "
                         "without steps takes it) or restart training"),
              4);
}

TEST(RecorderExtension, IdIsTheOneChromeDerivesFromTheManifestKey) {
    // Chrome: SHA-256 of the public key's DER bytes, the first 32 hex digits written with a to p.
    Json manifest = smoke::parse_json(read_file(RECORDER_MANIFEST));
    std::string key = manifest["key"].get<std::string>();
    // Base64 turns four characters into three bytes, so a buffer as long as the text is large
    // enough.
    std::vector<unsigned char> der(key.size());
    int length = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    // A decoding error gives -1 and an empty key gives 0. Stopping here also keeps the step back
    // of two characters below inside the text.
    ASSERT_GT(length, 0);
    // EVP_DecodeBlock counts the padding's zero bytes too.
    length -= static_cast<int>(std::count(key.end() - 2, key.end(), '='));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    ASSERT_EQ(EVP_Digest(der.data(), static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr), 1);
    std::string id;
    // Sixteen bytes give two letters each, the 32 of an id. The high half comes first: a byte 0x3f
    // becomes "dp".
    for (unsigned int i = 0; i < 16; ++i) {
        id += static_cast<char>('a' + (digest[i] >> 4));
        id += static_cast<char>('a' + (digest[i] & 0x0f));
    }
    EXPECT_EQ(id, smoke::RECORDER_EXTENSION_ID);
}

TEST(RecorderExtension, OtherIdsAreReadFromACommaSeparatedList) {
    const std::string a(32, 'a'), p(32, 'p');
    struct Case {
        std::string list;
        std::optional<std::vector<std::string>> ids;  // nullopt: refused
    };
    // Blanks and tabs around an entry are dropped and empty entries skipped. An id has exactly 32
    // letters from a to p, so 33 or 31 characters, capitals, an inner blank or a scheme in front
    // refuse the whole list.
    for (const Case& c : std::vector<Case>{
             {"", std::vector<std::string>{}},
             {" , ,", std::vector<std::string>{}},
             {a, std::vector<std::string>{a}},
             {" " + a + " ,\t" + p + ",", std::vector<std::string>{a, p}},
             {a + "q", std::nullopt},
             {a.substr(1), std::nullopt},
             {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", std::nullopt},
             {a + " " + p, std::nullopt},
             {"chrome-extension://" + a, std::nullopt},
         }) {
        if (c.ids) EXPECT_EQ(smoke::parse_extension_ids(c.list), *c.ids) << c.list;
        else EXPECT_THROW(smoke::parse_extension_ids(c.list), smoke::Error) << c.list;
    }
}

// A chunked request announces no total length, so unlike the oversized body above, the limit has
// to be noticed while the chunks are read.
TEST_F(TrainingServerTest, ChunkedBodyOverTheLimitIsRefused) {
    TrainingServerLimits limits;
    limits.body_limit = 64;
    start(limits);
    std::string chunk(100, 'x');
    Connection c(port_);
    // The chunk size is hexadecimal: 64 there means 100 bytes, the length of chunk, and that is
    // over the limit of 64 bytes set above.
    ASSERT_TRUE(c.send_all("POST /record HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + chunk + "\r\n0\r\n\r\n"));
    EXPECT_EQ(c.read_answer().status, 413);
    EXPECT_EQ(steps_recorded(), 0);
}

TEST_F(TrainingServerTest, AStalledRequestIsCutOff) {
    TrainingServerLimits limits;
    limits.read_limit = std::chrono::milliseconds(200);
    start(limits);
    Connection slow(port_);
    // The blank line that ends the headers is never sent, so the server is still waiting for the
    // request when the 200 milliseconds run out.
    ASSERT_TRUE(slow.send_all("POST /record HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n"));
    EXPECT_TRUE(slow.closed_by_server());
}

TEST_F(TrainingServerTest, ConnectionsBeyondTheLimitAreClosed) {
    TrainingServerLimits limits;
    limits.max_connections = 2;
    start(limits);
    // Held by pointer so that this connection can be closed in the middle of the test while the
    // second stays open.
    auto first = std::make_unique<Connection>(port_);
    Connection second(port_);
    // Both answered on kept-alive connections, so both count.
    for (Connection* c : {first.get(), &second}) {
        ASSERT_TRUE(c->send_all(request_text("GET", "/status", port_)));
        ASSERT_EQ(c->read_answer().status, 200);
    }
    Connection third(port_);
    EXPECT_TRUE(third.closed_by_server());

    first.reset();
    // The freed place is taken up once the server has seen the close (the limit a hang guard only).
    bool served = false;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The server learns of the close on its own thread, so the first tries may still be turned
    // away. Trying again avoids a fixed wait that could be too short.
    while (!served && std::chrono::steady_clock::now() < guard) {
        served = get(port_, "/status").status == 200;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
}

TEST(TrainingServerPort, PortInUseFailsAtOnceWithTheBindError) {
    PortHolder taken;
    ASSERT_TRUE(taken.ok());
    boost::asio::io_context io;
    TempDir dir;
    LogCapture log("smoke-test.trainer");
    // Building the server on a port in use must not throw; the bind happens later, in run() or
    // listen(). That is why this line stands outside the try block.
    TrainingServer server(io, taken.port(), dir.path());
    // Written out instead of using EXPECT_THROW because both the error code and the full message
    // are checked.
    try {
        server.run();
        ADD_FAILURE() << "run() served on a port in use";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        EXPECT_EQ(std::string(e.what()), "error while attempting to bind on address 127.0.0.1:" +
                                             std::to_string(taken.port()) + ": Address already in use");
    }
    // The starting line is logged before the bind is tried, so it appears even though the start
    // fails.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Training server starting on http://localhost:" +
                                                    std::to_string(taken.port())});
    // Calling listen() directly reports the same kind of error, and does so again after the failed
    // run().
    EXPECT_THROW(server.listen(), std::system_error);
}
