// The smoke-run command as a separate process: its exit statuses, its JSON on standard output, its
// log lines on standard error, and what an interruption leaves behind.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/process_probe.hpp"
#include "testing/temp_dir.hpp"
#include "tests/frame_pages/frame_site.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A PNG read the way an image viewer reads it: the signature, every chunk's CRC, the header, and
// image data that inflates to exactly one filtered row per line. Returns what is wrong, or nothing.
struct PngSize {
    // Both stay 0 until png_problem has read the header, so a picture that fails before that
    // leaves no size behind.
    std::uint32_t width = 0, height = 0;
};
// Works in two passes: the chunk walk checks the structure and gathers the compressed data, then
// the inflated size is held against what the header promises. The first problem found is returned
// as text, so a test comparing with nullopt prints the reason. Rely on size only when nothing is
// returned.
std::optional<std::string> png_problem(const std::string& bytes, PngSize& size) {
    // PNG numbers are big-endian. Each byte goes through uint8_t first because char may be signed:
    // 0x89 would otherwise widen to 0xFFFFFF89 and spoil the higher bytes. The caller must make
    // sure that four bytes exist at the position.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    // An empty or short string also ends here, which covers a picture file that read_file could
    // not open.
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "no PNG signature";
    std::string idat;
    int channels = 0, depth = 0;
    bool ended = false;
    // Starts behind the 8 signature bytes and stops at IEND. A file without IEND runs out of bytes
    // and is reported as truncated, so the loop always ends.
    for (std::size_t at = 8; !ended;) {
        // The smallest chunk takes 12 bytes: 4 for the length, 4 for the type and 4 for the CRC.
        // Checking this first lets be32 read the length within bounds.
        if (at + 12 > bytes.size()) return "truncated chunk";
        const std::uint32_t length = be32(at);
        // The length comes from the file, so it is checked before the data is copied or the CRC
        // behind it is read.
        if (at + 12 + length > bytes.size()) return "truncated chunk data";
        const std::string type = bytes.substr(at + 4, 4);
        const std::string data = bytes.substr(at + 8, length);
        // The CRC covers the type and the data but not the length field, hence the start at offset
        // 4 and the 4 extra bytes.
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), 4 + length);
        if (crc != be32(at + 8 + length)) return "bad CRC in " + type;
        // With the header first, width, height, depth and channels are set before the row size is
        // worked out from them.
        if (at == 8 && type != "IHDR") return "first chunk is " + type;
        if (type == "IHDR") {
            size.width = be32(at + 8);
            size.height = be32(at + 12);
            depth = std::uint8_t(data[8]);
            const int colour = std::uint8_t(data[9]);
            // Samples per pixel by colour type: grey 1, RGB 3, palette index 1, grey with alpha 2,
            // RGBA 4. Zero marks a type that PNG does not define.
            channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 3 ? 1 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
            // An interlaced image is stored in several passes, so the one-row-per-line arithmetic
            // below would not hold for it.
            if (channels == 0 || data[12] != 0) return "unexpected colour type or interlacing";
        } else if (type == "IDAT") {
            // One zlib stream runs through all the IDAT chunks. A single chunk need not inflate by
            // itself, so they are joined before anything is unpacked.
            idat += data;
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + length;
    }
    // One filter byte, then the pixels rounded up to whole bytes. For 1920 pixels of 8-bit RGBA: 1
    // + (1920 * 4 * 8 + 7) / 8 = 7681 bytes. At 1 bit grey, 10 pixels need 1 + (10 + 7) / 8 = 3
    // bytes.
    const std::size_t row = 1 + (std::size_t(size.width) * channels * depth + 7) / 8;
    const std::size_t expected = row * size.height;
    // The spare byte exposes data that is too long. One byte too many still inflates and shows up
    // in the count; more than that overflows the buffer and uncompress returns an error.
    std::string pixels(expected + 1, '\0');
    // Goes in as the room available and comes back as the number of bytes written.
    uLongf got = pixels.size();
    if (uncompress(reinterpret_cast<Bytef*>(pixels.data()), &got, reinterpret_cast<const Bytef*>(idat.data()),
                   idat.size()) != Z_OK)
        return "image data does not inflate";
    if (got != expected) return "image data holds " + std::to_string(got) + " bytes, not " + std::to_string(expected);
    // The first byte of every row names its filter, and PNG defines 0 to 4. A larger value means
    // the rows are not where the header puts them.
    for (std::size_t y = 0; y < size.height; ++y)
        if (std::uint8_t(pixels[y * row]) > 4) return "bad filter on row " + std::to_string(y);
    return std::nullopt;
}

// Binary mode keeps line ends and PNG bytes unchanged. A file that cannot be opened gives an empty
// string rather than an error, so the checks on the content have to notice it.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The tests depend on the title "Page" and on the text "Hello" in #heading. The data: icon keeps
// the browser from asking the server for a favicon, so the page itself is all it requests.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Page</title>
<link rel="icon" href="data:,"></head><body><h1 id="heading">Hello</h1></body></html>)";

// A test writes its plan into dir_, calls run, then looks at the returned status and at out_ and
// err_. Tests that must act while the command is working call start and finish themselves.
// GoogleTest builds a new fixture for each test, so folders and outputs are not shared between
// tests.
class SmokeRunTest : public ::testing::Test {
protected:
    // The name may contain folders, as in "plans/files/stock.csv". The full path is returned,
    // ready to be passed as an argument.
    fs::path write(const std::string& name, const std::string& content) { return dir_.write(name, content); }

    // Starts smoke-run with its output going to files of the test's folder.
    std::unique_ptr<testing::ChildProcess> start(const std::vector<std::string>& args) {
        // Each start names the same two files, "out" and "err", so a test should finish one child
        // before it starts the next.
        testing::ChildOptions options;
        // The program's own path is argv[0]; the caller's arguments follow it.
        options.argv = {SMOKE_RUN_BINARY};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.out = testing::ChildOutput::to_file(dir_ / "out");
        options.err = testing::ChildOutput::to_file(dir_ / "err");
        return std::make_unique<testing::ChildProcess>(std::move(options));
    }

    // Exit status, or -signal; a run that outlives the safety limit is killed and fails the test.
    int finish(testing::ChildProcess& child) {
        // An empty status means the time ran out while the child was still running.
        auto status = child.wait(std::chrono::minutes(2));
        if (!status) {
            // SIGKILL cannot be caught, so the second wait should return soon and yield the signal
            // as a negative status.
            child.signal(SIGKILL);
            status = child.wait(std::chrono::minutes(1));
            // ADD_FAILURE marks the test as failed without leaving the function, so the output is
            // still collected below for the caller's messages.
            ADD_FAILURE() << "smoke-run did not end";
        }
        // Taken only after the wait, so that the text is the complete output and not a part of it.
        out_ = child.out();
        err_ = child.err();
        // The fallback applies only when even the killed child gave no status in time. It is
        // negative, so it cannot be mistaken for an exit code of 0, 1 or 2.
        return status.value_or(-SIGKILL);
    }

    // The temporary pointer lives until the whole expression has been evaluated, so the child
    // object outlasts finish.
    int run(const std::vector<std::string>& args) { return finish(*start(args)); }

    testing::TempDir dir_{"smoke-run-test"};
    // Output of the most recently finished run; each finish replaces both. Checks on one run must
    // come before the next call of run.
    std::string out_, err_;
};

TEST_F(SmokeRunTest, BadUsageAndUnusablePlanFilesExitTwo) {
    const std::string missing = (dir_ / "missing.json").string();
    const std::string not_json = write("broken.json", "{\"name\": \"broken\", \"steps\": [").string();
    const std::string a_list = write("list.json", "[{\"action\": \"note\"}]").string();
    const std::string null_steps = write("null.json", "{\"name\": \"n\", \"steps\": null}").string();
    const std::string folder = dir_.path().string();
    // A name nested 100,000 deep once crashed the reader's copies on the stack.
    const std::string deep =
        write("deep.json", "{\"name\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"steps\": []}")
            .string();
    // The message is the expected beginning of standard error, so text from the JSON parser or the
    // system may follow it.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The names a.json, b.json and p.json are not written by this test. A usage message in those
    // cases therefore shows that the arguments are judged before the plan is opened; otherwise
    // "cannot read" would come first.
    const std::vector<Case> cases = {
        {{}, "smoke-run: no plan file given"},
        {{"a.json", "b.json"}, "smoke-run: unexpected arguments"},
        {{"--bogus"}, "smoke-run: unexpected arguments"},
        {{"--url"}, "smoke-run: --url needs one address"},
        {{"--url", "http://exa mple.test/"}, "smoke-run: Invalid URL 'http://exa mple.test/'"},
        {{missing}, "smoke-run: cannot read " + missing + ": No such file or directory"},
        {{folder}, "smoke-run: cannot read " + folder},
        {{not_json}, "smoke-run: " + not_json + " is not valid JSON: "},
        {{a_list}, "smoke-run: " + a_list + " does not hold a JSON object"},
        {{null_steps}, "smoke-run: " + null_steps + ": \"steps\" is null, not a list"},
        {{"--base-url"}, "smoke-run: --base-url needs a value"},
        {{"--screenshots"}, "smoke-run: --screenshots needs a value"},
        {{"p.json", "--screenshots", ""}, "smoke-run: --screenshots needs a value"},
        {{"--base-url", "example.com", "p.json"}, "smoke-run: --base-url needs an absolute address with a scheme"},
        {{"p.json", "--base-url", "localhost:8000"}, "smoke-run: --base-url needs an absolute address with a scheme"},
        {{"--screenshots", "a", "--screenshots", "b", "p.json"}, "smoke-run: unexpected arguments"},
        {{"--screenshots", "shots"}, "smoke-run: no plan file given"},
        {{"--url", "http://x.test/", "--screenshots", "shots"}, "smoke-run: --url needs one address"},
        {{"--url", "http://x.test/", "--report"}, "smoke-run: --report needs a value"},
        {{"--url", "http://x.test/", "--history"}, "smoke-run: --history needs a value"},
        {{"--url", "http://x.test/", "--accept"}, "smoke-run: --accept needs --history DIR"},
        {{"p.json", "--accept", "--history", "h", "--accept"}, "smoke-run: unexpected arguments"},
        {{"p.json", "--history", "a", "--history", "b"}, "smoke-run: unexpected arguments"},
        {{"p.json", "--report"}, "smoke-run: --report needs a value"},
        {{"--report", "a.html", "--report", "b.html", "p.json"}, "smoke-run: unexpected arguments"},
        {{"--report", folder + "/no/such/folder/r.html", "p.json"}, "smoke-run: --report: no folder " + folder + "/no/such/folder"},
        {{deep}, "smoke-run: " + deep + " is not valid JSON: nesting deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(run(c.args), 2);
        EXPECT_THAT(err_, StartsWith(c.message));
        // Standard output stays empty on such errors, so a program reading the result there does
        // not receive a message in place of JSON.
        EXPECT_EQ(out_, "");
    }
}

// Answered without a browser: nothing starts, the text goes to standard output.
TEST_F(SmokeRunTest, HelpAndVersionAnswerAndExitZero) {
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_THAT(out_, StartsWith("Usage: smoke-run [--base-url URL] [--screenshots DIR] [--report FILE.html] "
                                 "[--write-healed FILE]\n                 [--history DIR [--accept]] PLAN.json\n"));
    EXPECT_THAT(out_, HasSubstr("\n       smoke-run --url URL [--report FILE.html] [--history DIR [--accept]]\n"));
    EXPECT_THAT(out_, HasSubstr("/plans/NAME.json"));
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(out_, std::string("smoke-run ") + SMOKE_VERSION + "\n");
    EXPECT_EQ(err_, "");
}

TEST_F(SmokeRunTest, PassingPlanPrintsItsResultAsOneLineAndExitsZero) {
    testing::FakeHttpServer pages;
    pages.route("GET", "/page", testing::html_reply(kPage));
    const std::string url = pages.base_url() + "/page";
    // The accented name tests both directions: the plan file carries it in, and the result must
    // print it as an ASCII escape.
    Json plan = {{"name", "caf\u00e9 check"},
                 {"steps", Json::array({Json{{"action", "navigate"}, {"url", url}, {"description", "open"}},
                                        Json{{"action", "assert"}, {"selector", "#heading"}, {"check", "text"}}})}};
    auto file = write("pass.json", to_plan_file_text(plan));

    EXPECT_EQ(run({file.string()}), 0) << err_;
    // One line, ASCII only, separators ", " and ": ".
    ASSERT_FALSE(out_.empty());
    EXPECT_EQ(out_.back(), '\n');
    // The first newline is also the last character, so there is exactly one line.
    EXPECT_EQ(out_.find('\n'), out_.size() - 1);
    // The doubled backslash looks for the six literal characters of the escape in the raw output.
    // Parsing turns them back into the letter, which the comparison further down expects.
    EXPECT_THAT(out_, HasSubstr("\"plan\": \"caf\\u00e9 check\", \"total_steps\": 2"));
    Json result = parse_json(out_);
    // The run's wall time follows all_passed.
    ASSERT_TRUE(result.contains("duration_ms"));
    // Looking at the last key makes sense because Json keeps members in the order in which they
    // were printed. Sorted by name, total_steps would be last.
    EXPECT_EQ(std::prev(result.end()).key(), "duration_ms");
    // Each of the two completed steps is followed by a pause of 500 ms, so the run cannot take
    // less than 1000 ms.
    EXPECT_GE(result["duration_ms"].get<long long>(), 2 * 500);
    // Times differ from run to run. They are checked and then removed, so that the rest can be
    // compared as a whole, where an extra or lost member also fails.
    result.erase("duration_ms");
    // Each step's own time comes last in it.
    for (Json& step : result["step_results"]) {
        EXPECT_EQ(std::prev(step.end()).key(), "duration_ms");
        EXPECT_TRUE(step["duration_ms"].is_number_integer());
        step.erase("duration_ms");
    }
    // The second step has no description in the plan and is reported with an empty one. Its
    // assertion names no value, so finding the element is enough, and the text found is returned
    // as "actual".
    Json expected = parse_json(R"({"plan": "café check", "total_steps": 2, "passed": 2, "failed": 0, "errors": [],
        "step_results": [{"step": 1, "action": "navigate", "description": "open", "ok": true},
                         {"step": 2, "action": "assert", "description": "", "ok": true, "actual": "Hello"}],
        "all_passed": true})");
    EXPECT_EQ(result, expected);
    // Log lines go to standard error only.
    EXPECT_THAT(err_, HasSubstr(" [INFO] smoke-test.replayer: Step 1: Navigate to " + url + "\n"));
    EXPECT_THAT(err_, HasSubstr(" [INFO] smoke-test.replayer: Step 2: Assert text on #heading\n"));
    EXPECT_THAT(out_, Not(HasSubstr("smoke-test.replayer")));
    // Running a plan loads the page once. The --url mode asks twice, because it probes the address
    // before the browser opens it.
    EXPECT_EQ(pages.requests_to("/page").size(), 1u);
}

TEST_F(SmokeRunTest, FailingPlanPrintsItsResultAndExitsOne) {
    testing::FakeHttpServer pages;
    pages.route("GET", "/page", testing::html_reply(kPage));
    Json plan = {{"name", "fails"},
                 {"steps", Json::array({Json{{"action", "navigate"}, {"url", pages.base_url() + "/page"}},
                                        Json{{"action", "assert"}, {"selector", "#missing"}, {"check", "text"}}})}};
    auto file = write("fail.json", to_plan_file_text(plan));

    EXPECT_EQ(run({file.string()}), 1) << err_;
    Json result = parse_json(out_);
    EXPECT_EQ(result["all_passed"], false);
    EXPECT_EQ(result["passed"], 1);
    EXPECT_EQ(result["failed"], 1);
    // ASSERT rather than EXPECT, because the next check reads the first entry and must not run on
    // an empty list.
    ASSERT_EQ(result["errors"].size(), 1u);
    // The element is waited for, and the wait runs out.
    EXPECT_THAT(result["errors"][0].get<std::string>(),
                StartsWith("Step 2 (assert): timeout: css selector \"#missing\" was not present within 10 s"));
    EXPECT_THAT(err_, HasSubstr(" [ERROR] smoke-test.replayer: Step 2 failed: timeout: css selector \"#missing\""));
}

// A plan written by hand in the plan format's terms for frames, shadow roots, tabs and files, against
// the pages of tests/frame_pages: it passes, with its stock file in files/ beside it, also when the run
// keeps a report. Then the three
// mistakes a person makes with them, each failing at its own step with an error that says which.
TEST_F(SmokeRunTest, FramesShadowRootsTabsAndFilesOfAHandWrittenPlan) {
    testing::FrameSite site;
    // The upload step names just "stock.csv", which is looked up in the files folder next to the
    // plan. That is why the plan goes into plans/ and this file into plans/files/.
    write("plans/files/stock.csv", testing::frame_page("stock.csv"));
    // Adds the "frame" member when one is given and otherwise returns the step unchanged. A frame
    // belongs to its step alone: a later step without one acts on the page itself again.
    auto step = [](Json s, Json frame = nullptr) {
        if (!frame.is_null()) s["frame"] = std::move(frame);
        return s;
    };
    auto text_is = [](const std::string& selector, const std::string& text) {
        return Json{{"action", "assert"}, {"selector", selector}, {"check", "text"}, {"value", text}};
    };
    // A frame is given as a list of selectors; here each list has a single entry.
    const Json card = Json::array({"#card-frame"}), chat = Json::array({"#chat-frame"});
    // Each group acts and then reads back the effect. "Paid with card 4242 and code 321" appears
    // only if both the plain field and the one behind the shadow root received their text. Each
    // ">>>" steps into one more shadow root. The receipt link must be clicked before switch_tab
    // "new", since that step needs a tab to have opened.
    const Json plan = {
        {"name", "stock room"},
        {"steps", Json::array({
                      Json{{"action", "navigate"}, {"url", site.shop()}},
                      step(Json{{"action", "type"}, {"selector", "#card-number"}, {"value", "4242"}}, card),
                      step(Json{{"action", "type"}, {"selector", "cvc-field >>> #cvc"}, {"value", "321"}}, card),
                      step(Json{{"action", "click"}, {"selector", "#pay"}}, card),
                      step(text_is("#paid", "Paid with card 4242 and code 321"), card),
                      step(Json{{"action", "type"}, {"selector", "#message"}, {"value", "Hello"}}, chat),
                      step(Json{{"action", "click"}, {"selector", "#send"}}, chat),
                      step(text_is("#messages", "You: Hello"), chat),
                      Json{{"action", "click"}, {"selector", "stock-panel >>> stock-counter >>> #add"}},
                      text_is("stock-panel >>> stock-counter >>> .count", "1"),
                      Json{{"action", "upload"}, {"selector", "#stock-file"}, {"value", "stock.csv"}},
                      text_is("#stock-lines", "stock.csv: 3 lines"),
                      Json{{"action", "click"}, {"selector", "#receipt-link"}},
                      Json{{"action", "switch_tab"}, {"value", "new"}},
                      text_is("#receipt-total", "Total: 3 boxes"),
                      Json{{"action", "switch_tab"}, {"value", "main"}},
                      text_is("#heading", "Stock room"),
                  })},
    };
    auto file = write("plans/stock-room.json", to_plan_file_text(plan));
    // With a report the session is watched for its evidence: the watch passes frames and tabs on too.
    const auto report = dir_ / "stock-room.html";
    EXPECT_EQ(run({file.string(), "--report", report.string()}), 0) << err_;
    EXPECT_TRUE(fs::exists(report));
    Json result = parse_json(out_);
    EXPECT_EQ(result["all_passed"], true) << out_;
    // All 17 steps of the plan; change this number when adding or removing one.
    EXPECT_EQ(result["passed"], 17);

    // Steps 2, 3 and 4 each contain one mistake, while steps 1 and 5 are correct. The upload names
    // a file that really exists, as the first plan was saved there, so the refusal is about
    // leaving the folder. No step opens a tab, so "new" has nothing to find.
    const Json mistakes = {
        {"name", "mistakes"},
        {"steps", Json::array({
                      Json{{"action", "navigate"}, {"url", site.shop()}},
                      step(Json{{"action", "click"}, {"selector", "#pay"}}, Json::array({"#payment-frame"})),
                      Json{{"action", "upload"}, {"selector", "#stock-file"}, {"value", "../stock-room.json"}},
                      Json{{"action", "switch_tab"}, {"value", "new"}},
                      text_is("#heading", "Stock room"),
                  })},
    };
    auto wrong = write("plans/mistakes.json", to_plan_file_text(mistakes));
    EXPECT_EQ(run({wrong.string()}), 1) << err_;
    result = parse_json(out_);
    // Steps 1 and 5. The last one passes on the original page, which shows that the failures
    // before it neither stop the run nor move it elsewhere.
    EXPECT_EQ(result["passed"], 2);
    const std::string files = (dir_ / "plans" / "files").string();
    EXPECT_EQ(result["errors"], (Json{
        "Step 2 (click): frame '#payment-frame' not found: timeout: css selector \"#payment-frame\" was not present "
        "within 10 s (last check: not found)",
        "Step 3 (upload): cannot upload '../stock-room.json': '..' leaves the files folder " + files,
        "Step 4 (switch_tab): no new tab opened within 10 s",
    }));
}

// Relative addresses resolve against --base-url before the plan's own base; each failed step leaves a
// picture of the page; the result tells how long the run took.
TEST_F(SmokeRunTest, BaseUrlScreenshotsOfFailedStepsAndDuration) {
    testing::FakeHttpServer pages;
    pages.route("GET", "/shop/page", testing::html_reply(kPage));
    // The plan's own base_url points to an address the test server does not use. If it won over
    // --base-url, the first step would fail and the page would not be requested.
    Json plan = {{"name", "shots"},
                 {"base_url", "http://127.0.0.1:9/nowhere/"},
                 {"steps", Json::array({Json{{"action", "navigate"}, {"url", "page"}},
                                        Json{{"action", "assert"}, {"selector", "#heading"}, {"check", "text"}, {"value", "Hello"}},
                                        Json{{"action", "assert"}, {"selector", "#heading"}, {"check", "text"}, {"value", "Goodbye"}},
                                        Json{{"action", "assert"}, {"selector", "#missing"}, {"check", "text"}},
                                        Json{{"action", "note"}}})}};
    auto file = write("shots.json", to_plan_file_text(plan));
    const fs::path shots = dir_ / "pictures" / "shots";  // made when missing

    const auto started = std::chrono::steady_clock::now();
    // Options are given on both sides of the plan file to show that their position is free. The
    // base ends in a slash, so "page" becomes /shop/page; without the slash, the last segment
    // would be replaced and give /page.
    EXPECT_EQ(run({"--screenshots", shots.string(), file.string(), "--base-url", pages.base_url() + "/shop/"}), 1) << err_;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    Json result = parse_json(out_);
    // Steps 1, 2 and 5 pass. The text "Hello" does not contain "Goodbye" in step 3, and step 4
    // looks for an element the page lacks.
    EXPECT_EQ(result["passed"], 3);
    ASSERT_EQ(result["errors"].size(), 2u);
    EXPECT_EQ(result["errors"][0], "Step 3 (assert): expected the text to contain 'Goodbye'");
    EXPECT_THAT(result["errors"][1].get<std::string>(),
                StartsWith("Step 4 (assert): timeout: css selector \"#missing\" was not present within 10 s"));
    // Index 2 is step 3: a failed text check still reports the text it found.
    EXPECT_EQ(result["step_results"][2]["actual"], "Hello");
    EXPECT_EQ(std::prev(result.end()).key(), "duration_ms");
    const long long duration = result["duration_ms"].get<long long>();
    EXPECT_GE(duration, 4 * 500);  // four steps completed, each followed by its pause
    // The wall time here also includes starting the process and waiting for its end, so the
    // duration it reports must be smaller.
    EXPECT_LT(duration, wall.count());
    ASSERT_EQ(pages.requests_to("/shop/page").size(), 1u);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(shots)) names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order. Sorted, the whole list can be compared, which
    // also proves that passing steps left no picture.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"step-3.png", "step-4.png"}));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        PngSize size;
        EXPECT_EQ(png_problem(read_file(shots / name), size), std::nullopt);
        EXPECT_EQ(size.width, 1920u);
        EXPECT_GT(size.height, 0u);
    }

    // Without either base a relative address fails its step, naming what is missing.
    plan.erase("base_url");
    auto bare = write("bare.json", to_plan_file_text(plan));
    EXPECT_EQ(run({bare.string()}), 1) << err_;
    result = parse_json(out_);
    EXPECT_EQ(result["step_results"][0]["error"],
              "no base URL to resolve the relative address 'page' against: the plan has no base_url and no --base-url "
              "was given");
    // The log shows the address as the plan has it, since there was no base to resolve it against.
    EXPECT_THAT(err_, HasSubstr(" [INFO] smoke-test.replayer: Step 1: Navigate to page\n"));
    // Still the one request of the first run, as the server counts over the whole test. The failed
    // step asked for nothing.
    EXPECT_EQ(pages.requests_to("/shop/page").size(), 1u);
}

// A "screenshot" step takes its picture when the run keeps evidence, and is skipped when it does not;
// a report is one HTML file holding the run.
TEST_F(SmokeRunTest, ScreenshotStepsAndReports) {
    testing::FakeHttpServer pages;
    pages.route("GET", "/page", testing::html_reply(kPage));
    Json plan = {{"name", "pictures"},
                 {"steps", Json::array({Json{{"action", "navigate"}, {"url", pages.base_url() + "/page"}},
                                        Json{{"action", "screenshot"}, {"value", "home <page>"}},
                                        // A check it does not know fails at once: a failed step without a wait.
                                        Json{{"action", "assert"}, {"selector", "#heading"}, {"check", "colour"}}})}};
    auto file = write("pictures.json", to_plan_file_text(plan));

    struct Case {
        const char* label;
        bool screenshots, report;
    };
    for (const Case c : {Case{"no evidence", false, false}, Case{"screenshots", true, false}, Case{"report", false, true},
                         Case{"both", true, true}}) {
        SCOPED_TRACE(c.label);
        // Folder and report names contain the label, so files left by an earlier case cannot
        // satisfy a later one.
        const fs::path shots = dir_ / (std::string("shots-") + c.label);
        const fs::path report = dir_ / (std::string("report-") + c.label + ".html");
        std::vector<std::string> args;
        if (c.screenshots) args.insert(args.end(), {"--screenshots", shots.string()});
        if (c.report) args.insert(args.end(), {"--report", report.string()});
        args.push_back(file.string());
        // Exit status 1 in every case, because the third step fails whether or not evidence is
        // kept.
        EXPECT_EQ(run(args), 1) << err_;
        Json result = parse_json(out_);
        const bool evidence = c.screenshots || c.report;
        // Passes either way: taken when asked for, else skipped with the warning.
        EXPECT_EQ(result["passed"], 2);
        if (evidence) {
            EXPECT_THAT(err_, HasSubstr(" [INFO] smoke-test.replayer: Step 2: Screenshot home <page>\n"));
            EXPECT_THAT(err_, Not(HasSubstr("Unknown action")));
        } else {
            EXPECT_THAT(err_, HasSubstr(" [WARNING] smoke-test.replayer: Step 2: Unknown action 'screenshot', skipping\n"));
        }
        // Picture files depend on --screenshots alone; with just --report the pictures go into the
        // HTML. A folder that was not created counts as a missing file here and raises no error.
        EXPECT_EQ(fs::exists(shots / "step-2.png"), c.screenshots);
        EXPECT_EQ(fs::exists(shots / "step-3.png"), c.screenshots);
        if (c.screenshots) {
            PngSize size;
            EXPECT_EQ(png_problem(read_file(shots / "step-2.png"), size), std::nullopt);
        }
        EXPECT_EQ(fs::exists(report), c.report);
        if (c.report) {
            const std::string html = read_file(report);
            EXPECT_THAT(html, StartsWith("<!doctype html>"));
            EXPECT_THAT(html, HasSubstr(">FAILED</p>"));
            // The step's value contains angle brackets so that the report must escape them;
            // unescaped, "<page>" would be read as a tag.
            EXPECT_THAT(html, HasSubstr("Screenshot home &lt;page&gt;"));
            EXPECT_THAT(html, HasSubstr(std::string("by smoke-run ") + SMOKE_VERSION));
            std::size_t pictures = 0;
            for (auto at = html.find("<img src=\"data:image/"); at != std::string::npos;
                 at = html.find("<img src=\"data:image/", at + 1))
                ++pictures;
            // One picture from the screenshot step and one from the failed assertion. The count is
            // the same with and without --screenshots.
            EXPECT_EQ(pictures, 2u);
        }
    }

    // The generic smoke test reports the same way.
    const fs::path url_report = dir_ / "url.html";
    EXPECT_EQ(run({"--url", pages.base_url() + "/page", "--report", url_report.string()}), 0) << err_;
    EXPECT_EQ(parse_json(out_)["passed"], true);
    const std::string html = read_file(url_report);
    EXPECT_THAT(html, HasSubstr(">PASSED</p>"));
    // The five checks are the ones listed in the "checks" object of the --url result.
    EXPECT_THAT(html, HasSubstr("5 of 5 checks passed &middot; HTTP status 200"));
}

TEST_F(SmokeRunTest, UrlModePrintsTheSmokeResult) {
    testing::FakeHttpServer pages;
    pages.route("GET", "/down", testing::html_reply("<h1>Service Unavailable</h1>", 503));
    pages.route("GET", "/up", testing::html_reply(kPage));

    // A 503 is decided by the probe alone: no browser, exit 1.
    EXPECT_EQ(run({"--url", pages.base_url() + "/down"}), 1) << err_;
    // The expected text is pieced together around the server's address, which is known only at run
    // time. Title and load time are null because no page was loaded, and the probe's check is the
    // only one present.
    EXPECT_EQ(parse_json(out_), parse_json(R"({"url": ")" + pages.base_url() + R"(/down", "passed": false,
        "status_code": 503, "title": null, "load_time_ms": null, "errors": ["HTTP 503"],
        "checks": {"http_reachable": false}})"));
    EXPECT_EQ(pages.requests_to("/down").size(), 1u);

    EXPECT_EQ(run({"--url", pages.base_url() + "/up"}), 0) << err_;
    Json result = parse_json(out_);
    EXPECT_EQ(result["passed"], true);
    EXPECT_EQ(result["title"], "Page");
    EXPECT_EQ(result["checks"], parse_json(R"({"http_reachable": true, "page_loads": true, "no_js_errors": true,
        "has_content": true, "no_error_page": true})"));
    // The probe and the browser each asked for the page.
    EXPECT_EQ(pages.requests_to("/up").size(), 2u);
}

// An interrupt ends the run at once: the step in hand is abandoned and none of the many steps after
// it runs, fails or is logged; no result is printed and the browser is gone.
TEST_F(SmokeRunTest, TerminationEndsTheRunAtOnceAndPrintsNoResult) {
    // Has to come before smoke-run starts: processes it leaves behind then become children of this
    // test and can be found at the end.
    testing::adopt_orphans();
    testing::FakeHttpServer pages;
    pages.route("GET", "/page", testing::html_reply(kPage));
    // The page has no #never, so the second step keeps waiting and gives the signal a moment to
    // arrive in.
    Json steps = Json::array({Json{{"action", "navigate"}, {"url", pages.base_url() + "/page"}},
                              Json{{"action", "wait"}, {"selector", "#never"}}});
    // Should the run continue after the signal, the next step would log "Step 3", which is checked
    // below.
    for (int i = 0; i < 40; ++i) steps.push_back(Json{{"action", "note"}, {"description", "later"}});
    // A second witness, independent of the log: the server would see this request if the run
    // reached its end.
    steps.push_back(Json{{"action", "navigate"}, {"url", pages.base_url() + "/after"}});
    Json plan = {{"name", "long wait"}, {"steps", steps}};
    auto file = write("wait.json", to_plan_file_text(plan));

    // Uses start instead of run, because the test has to watch and signal the command while it is
    // working.
    auto smoke_run = start({file.string()});
    // Once the page was asked for, a browser is running.
    ASSERT_TRUE(pages.wait_for_requests(1, std::chrono::seconds(60)));
    bool browser_seen = false;
    for (const auto& p : testing::live_descendants()) browser_seen |= p.cmdline.find("chromium") != std::string::npos;
    EXPECT_TRUE(browser_seen);
    // The signal comes while the second step waits for its element.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the log while the child is running. The deadline keeps a missing line from hanging the
    // test; the signal is then sent anyway and the check for that line fails.
    while (smoke_run->err().find("Step 2: Wait for #never") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    smoke_run->signal(SIGTERM);

    // 128 + 15 = 143, the shell's convention for a run ended by SIGTERM. A process killed outright
    // would give -15 from finish, so this shows that smoke-run handled the signal and exited by
    // itself.
    EXPECT_EQ(finish(*smoke_run), 128 + SIGTERM) << err_;
    EXPECT_EQ(out_, "");
    EXPECT_THAT(err_, HasSubstr("smoke-run: interrupted by SIGTERM"));
    EXPECT_THAT(err_, HasSubstr("Step 2: Wait for #never"));
    EXPECT_THAT(err_, Not(HasSubstr("Step 3")));
    // An interrupted step must not be reported as a failed one, so the word may not appear
    // anywhere in the log.
    EXPECT_THAT(err_, Not(HasSubstr("failed")));
    EXPECT_TRUE(pages.requests_to("/after").empty());
    // Driver and browser were re-parented here had they outlived smoke-run.
    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
}

}  // namespace
}  // namespace smoke
