// Plans that reach into frames (one of this site, one of another site), shadow roots, a new tab and a
// file input, replayed in a real headless Chromium against the pages of tests/frame_pages (the pages the
// recorder's round trip records). Each step is checked against its own row; the page's own texts say
// that every action reached the element it was meant for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "plan/results.hpp"
#include "replayer/replay_engine.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_probe.hpp"
#include "testing/temp_dir.hpp"
#include "tests/frame_pages/frame_site.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using smoke::testing::FakeHttpServer;
using smoke::testing::LogCapture;
using ::testing::Contains;
using ::testing::HasSubstr;

using Site = testing::FrameSite;
using testing::frame_page;

// A files folder with the stock file, and a link in it that leads out of it.
class Files {
public:
    Files() {
        dir_.write("files/stock.csv", frame_page("stock.csv"));
        dir_.write("outside.csv", "sku,boxes\n");
        fs::create_symlink(dir_ / "outside.csv", dir_ / "files" / "escape.csv");
    }
    fs::path folder() const { return dir_ / "files"; }

private:
    testing::TempDir dir_{"replay-frames-files"};
};

struct Row {
    Json step;
    bool ok;
    std::optional<std::string> error_has = std::nullopt;
};

Json step(std::string action, std::string selector, Json more = Json::object()) {
    Json s{{"action", std::move(action)}};
    if (!selector.empty()) s["selector"] = std::move(selector);
    for (auto& [k, v] : more.items()) s[k] = v;
    return s;
}

Json in_frames(Json s, std::vector<std::string> frames) {
    Json out{{"action", s["action"]}, {"frame", frames}};
    for (auto& [k, v] : s.items())
        if (k != "action") out[k] = v;
    return out;
}

Json text_is(std::string selector, std::string text) {
    return step("assert", std::move(selector), Json{{"check", "text"}, {"value", std::move(text)}});
}

ReplayResult run_rows(const std::vector<Row>& rows, const ReplayOptions& options) {
    Json steps = Json::array();
    for (const auto& r : rows) steps.push_back(r.step);
    return replay_plan_with(Plan::from_json(Json{{"name", "stock room"}, {"steps", steps}}), true, options);
}

void check_rows(const ReplayResult& result, const std::vector<Row>& rows) {
    ASSERT_EQ(result.step_results.size(), rows.size()) << to_plain_text(result.to_json());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const StepResult& got = result.step_results[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + to_line_text(rows[i].step));
        EXPECT_EQ(got.ok, rows[i].ok) << got.error.value_or("") << " actual: " << got.actual.value_or("");
        if (rows[i].error_has) {
            EXPECT_THAT(got.error.value_or(""), HasSubstr(*rows[i].error_has));
        } else {
            EXPECT_EQ(got.error, std::nullopt);
        }
        EXPECT_EQ(got.healed.has_value(), false);
    }
}

ReplayOptions quick(const Files& files) {
    ReplayOptions options;
    options.files_dir = files.folder();
    // The pause is not the point here; the settle test below has its own.
    options.pause = [](int, std::chrono::milliseconds) {};
    return options;
}

TEST(ReplayFrames, EveryStepActsInItsFrameShadowRootTabOrFile) {
    testing::adopt_orphans();
    Site site;
    Files files;
    const std::vector<std::string> card = {"#card-frame"};
    const std::vector<std::string> chat = {"#chat-frame"};
    const std::string add = "stock-panel >>> stock-counter >>> #add";
    const std::vector<Row> rows = {
        {step("navigate", "", Json{{"url", site.shop()}}), true},
        // A frame of this site, a shadow root inside it, and a frame inside it.
        {in_frames(step("type", "#card-number", Json{{"value", "4242 4242"}}), card), true},
        {in_frames(step("type", "cvc-field >>> #cvc", Json{{"value", "123"}}), card), true},
        {in_frames(step("click", "#pay"), card), true},
        {in_frames(text_is("#paid", "Paid with card 4242 4242 and code 123"), card), true},
        {in_frames(text_is("#terms-text", "Card terms apply"), {"#card-frame", "#terms"}), true},
        // A frame of another site.
        {in_frames(step("type", "#message", Json{{"value", "Is it in stock?"}}), chat), true},
        {in_frames(step("click", "#send"), chat), true},
        {in_frames(text_is("#messages", "You: Is it in stock?"), chat), true},
        // Back in the top document without a frame: the page's own heading.
        {text_is("#heading", "Stock room"), true},
        // Two shadow roots deep.
        {step("click", add), true},
        {step("click", add), true},
        {text_is("stock-panel >>> stock-counter >>> .count", "2"), true},
        {step("wait", "stock-panel >>> .title"), true},
        // The file input, and the folder the names may not leave.
        {step("upload", "#stock-file", Json{{"value", "stock.csv"}}), true},
        {text_is("#stock-lines", "stock.csv: 3 lines"), true},
        {step("upload", "#stock-file", Json{{"value", "../outside.csv"}}), false,
         "cannot upload '../outside.csv': '..' leaves the files folder " + files.folder().string()},
        {step("upload", "#stock-file", Json{{"value", "escape.csv"}}), false,
         "cannot upload 'escape.csv': it is a link that leaves the files folder"},
        {step("upload", "#stock-file", Json{{"value", (files.folder() / "stock.csv").string()}}), false,
         "an absolute path leaves the files folder"},
        {step("upload", "#stock-file", Json{{"value", "missing.csv"}}), false,
         "cannot upload 'missing.csv': no such file in " + files.folder().string()},
        // Frames that cannot be entered, a host without a shadow root.
        {in_frames(step("click", "#pay"), {"#heading"}), false, "frame '#heading' is not a frame: it finds <h1>"},
        {in_frames(step("click", "#pay"), {"#card-frame", "#paid"}), false,
         "frame '#paid' (in '#card-frame') is not a frame: it finds <p>"},
        {step("click", "#heading >>> button"), false,
         "timeout: css selector \"#heading >>> button\" was not clickable within 10 s (last check: no open shadow "
         "root on \"#heading\")"},
        // The receipt's tab, and back.
        {step("switch_tab", "", Json{{"value", "side"}}), false, "switch_tab takes the value \"new\" or \"main\", not 'side'"},
        {step("click", "#receipt-link"), true},
        {step("switch_tab", "", Json{{"value", "new"}}), true},
        {text_is("#receipt-title", "Receipt"), true},
        {step("switch_tab", "", Json{{"value", "main"}}), true},
        {text_is("stock-panel >>> stock-counter >>> .count", "2"), true},
    };
    LogCapture logs{std::string(REPLAYER_LOGGER)};
    ReplayResult result = run_rows(rows, quick(files));
    check_rows(result, rows);

    const auto lines = logs.lines();
    EXPECT_THAT(lines, Contains("INFO Step 15: Upload stock.csv into #stock-file"));
    EXPECT_THAT(lines, Contains("INFO Step 26: Switch to the new tab"));
    EXPECT_THAT(lines, Contains("INFO Step 28: Switch to the main tab"));
    // The tab the plan opened ended with the session.
    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
}

// Recorded steps (alternatives and fingerprint, as the recorder writes them) on the next release of the
// page, whose ids changed: the heal happens inside the frame and inside the shadow roots, onto the same
// element, and says so.
TEST(ReplayFrames, RenamedIdsHealInsideAFrameAndInsideShadowRoots) {
    testing::adopt_orphans();
    Site site;
    site.renamed = true;
    Files files;
    const Json pay = Json{{"action", "click"},
                          {"frame", Json::array({"#card-frame"})},
                          {"selector", "#pay"},
                          {"description", "Click the 'Pay' button"},
                          {"alternatives", Json::array({Json{{"by", "role"}, {"role", "button"}, {"name", "Pay"}},
                                                        Json{{"by", "css"}, {"selector", "#card-form > button"}}})},
                          {"fingerprint", Json{{"tag", "button"}, {"type", "button"}, {"role", "button"},
                                               {"name", "Pay"}, {"text", "Pay"}, {"attributes", Json{{"id", "pay"}}},
                                               {"place", "card form"}}}};
    const Json add = Json{{"action", "click"},
                          {"selector", "stock-panel >>> stock-counter >>> #add"},
                          {"description", "Click the 'Add a box' button"},
                          {"alternatives", Json::array({Json{{"by", "role"}, {"role", "button"}, {"name", "Add a box"}},
                                                        Json{{"by", "text"}, {"tag", "button"}, {"text", "Add a box"}}})},
                          {"fingerprint", Json{{"tag", "button"}, {"type", "button"}, {"role", "button"},
                                               {"name", "Add a box"}, {"text", "Add a box"},
                                               {"attributes", Json{{"id", "add"}}}, {"place", ""}}}};
    // Written as an LLM writes steps: a description that names the element, nothing else.
    const Json described = Json{{"action", "click"},
                                {"frame", Json::array({"#card-frame"})},
                                {"selector", "#pay-button"},
                                {"description", "Click the 'Pay' button"}};
    Json steps = Json::array({Json{{"action", "navigate"}, {"url", site.shop()}},
                              in_frames(step("type", "#card-number", Json{{"value", "4000"}}), {"#card-frame"}), pay,
                              in_frames(text_is("#paid", "Paid with card 4000"), {"#card-frame"}), add,
                              text_is("stock-panel >>> stock-counter >>> .count", "1"), described,
                              in_frames(text_is("#paid", "Paid with card 4000"), {"#card-frame"})});
    const Plan plan = Plan::from_json(Json{{"name", "renamed"}, {"steps", steps}});
    LogCapture logs{std::string(REPLAYER_LOGGER)};
    ReplayResult result = replay_plan_with(plan, true, quick(files));

    EXPECT_TRUE(result.all_passed) << to_plain_text(result.to_json());
    ASSERT_EQ(result.step_results.size(), 8u);
    struct Heal {
        int step;
        std::string from, to, by;
    };
    const std::vector<Heal> heals = {
        {3, "#pay", "#pay-now", "role"},
        {5, "stock-panel >>> stock-counter >>> #add", "stock-panel >>> stock-counter >>> #add-box", "role"},
        {7, "#pay-button", "#pay-now", "description"},
    };
    for (const Heal& h : heals) {
        SCOPED_TRACE("step " + std::to_string(h.step));
        const StepResult& r = result.step_results[static_cast<std::size_t>(h.step) - 1];
        ASSERT_TRUE(r.healed.has_value());
        EXPECT_EQ(r.healed->from, h.from);
        EXPECT_EQ(r.healed->to, h.to);
        EXPECT_EQ(r.healed->by, h.by);
        EXPECT_EQ(to_plain_text(r.to_json()["healed"]),
                  to_plain_text(Json{{"from", h.from}, {"to", h.to}, {"by", h.by}}));
        EXPECT_THAT(logs.lines(), Contains("WARNING Step " + std::to_string(h.step) + ": '" + h.from +
                                           "' found nothing; healed to '" + h.to + "' (by " + h.by + ")"));
    }
    // The copy for review: inside the shadow roots the old selector is kept as the roots' alternatives
    // are written, below the hosts.
    const Plan copy = healed_copy(plan, result);
    const Json shadow_step = copy.steps[4].to_json();
    EXPECT_EQ(shadow_step["selector"], "stock-panel >>> stock-counter >>> #add-box");
    EXPECT_EQ(shadow_step["alternatives"][0], (Json{{"by", "id"}, {"selector", "#add"}}));
    EXPECT_EQ(copy.steps[2].to_json()["alternatives"][0], (Json{{"by", "id"}, {"selector", "#pay"}}));
}

// A click in the card frame starts a request there; the settle-aware pause after it waits in that
// frame's page, so the next step starts only once the request is answered.
TEST(ReplayFrames, SettleAwarePauseWaitsForTheFramesPage) {
    testing::adopt_orphans();
    FakeHttpServer pages;
    const auto delay = std::chrono::milliseconds(400);
    pages.route("GET", "/outer", testing::html_reply(
        "<!doctype html><html><head><link rel=\"icon\" href=\"data:,\"></head><body>"
        "<iframe id=\"inner\" src=\"/inner\"></iframe></body></html>"));
    pages.route("GET", "/inner", testing::html_reply(
        "<!doctype html><html><head><link rel=\"icon\" href=\"data:,\"></head><body>"
        "<button id=\"save\" type=\"button\">Save</button><p id=\"state\">unsaved</p><script>"
        "document.getElementById('save').addEventListener('click', () => fetch('/slow').then((r) => r.text())"
        ".then((t) => { document.getElementById('state').textContent = t; }));</script></body></html>"));
    testing::Reply slow = testing::text_reply("saved");
    slow.delay = delay;
    pages.route("GET", "/slow", slow);
    pages.route("GET", "/after", testing::html_reply("<!doctype html><html><body><p id=\"after\">after</p></body></html>"));

    ReplayOptions options;
    options.step_pause.settle = true;
    const Json plan = {{"name", "settle in a frame"},
                       {"steps", Json::array({Json{{"action", "navigate"}, {"url", pages.base_url() + "/outer"}},
                                              Json{{"action", "click"}, {"frame", Json::array({"#inner"})},
                                                   {"selector", "#save"}},
                                              Json{{"action", "navigate"}, {"url", pages.base_url() + "/after"}}})}};
    ReplayResult result = replay_plan_with(Plan::from_json(plan), true, options);
    EXPECT_TRUE(result.all_passed) << to_plain_text(result.to_json());

    const auto slow_asked = pages.requests_to("/slow");
    const auto after_asked = pages.requests_to("/after");
    ASSERT_EQ(slow_asked.size(), 1u);
    ASSERT_EQ(after_asked.size(), 1u);
    EXPECT_GE(after_asked[0].received_at - slow_asked[0].received_at, delay)
        << "the next step began before the frame's request was answered";
}

}  // namespace
}  // namespace smoke
