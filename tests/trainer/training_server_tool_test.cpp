// The `training-server` program on a port the system chooses: what it keeps of recorded steps and
// gives back, who may call it, and the plan files it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/child_process.hpp"
#include "testing/process_probe.hpp"
#include "tests/trainer/training_test_support.hpp"
#include "trainer/training_server.hpp"

using namespace trainer_test;
using smoke::testing::ChildOptions;
using smoke::testing::ChildOutput;
using smoke::testing::ChildProcess;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Under AddressSanitizer freed memory waits in quarantine and never goes back to the system: the
// program's memory figures say nothing there, so only the answers are checked. (The sanitizer pass
// instruments the product, not the tests, so the build says so.)
#ifdef SMOKE_SANITIZED_PRODUCT
constexpr bool kMemoryFiguresHold = false;
#else
constexpr bool kMemoryFiguresHold = true;
#endif
const std::string kRecorderOrigin = "chrome-extension://" + std::string(smoke::RECORDER_EXTENSION_ID);

// The program with nothing of this machine's settings but what the test gives it.
class Tool {
public:
    Tool(const fs::path& plans, std::map<std::string, std::string> env = {}) {
        ChildOptions options;
        options.argv = {TRAINING_SERVER_BINARY, "--port", "0", "--plans-dir", plans.string()};
        options.clear_env = true;
        env["PATH"] = "/usr/bin:/bin";
        options.env = std::move(env);
        options.err = ChildOutput::to_file(plans.parent_path() / "stderr.txt");
        process_ = std::make_unique<ChildProcess>(std::move(options));
        if (process_->wait_for_output("\n", std::chrono::seconds(20))) {
            std::string line = process_->out();
            if (line.rfind("port ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
        }
    }
    std::uint16_t port() const { return port_; }
    ChildProcess& process() { return *process_; }
    // Resident memory in KiB, as /proc/PID/status tells it.
    long rss_kib() const { return smoke::testing::status_kib(process_->pid(), "VmRSS"); }

    RawAnswer call(const std::string& method, const std::string& path, const std::optional<std::string>& body,
                   const std::string& origin = kRecorderOrigin, std::chrono::milliseconds limit = 20s) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!origin.empty()) headers.emplace_back("Origin", origin);
        return http_exchange(port_, request_text(method, path, port_, body, headers), limit);
    }
    long long steps_recorded() { return smoke::parse_json(call("GET", "/status", std::nullopt).body)["steps_recorded"]; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// A step of exactly `size` bytes holding a list of zeros: eight times its size once parsed.
std::string zeros_step(std::size_t size) {
    std::string head = "{\"action\": \"note\", \"values\": [";
    const std::string tail = "]}";
    if ((size - head.size() - tail.size()) % 2 == 0) head += " ";
    std::size_t numbers = (size - head.size() - tail.size() + 1) / 2;
    std::string body = head;
    body.reserve(size);
    for (std::size_t i = 0; i < numbers; ++i) body += i ? ",0" : "0";
    return body + tail;
}

// A step of exactly `size` bytes holding a long description.
std::string text_step(std::size_t size) {
    const std::string head = "{\"action\": \"note\", \"description\": \"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

}  // namespace

TEST(TrainingServerTool, StepsPastTheirLimitAreRefusedAndASaveGivesTheirMemoryBack) {
    struct Recording {
        const char* label;
        std::vector<std::string> offered;  // in this order
        std::size_t kept;                  // the first ones; the rest are refused
    };
    // 40 MiB offered, the first step a list of zeros: the steps up to 32 MiB in total are kept.
    Recording large{"large steps", {zeros_step(8 * kMiB)}, 7};
    for (int i = 0; i < 8; ++i) large.offered.push_back(text_step(4 * kMiB));
    // Many small pieces freed together, as a long recording leaves them.
    Recording many{"many small steps", {}, 20000};
    for (int i = 0; i < 20000; ++i)
        many.offered.push_back("{\"action\": \"click\", \"selector\": \"#b" + std::to_string(i) +
                               "\", \"description\": \"Click the button number " + std::to_string(i) + "\"}");
    const std::string refusal =
        "{\"error\": \"The recorded steps would pass 32 MiB; save the recording (a save without steps takes it) or "
        "restart training\"}";

    for (const Recording& r : {large, many}) {
        SCOPED_TRACE(r.label);
        TempDir dir;
        fs::path plans = dir.path() / "plans";
        Tool tool(plans);
        ASSERT_NE(tool.port(), 0) << read_file(dir.path() / "stderr.txt");
        // Each route once, so what stays with the process for good is in the starting figure.
        ASSERT_EQ(tool.call("POST", "/record", text_step(1000)).status, 200);
        ASSERT_EQ(tool.call("POST", "/save", "{\"name\": \"warm-up\"}").status, 200);
        ASSERT_EQ(tool.steps_recorded(), 0);
        const long start_kib = tool.rss_kib();
        ASSERT_GT(start_kib, 0);

        Connection extension(tool.port());
        std::size_t kept_bytes = 0;
        for (std::size_t i = 0; i < r.offered.size(); ++i) {
            ASSERT_TRUE(extension.send_all(
                request_text("POST", "/record", tool.port(), r.offered[i], {{"Origin", kRecorderOrigin}})));
            // Taking in a step of megabytes is quick, but not under the sanitizers in an unoptimized build.
            RawAnswer a = extension.read_answer(120s);
            if (i < r.kept) {
                ASSERT_EQ(a.body, "{\"ok\": true, \"count\": " + std::to_string(i + 1) + "}") << "step " << i + 1;
                kept_bytes += r.offered[i].size();
            } else {
                ASSERT_EQ(a.status, 413) << "step " << i + 1;
                EXPECT_EQ(a.body, refusal);
                EXPECT_NE(a.head.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
                EXPECT_TRUE(a.has_header("Access-Control-Allow-Origin")) << a.head;
            }
        }
        EXPECT_EQ(tool.steps_recorded(), static_cast<long long>(r.kept));
        // What is kept costs about what arrived: the list of zeros is not held parsed.
        if (kMemoryFiguresHold)
            EXPECT_LE(tool.rss_kib() - start_kib, static_cast<long>(kept_bytes / 1024 + 10 * 1000));

        // Writing 32 MiB of steps takes seconds on a busy machine, many more under the sanitizers.
        RawAnswer saved = tool.call("POST", "/save", "{\"name\": \"recorded\"}", kRecorderOrigin, 180s);
        ASSERT_EQ(saved.status, 200) << saved.raw.substr(0, 300);
        EXPECT_EQ(smoke::parse_json(saved.body)["steps"], r.kept);
        EXPECT_EQ(tool.steps_recorded(), 0);
        if (kMemoryFiguresHold)
            EXPECT_LE(tool.rss_kib() - start_kib, static_cast<long>(10 * 1000)) << "started at " << start_kib << " KiB";

        smoke::Json plan = smoke::parse_json(read_file(plans / "recorded.json"));
        ASSERT_EQ(plan["steps"].size(), r.kept);
        EXPECT_EQ(plan["steps"][0], smoke::parse_json(r.offered[0]));
        EXPECT_EQ(plan["steps"][r.kept - 1], smoke::parse_json(r.offered[r.kept - 1]));
        // Recording goes on after the save.
        EXPECT_EQ(tool.call("POST", "/record", r.offered.back()).body, "{\"ok\": true, \"count\": 1}");
    }
}

TEST(TrainingServerTool, OnlyTheRecorderAndTheExtensionsNamedInTheSettingMayCall) {
    const std::string other_a(32, 'a');
    const std::string other_b = "bcdefghijklmnopabcdefghijklmnopa";
    struct Case {
        std::optional<std::string> setting;
        std::string origin;  // empty: none sent
        int status;
    };
    const std::vector<Case> cases{
        {std::nullopt, kRecorderOrigin, 200},
        {std::nullopt, "", 200},
        {std::nullopt, "chrome-extension://" + other_a, 403},
        {std::nullopt, "chrome-extension://", 403},
        {std::nullopt, "chrome-extension://" + std::string(smoke::RECORDER_EXTENSION_ID).substr(0, 31), 403},
        {std::nullopt, kRecorderOrigin + "a", 403},
        {std::nullopt, kRecorderOrigin + "/", 403},
        {std::nullopt, "moz-extension://" + std::string(smoke::RECORDER_EXTENSION_ID), 403},
        {std::nullopt, "https://shop.example", 403},
        {" " + other_a + ", ," + other_b + " ", kRecorderOrigin, 200},
        {" " + other_a + ", ," + other_b + " ", "chrome-extension://" + other_a, 200},
        {" " + other_a + ", ," + other_b + " ", "chrome-extension://" + other_b, 200},
        {" " + other_a + ", ," + other_b + " ", "chrome-extension://" + std::string(32, 'c'), 403},
        {" " + other_a + ", ," + other_b + " ", "chrome-extension://", 403},
        {"", "chrome-extension://" + other_a, 403},
    };
    // One program for each value of the setting.
    struct Running {
        TempDir dir;
        std::unique_ptr<Tool> tool;
    };
    std::map<std::optional<std::string>, Running> running;
    for (const Case& c : cases) {
        Running& r = running[c.setting];
        if (!r.tool) {
            std::map<std::string, std::string> env;
            if (c.setting) env["SMOKE_TRAINING_EXTENSION_IDS"] = *c.setting;
            r.tool = std::make_unique<Tool>(r.dir.path() / "plans", env);
            ASSERT_NE(r.tool->port(), 0) << read_file(r.dir.path() / "stderr.txt");
        }
        Tool* tool = r.tool.get();
        long long before = tool->steps_recorded();
        RawAnswer a = tool->call("POST", "/record", "{\"action\": \"note\"}", c.origin);
        EXPECT_EQ(a.status, c.status) << c.setting.value_or("(unset)") << " / " << c.origin;
        EXPECT_EQ(tool->steps_recorded(), before + (c.status == 200 ? 1 : 0)) << c.origin;
        if (c.status == 403) EXPECT_FALSE(a.has_header("Access-Control-Allow-Origin")) << c.origin;
    }
}

TEST(TrainingServerTool, ASettingThatIsNotAListOfIdsStopsTheProgram) {
    for (std::string setting : {std::string("recorder"), std::string(32, 'a') + ",ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP",
                                std::string(33, 'a'), "chrome-extension://" + std::string(32, 'a')}) {
        TempDir dir;
        ChildOptions options;
        options.argv = {TRAINING_SERVER_BINARY, "--port", "0", "--plans-dir", (dir.path() / "plans").string()};
        options.clear_env = true;
        options.env = {{"PATH", "/usr/bin:/bin"}, {"SMOKE_TRAINING_EXTENSION_IDS", setting}};
        ChildProcess tool(std::move(options));
        EXPECT_EQ(tool.wait(std::chrono::seconds(20)), 2) << setting;
        EXPECT_EQ(tool.out(), "") << setting;
        EXPECT_NE(tool.err().find("training-server: SMOKE_TRAINING_EXTENSION_IDS: not an extension id"),
                  std::string::npos)
            << tool.err();
    }
}

TEST(TrainingServerTool, SavedPlansAreReadableByTheirOwnerOnly) {
    TempDir dir;
    fs::path plans = dir.path() / "plans";
    Tool tool(plans);
    ASSERT_NE(tool.port(), 0) << read_file(dir.path() / "stderr.txt");
    ASSERT_EQ(tool.call("POST", "/record", "{\"action\": \"type\", \"value\": \"secret\"}").status, 200);
    struct Case {
        std::string body;
        std::string file;
    };
    for (const Case& c : std::vector<Case>{{"{\"name\": \"recorded\"}", "recorded.json"},
                                           {"{\"name\": \"own\", \"steps\": [{\"action\": \"type\", \"value\": \"pw\"}]}",
                                            "own.json"},
                                           {"{\"name\": \"own\", \"steps\": []}", "own.json"}}) {
        ASSERT_EQ(tool.call("POST", "/save", c.body).status, 200) << c.body;
        struct stat st {};
        ASSERT_EQ(::stat((plans / c.file).c_str(), &st), 0) << c.file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.body;
    }
}

// A body that cannot be read is refused with the position and the kind of fault: what was typed
// (here a password cut in half by an emoji, as JSON.stringify leaves it) never reaches the log or the
// answer.
TEST(TrainingServerTool, AnUnreadableBodyIsNeverQuoted) {
    TempDir dir;
    fs::path plans = dir.path() / "plans";
    Tool tool(plans);
    ASSERT_NE(tool.port(), 0) << read_file(dir.path() / "stderr.txt");
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"/record", R"({"action": "type", "selector": "#pw", "value": "SuperSecretPW123\ud83d"})"},
        {"/record", "{\"action\": \"type\", \"value\": \"SuperSecretPW123\xff\"}"},
        {"/save", R"({"name": "login", "steps": [{"action": "type", "value": "SuperSecretPW123)"},
        {"/screenshot", R"({"image_base64": "SuperSecretPW123", "prompt": "x")"},
    };
    for (const auto& [path, body] : calls) {
        RawAnswer answer = tool.call("POST", path, body);
        EXPECT_GE(answer.status, 400) << path;
        EXPECT_EQ(answer.raw.find("SuperSecret"), std::string::npos) << answer.raw;
    }
    EXPECT_EQ(tool.steps_recorded(), 0);
    tool.process().signal(SIGTERM);
    EXPECT_EQ(tool.process().wait(std::chrono::seconds(20)), 0);
    const std::string log = read_file(dir.path() / "stderr.txt");
    EXPECT_NE(log.find("line 1, column "), std::string::npos) << log;
    EXPECT_EQ(log.find("SuperSecret"), std::string::npos) << log;
}
