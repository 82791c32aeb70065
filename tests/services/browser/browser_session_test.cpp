// A real headless Chromium driven through ChromeDriver against pages served on 127.0.0.1.
// One session serves the page cases (a browser start costs seconds on this machine); the
// lifecycle cases start their own.
#include "core/base64.hpp"
#include "services/browser/browser_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/errors.hpp"
#include "core/stop.hpp"
#include "testing/process_probe.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The title holds letters outside ASCII, so a wrong decoding anywhere between server and test
// shows up in title(). The span with display:none separates rendered text from raw source. The
// data: icon keeps the browser from asking the server for /favicon.ico.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<title>Smoke Café – Übersicht</title><link rel="icon" href="data:,"></head>
<body><h1 id="heading">Welcome</h1>
<p id="mixed">Visible <span style="display:none">Hidden </span>text</p>
</body></html>)";

// The form uses GET, so what was typed and chosen arrives in the query of /submit and can be read
// from the recorded request. The preset value shows whether a field was cleared first. The Odd
// option's value holds a double quote and a backslash, which must survive quoting on the way to
// the browser.
const char* kForm = R"(<!doctype html><html><head><title>Form</title><link rel="icon" href="data:,"></head><body>
<form action="/submit" method="get">
  <input id="q" name="q" value="preset">
  <select id="color" name="color">
    <option value="red" selected>Red</option>
    <option value="green">Green</option>
    <option value='a"b\c'>Odd</option>
    <option value="off" disabled>Off</option>
  </select>
  <button id="go" type="submit">Go</button>
</form></body></html>)";

// Fields to type into and lists to choose from, read back by script.
const char* kFields = R"(<!doctype html><html><head><title>Fields</title><link rel="icon" href="data:,"></head><body>
<input id="empty"><input id="preset" value="old"><input id="secret" type="password"><textarea id="notes"></textarea>
<input id="fixed" readonly><div id="editor" contenteditable="true"></div>
<select id="sizes" multiple><option value="s">S</option><option value="m">M</option><option value="m">M again</option></select>
<select id="grouped"><option value="new">New</option><optgroup label="Old" disabled><option value="old">Old</option></optgroup></select>
<select id="locked" disabled><option value="only">Only</option></select>
</body></html>)";

// Served for both /submit and /slow. The form case waits for #done as proof that the new page has
// replaced the form.
const char* kDone = R"(<!doctype html><html><head><title>Done</title><link rel="icon" href="data:,"></head>
<body><p id="done">thanks</p></body></html>)";

// Each element reaches its state once the test opens that element's gate on the server.
const char* kWaits = R"(<!doctype html><html><head><title>Waits</title><link rel="icon" href="data:,"></head><body>
<div id="hidden" style="display:none">hidden</div>
<button id="disabled" disabled>off</button>
<div id="shown-late" style="display:none">now visible</div>
<button id="enabled-late" disabled>now enabled</button>
<script>
function after(gate, change) { fetch('/gate/' + gate).then(function (r) { return r.text(); }).then(change); }
after('added', function () {
  var d = document.createElement('div'); d.id = 'added-late'; d.textContent = 'added';
  document.body.appendChild(d);
});
after('shown', function () { document.getElementById('shown-late').style.display = 'block'; });
after('enabled', function () { document.getElementById('enabled-late').disabled = false; });
</script></body></html>)";

// A reply held back until the test lets it go.
class Gate {
public:
    // Blocks the calling thread until open() is called or 60 s have passed. The result of the wait
    // is ignored, so "go" is sent in both cases; the page's script ignores the body too and acts
    // on the arrival alone.
    testing::Reply hold(const testing::RecordedRequest&) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so a gate opened ahead of its request lets the
        // reply through at once, and a spurious wakeup does not.
        open_cv_.wait_for(lock, seconds(60), [&] { return open_; });
        return testing::text_reply("go");
    }
    // Calling this again does no harm, because open_ is never set back. The waits test relies on
    // that: a gate is opened by its own thread and once more by OpenAll.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        open_cv_.notify_all();
    }

private:
    // Guards open_, which hold() and open() touch from different threads.
    std::mutex mutex_;
    std::condition_variable open_cv_;
    bool open_ = false;
};

// The throw stands in a script element of its own, so it is logged as an uncaught error and does
// not stop the two console calls before it. The page thus yields an error, an informational line
// and an exception to look for.
const char* kConsole = R"(<!doctype html><html><head><title>Console</title><link rel="icon" href="data:,"></head><body>
<script>console.error("bad thing happened"); console.log("just info");</script>
<script>throw new Error("boom");</script>
<p>content</p></body></html>)";

// Undoes form encoding byte by byte: "Gr%C3%BC%C3%9Fe+%26+more" becomes the UTF-8 bytes of "Grüße
// & more". Decoded bytes go straight to the output and are not scanned again, so "%2B" stays a
// plus sign. A pair that is not hexadecimal, such as "%zz", makes std::stoi throw.
std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            // The condition above ensures that two characters follow the percent sign; one too
            // near the end, as in "100%", is copied unchanged. The loop's own increment then steps
            // over the last digit.
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// "q=a+b&color=green" -> value of one field, decoded.
std::string form_field(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    // The bound includes size() itself, where substr still returns an empty view, so an empty
    // query or a trailing '&' ends in one empty pair. For "color" in "q=&color=red", the first
    // pass sees "q=" and moves start to 3; the second sees "color=red" and returns "red".
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        std::string_view pair =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        auto eq = pair.find('=');
        // The name is compared undecoded and the first match wins. Only the value is decoded,
        // after splitting, so an encoded '&' or '=' inside it cannot be taken for a separator.
        if (pair.substr(0, eq) == name) return url_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    // Differs from the empty string that "q=" gives, so a field missing from the submission cannot
    // pass for one submitted empty.
    return "(absent)";
}

// The cases share one server and one browser session, so each must open the page it needs, clear
// the recorded requests before counting them, and put back any session setting it changes.
class BrowserPageTest : public ::testing::Test {
protected:
    // GoogleTest runs this once, before the first case of the suite. The routes are in place
    // before the browser starts. If starting it throws, session_ stays empty, which the teardown
    // allows for.
    static void SetUpTestSuite() {
        testing::adopt_orphans();
        server_ = std::make_unique<testing::FakeHttpServer>();
        server_->route("GET", "/page", testing::html_reply(kPage));
        server_->route("GET", "/form", testing::html_reply(kForm));
        server_->route("GET", "/fields", testing::html_reply(kFields));
        server_->route("GET", "/submit", testing::html_reply(kDone));
        server_->route("GET", "/waits", testing::html_reply(kWaits));
        server_->route("GET", "/console", testing::html_reply(kConsole));
        testing::Reply slow = testing::html_reply(kDone);
        // Well past the 1 s limit that the page load case sets, and well within the usual 30 s.
        slow.delay = milliseconds(5000);
        server_->route("GET", "/slow", slow);
        session_.emplace(create_driver(true));
        session_->set_page_load_timeout(seconds(30));
    }
    // The browser is ended before the server it talks to, and processes are counted after both are
    // gone, so whatever is still running then was left behind by the suite.
    static void TearDownTestSuite() {
        if (session_) session_->quit();
        session_.reset();
        server_.reset();
        auto left = testing::descendants_after_settling(seconds(10));
        if (!left.empty()) ADD_FAILURE() << "left running:\n" << testing::describe(left);
    }

    // The path must begin with a slash, as it is appended to the server's base address unchanged.
    static std::string url(std::string_view path) { return server_->base_url() + std::string(path); }
    BrowserSession& browser() { return *session_; }

    // Static because GoogleTest builds a new fixture object for each case, while the server and
    // the browser have to last for the whole suite.
    static std::unique_ptr<testing::FakeHttpServer> server_;
    static std::optional<BrowserSession> session_;
};

std::unique_ptr<testing::FakeHttpServer> BrowserPageTest::server_;
std::optional<BrowserSession> BrowserPageTest::session_;

TEST_F(BrowserPageTest, OpensAPageAndReadsItsTitleAndVisibleText) {
    // Other cases open /page on the same server; without this their requests would break the count
    // of one below.
    server_->clear_requests();
    browser().open(url("/page"));
    // An ASSERT, because the next check reads element 0 and must not run on an empty list.
    ASSERT_EQ(server_->requests_to("/page").size(), 1u);
    // The browser really runs headless.
    EXPECT_THAT(server_->requests_to("/page")[0].header("User-Agent"), HasSubstr("HeadlessChrome"));

    EXPECT_EQ(browser().title(), "Smoke Café – Übersicht");
    EXPECT_EQ(browser().find_element(By::css_selector, "#mixed").text(), "Visible text");
    Element body = browser().find_element(By::tag_name, "body");
    EXPECT_EQ(body.tag_name(), "body");
    // The text is as rendered: the heading and the paragraph are blocks, so a newline parts them,
    // and the hidden span adds nothing.
    EXPECT_EQ(body.text(), "Welcome\nVisible text");
    EXPECT_EQ(browser().wait_for_element(By::tag_name, "body", seconds(10), WaitFor::present).text(),
              "Welcome\nVisible text");
}

TEST_F(BrowserPageTest, TypesChoosesAndClicksAsTheFormSubmissionShows) {
    struct Case {
        const char* typed;
        const char* option;
    };
    // The second case needs percent-encoding for its letters and its '&', and picks the option
    // with the awkward value. The third types nothing, so the field must arrive empty, and it
    // chooses "red", which the page has already selected.
    const Case cases[] = {{"hello world", "green"}, {"Grüße & more", "a\"b\\c"}, {"", "red"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        server_->clear_requests();
        browser().open(url("/form"));
        Element field = browser().wait_for_element(By::css_selector, "#q", seconds(10), WaitFor::present);
        field.clear();
        field.type(c.typed);
        browser().wait_for_element(By::css_selector, "#color", seconds(10), WaitFor::present).select_by_value(c.option);
        browser().wait_for_element(By::css_selector, "#go", seconds(10), WaitFor::clickable).click();
        // Ties the checks below to the page after the submission; read too early, the title could
        // still be "Form" and the request might not have been recorded.
        browser().wait_for_element(By::css_selector, "#done", seconds(10), WaitFor::present);

        EXPECT_EQ(browser().title(), "Done");
        auto submitted = server_->requests_to("/submit");
        ASSERT_EQ(submitted.size(), 1u);
        // The preset text was cleared, not typed after.
        EXPECT_EQ(form_field(submitted[0].query, "q"), c.typed);
        EXPECT_EQ(form_field(submitted[0].query, "color"), c.option);
    }
}

// Replacing a field's text reads the field once; only a field that holds something, or that the
// driver must judge itself, is cleared before the keys are sent.
TEST_F(BrowserPageTest, ReplacingTextClearsOnlyAFieldThatNeedsIt) {
    struct Case {
        const char* selector;
        std::optional<std::string> type;  // the `type` property told
        std::string after;                // the field's value or text afterwards
        std::uint64_t commands;           // the read, a clear when needed, the keys
    };
    // The counts add up from the steps: an empty field costs the read and the keys, which is 2,
    // while "#preset" holds "old" and needs a clear between them, which is 3. "#editor" is a div
    // without a type property, so its type is expected as an empty string, not as a missing one.
    const Case cases[] = {
        {"#empty", "text", "typed", 2},
        {"#preset", "text", "typed", 3},
        {"#secret", "password", "typed", 2},
        {"#notes", "textarea", "typed", 2},
        {"#editor", "", "typed", 3},  // not a text field: the driver's clear decides
    };
    browser().open(url("/fields"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        Element field = browser().find_element(By::css_selector, c.selector);
        // Taken after the lookup, so find_element is not part of the difference. The script that
        // reads the field back runs after the count has been checked, for the same reason.
        const auto before = webdriver_commands_sent();
        EXPECT_EQ(field.replace_text("typed", true), c.type);
        EXPECT_EQ(webdriver_commands_sent() - before, c.commands);
        // WebDriver's form for an element in script arguments: an object whose single key marks it
        // as a reference. The browser turns it back into the DOM node, which the script gets as
        // arguments[0].
        Json args = Json::array({Json{{std::string(ELEMENT_REFERENCE_KEY), field.id()}}});
        // Inputs and the textarea have a value property; the editable div does not, so its
        // textContent is read instead. The result comes back as JSON text and is parsed before it
        // is compared.
        EXPECT_EQ(parse_json(browser().execute_script("var e = arguments[0]; return 'value' in e ? e.value : e.textContent;",
                                                      to_plain_text(args))),
                  Json(c.after));
    }
    // A read-only field is refused as the driver's clear refuses it, never typed into quietly.
    try {
        browser().find_element(By::css_selector, "#fixed").replace_text("typed", false);
        ADD_FAILURE() << "expected a failure";
    } catch (const WebDriverError& e) {
        EXPECT_EQ(e.name(), "invalid element state");
    }
}

// One read of the list, then a click for each option that needs choosing.
TEST_F(BrowserPageTest, ChoosingReadsTheListOnceAndClicksWhatIsNotChosenYet) {
    browser().open(url("/fields"));
    // Reads the selection from the DOM, independently of select_by_value, and gives the labels in
    // document order. Labels are used because both "m" options share a value and could not be told
    // apart by it.
    auto chosen = [this](const char* list) {
        return parse_json(browser().execute_script(
            std::string("return Array.from(document.querySelector('") + list +
                "').selectedOptions).map(function (o) { return o.textContent; });",
            "[]"));
    };
    struct Case {
        const char* list;
        const char* value;
        Json chosen;
        std::uint64_t commands;
    };
    // The order matters, since the page is opened once: the second row finds the selection the
    // first one made. 3 commands are the read and a click on each of "M" and "M again"; 1 is the
    // read alone. In "#grouped" the browser has preselected "New", the first option that is not
    // disabled.
    const Case cases[] = {
        {"#sizes", "m", Json::array({"M", "M again"}), 3},  // several may be chosen: each option of the value
        {"#sizes", "m", Json::array({"M", "M again"}), 1},  // already chosen: nothing to click
        {"#grouped", "new", Json::array({"New"}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + c.value);
        Element list = browser().find_element(By::css_selector, c.list);
        const auto before = webdriver_commands_sent();
        list.select_by_value(c.value);
        // Checked before chosen() is called, because that runs a script and so sends a command of
        // its own.
        EXPECT_EQ(webdriver_commands_sent() - before, c.commands);
        EXPECT_EQ(chosen(c.list), c.chosen);
    }
    // An option in a disabled group or list is as disabled as one marked so itself.
    for (const char* list : {"#grouped", "#locked"}) {
        SCOPED_TRACE(list);
        try {
            // Neither option carries the disabled attribute itself: "old" gets it from its
            // optgroup and "only" from its select.
            browser().find_element(By::css_selector, list).select_by_value(std::string(list) == "#grouped" ? "old" : "only");
            ADD_FAILURE() << "expected a failure";
        } catch (const WebDriverError& e) {
            EXPECT_EQ(e.name(), "element not interactable");
            EXPECT_THAT(e.what(), HasSubstr("the option is disabled"));
        }
    }
}

TEST_F(BrowserPageTest, WaitsReturnOnceTheConditionHoldsAndTimeOutOtherwise) {
    // Shared ownership, because each route's handler keeps a copy of the pointer. The server lives
    // until the suite ends, so its handlers outlast this map.
    std::map<std::string, std::shared_ptr<Gate>> gates;
    for (const char* name : {"added", "shown", "enabled"}) {
        auto gate = gates[name] = std::make_shared<Gate>();
        server_->route("GET", std::string("/gate/") + name,
                       [gate](const testing::RecordedRequest& r) { return gate->hold(r); });
    }
    // Whatever happens below, no held reply outlives the test.
    struct OpenAll {
        std::map<std::string, std::shared_ptr<Gate>>& gates;
        // Runs on every way out of the test, including the early return of a failed ASSERT, which
        // would otherwise leave replies held for up to 60 s. The guard is declared after the map
        // it refers to, so it is destroyed first.
        ~OpenAll() {
            for (auto& [name, gate] : gates) gate->open();
        }
    } open_all{gates};

    server_->clear_requests();
    browser().open(url("/waits"));
    // holds_now asks the page directly, without the wait under test. It must be false before the
    // wait and true after it, which shows that the wait returned because the condition came true.
    struct Late {
        const char* gate;
        const char* selector;
        WaitFor condition;
        std::function<bool(BrowserSession&)> holds_now;
        const char* text;
    };
    const Late late[] = {
        {"added", "#added-late", WaitFor::present,
         [](BrowserSession& b) {
             // Absence is reported by an exception, so this turns it into the false that the check
             // before the wait expects.
             try {
                 b.find_element(By::css_selector, "#added-late");
                 return true;
             } catch (const WebDriverError&) {
                 return false;
             }
         },
         "added"},
        {"shown", "#shown-late", WaitFor::visible,
         [](BrowserSession& b) { return b.find_element(By::css_selector, "#shown-late").displayed(); }, "now visible"},
        {"enabled", "#enabled-late", WaitFor::clickable,
         [](BrowserSession& b) { return b.find_element(By::css_selector, "#enabled-late").enabled(); },
         "now enabled"},
    };
    for (const auto& c : late) {
        SCOPED_TRACE(c.selector);
        // Not there yet when the wait starts: the wait has to poll until the gate opens.
        ASSERT_FALSE(c.holds_now(browser()));
        // Opens the gate from a second thread while this one is blocked in the wait. The 200 ms
        // delay lets the wait begin with the condition unmet.
        std::thread opener([&] {
            std::this_thread::sleep_for(milliseconds(200));
            gates[c.gate]->open();
        });
        Element e = browser().wait_for_element(By::css_selector, c.selector, seconds(10), c.condition);
        opener.join();
        EXPECT_EQ(e.text(), c.text);
        EXPECT_TRUE(c.holds_now(browser()));
        // The page asks for each gate once, as it loads, so a count of one shows that the page was
        // not loaded again during the wait.
        EXPECT_EQ(server_->requests_to(std::string("/gate/") + c.gate).size(), 1u);
    }

    struct Never {
        const char* selector;
        WaitFor condition;
        const char* expected;
    };
    // The whole message is compared, including the state at the last check. "#hidden" appears
    // twice: asked to be clickable, it is still reported as not displayed, because display is
    // looked at before whether it is enabled.
    const Never never[] = {
        {"#never", WaitFor::present, R"(css selector "#never" was not present within 0.3 s (last check: not found))"},
        {"#hidden", WaitFor::visible,
         R"(css selector "#hidden" was not visible within 0.3 s (last check: present, not displayed))"},
        {"#disabled", WaitFor::clickable,
         R"(css selector "#disabled" was not clickable within 0.3 s (last check: displayed, not enabled))"},
        {"#hidden", WaitFor::clickable,
         R"(css selector "#hidden" was not clickable within 0.3 s (last check: present, not displayed))"},
    };
    for (const auto& c : never) {
        SCOPED_TRACE(c.expected);
        try {
            browser().wait_for_element(By::css_selector, c.selector, milliseconds(300), c.condition);
            ADD_FAILURE() << "the wait should have timed out";
        } catch (const WebDriverError& e) {
            // The same name also opens the message, so what() reads "timeout: " followed by the
            // text in the table.
            EXPECT_EQ(e.name(), "timeout");
            EXPECT_EQ(std::string(e.what()), std::string("timeout: ") + c.expected);
        }
    }
}

// A long wait checks often in its first second only: an element that never comes costs about 50
// lookups in that second and 10 a second after it, rather than 50 a second throughout.
TEST_F(BrowserPageTest, ALongWaitChecksLessOftenAfterItsFirstSecond) {
    browser().open(url("/form"));
    const auto before = webdriver_commands_sent();
    EXPECT_THROW(browser().wait_for_element(By::css_selector, "#never", milliseconds(3000), WaitFor::present),
                 WebDriverError);
    // Waiting 3 s at a steady 50 lookups a second would make about 150, far over the limit. The
    // limit is 50 for the first second and 2 × 10 for the other two, with 2 to spare. The lower
    // bound catches a wait that hardly polls.
    const auto lookups = webdriver_commands_sent() - before;
    // 50 + 20 at most; a busy machine makes fewer.
    EXPECT_LE(lookups, 72u);
    EXPECT_GE(lookups, 10u);
}

TEST_F(BrowserPageTest, RefusalsFailAtOnceWithTheDriversReadableMessage) {
    browser().open(url("/form"));
    // error is the WebDriver error code and must match exactly; message_part needs to occur
    // somewhere in the text.
    struct Case {
        const char* name;
        std::function<void(BrowserSession&)> act;
        const char* error;
        const char* message_part;
    };
    const Case cases[] = {
        {"missing element",
         [](BrowserSession& b) { b.find_element(By::css_selector, "#nope"); },
         "no such element",
         R"(no such element: Unable to locate element: {"method":"css selector","selector":"#nope"})"},
        {"missing tag", [](BrowserSession& b) { b.find_element(By::tag_name, "marquee"); }, "no such element",
         R"("method":"tag name","selector":"marquee")"},
        {"bad selector", [](BrowserSession& b) { b.find_element(By::css_selector, "##bad"); }, "invalid selector",
         "invalid selector"},
        // Waiting cannot mend a bad selector: the wait fails at once rather than timing out.
        {"bad selector in a wait",
         [](BrowserSession& b) { b.wait_for_element(By::css_selector, "##bad", seconds(60), WaitFor::present); },
         "invalid selector", "invalid selector"},
        {"choose on a text field",
         [](BrowserSession& b) { b.find_element(By::css_selector, "#q").select_by_value("green"); },
         "invalid argument", R"(cannot choose option "green" in css selector "#q": it is <input>, not <select>)"},
        {"choose a missing value",
         [](BrowserSession& b) { b.find_element(By::css_selector, "#color").select_by_value("purple"); },
         "no such element", R"(cannot choose option "purple" in css selector "#color": no option has that value)"},
        {"choose a disabled option",
         [](BrowserSession& b) { b.find_element(By::css_selector, "#color").select_by_value("off"); },
         "element not interactable", "the option is disabled"},
        {"empty address", [](BrowserSession& b) { b.open(""); }, "invalid argument", "invalid argument"},
        {"address without scheme", [](BrowserSession& b) { b.open("not a url"); }, "invalid argument",
         "invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.act(browser());
            ADD_FAILURE() << "expected a failure";
        } catch (const WebDriverError& e) {
            std::string message = e.what();
            EXPECT_EQ(e.name(), c.error);
            EXPECT_THAT(message, HasSubstr(c.message_part));
            // ChromeDriver appends lines about the session and the browser to its messages. These
            // two checks require that they are cut off and that one line is left.
            EXPECT_THAT(message, Not(HasSubstr("Session info")));
            EXPECT_THAT(message, Not(HasSubstr("\n")));
        }
    }
    // Nothing above changed the form: the failed choices chose nothing.
    browser().open(url("/form"));
    EXPECT_EQ(browser().title(), "Form");
}

TEST_F(BrowserPageTest, ConsoleLogHoldsErrorsAsSevere) {
    // Reading the log empties it. Entries left from other pages would fail the check below that
    // each message names /console.
    browser().console_log();  // what earlier pages left
    browser().open(url("/console"));
    // Kept in a variable because a second read would no longer return these entries.
    auto entries = browser().console_log();
    // The level must be equal, while the text may stand anywhere in the message, which also
    // carries the page's address.
    auto has = [&](const char* level, const char* text) {
        for (const auto& e : entries)
            if (e.level == level && e.message.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("SEVERE", "\"bad thing happened\""));
    EXPECT_TRUE(has("SEVERE", "Uncaught Error: boom"));
    EXPECT_TRUE(has("INFO", "\"just info\""));
    for (const auto& e : entries) EXPECT_THAT(e.message, HasSubstr(url("/console"))) << e.message;
    // The driver hands each entry out once.
    EXPECT_TRUE(browser().console_log().empty());
}

TEST_F(BrowserPageTest, ScreenshotIsThePngOfTheViewport) {
    browser().open(url("/page"));
    std::string png = base64_decode(browser().screenshot_base64());
    // The reads below go up to byte 23: 8 bytes of signature, 4 of chunk length, 4 of chunk type,
    // then width and height with 4 each.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // Reads a big-endian 32-bit number. The casts keep bytes from 0x80 up from being
    // sign-extended: 1920 is stored as 00 00 07 80, giving 7 × 256 + 128, where a signed last byte
    // would count as -128.
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    // The window is 1920 wide; the viewport is the window less the browser's own frame.
    EXPECT_EQ(be32(16), 1920);
    EXPECT_GT(be32(20), 500);
    EXPECT_LE(be32(20), 1080);
}

TEST_F(BrowserPageTest, OpeningFailsOnceLoadingTakesLongerThanThePageLoadLimit) {
    server_->clear_requests();
    // The server holds /slow for 5 s, so a limit of 1 s passes first.
    browser().set_page_load_timeout(seconds(1));
    try {
        browser().open(url("/slow"));
        ADD_FAILURE() << "the page should not have loaded in time";
    } catch (const WebDriverError& e) {
        EXPECT_EQ(e.name(), "timeout");
        EXPECT_THAT(std::string(e.what()), Not(HasSubstr("Session info")));
    }
    EXPECT_EQ(server_->requests_to("/slow").size(), 1u);
    // Later cases share the session and would otherwise keep the 1 s limit. Opening an ordinary
    // page afterwards shows that a load that timed out leaves the session usable.
    browser().set_page_load_timeout(seconds(30));
    browser().open(url("/page"));
    EXPECT_EQ(browser().title(), "Smoke Café – Übersicht");
}

TEST(BrowserLifecycle, QuitEndsTheSessionTheBrowserAndTheDriver) {
    testing::adopt_orphans();
    // Declared before the session, so the browser's folder is created inside it and the directory
    // outlives the session at the end of the test.
    testing::PrivateTmpdir tmp;
    testing::FakeHttpServer server;
    server.route("GET", "/page", testing::html_reply(kPage));

    BrowserSession session = create_driver(true);
    // The browser's profile lives in the session's own temporary folder.
    auto files = tmp.contents();
    EXPECT_THAT(files, ::testing::Contains(::testing::HasSubstr("org.chromium.Chromium.scoped_dir")));
    EXPECT_TRUE(session.is_open());
    EXPECT_FALSE(session.session_id().empty());
    // Kept in a named variable because browser points into it; the pointer would dangle if the
    // loop ran over a temporary.
    auto running = testing::live_descendants();
    bool driver_seen = false;
    const testing::ProcessInfo* browser = nullptr;
    for (const auto& p : running) {
        driver_seen |= p.cmdline.find("chromedriver") != std::string::npos;
        // Chromium's helper processes carry a --type= argument and the main process does not, so
        // this picks the one whose command line holds the flags checked below.
        if (p.cmdline.find("--remote-debugging-port") != std::string::npos &&
            p.cmdline.find("--type=") == std::string::npos)
            browser = &p;
    }
    EXPECT_TRUE(driver_seen) << testing::describe(running);
    ASSERT_NE(browser, nullptr) << testing::describe(running);
    for (const char* arg : {"--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                            "--window-size=1920,1080"})
        EXPECT_THAT(browser->cmdline, HasSubstr(arg));

    session.open(server.base_url() + "/page");
    session.quit();
    EXPECT_FALSE(session.is_open());
    // A second quit must be harmless, since callers may quit by hand before the destructor runs.
    EXPECT_NO_THROW(session.quit());
    try {
        session.title();
        ADD_FAILURE() << "a closed session should refuse commands";
    } catch (const WebDriverError& e) {
        EXPECT_EQ(e.name(), "invalid session id");
    }
    auto left = testing::descendants_after_settling(seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
    EXPECT_THAT(tmp.contents(), ::testing::IsEmpty());

    // A session that goes out of scope without quit ends all the same.
    {
        BrowserSession dropped = create_driver(true);
        dropped.open(server.base_url() + "/page");
        // Shows that there is something to end. Without it, the empty list after the block would
        // also pass if no browser had started.
        EXPECT_FALSE(testing::live_descendants().empty());
    }
    left = testing::descendants_after_settling(seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
    EXPECT_THAT(tmp.contents(), ::testing::IsEmpty());
}

// Chromium does not end by itself when its driver is killed; the driver's keeper ends it.
TEST(BrowserLifecycle, ABrowserEndsWithItsDriver) {
    testing::adopt_orphans();
    testing::PrivateTmpdir tmp;
    testing::FakeHttpServer server;
    server.route("GET", "/page", testing::html_reply(kPage));

    BrowserSession session = create_driver(true);
    session.open(server.base_url() + "/page");
    pid_t driver = 0;
    bool browser_seen = false;
    for (const auto& p : testing::live_descendants()) {
        if (p.cmdline.find("chromedriver --port=0") != std::string::npos) driver = p.pid;
        browser_seen |= p.cmdline.find("--remote-debugging-port") != std::string::npos;
    }
    // Stops here if no driver was found: kill() with pid 0 signals the caller's whole process
    // group, so the test would kill itself.
    ASSERT_NE(driver, 0) << testing::describe(testing::live_descendants());
    ASSERT_TRUE(browser_seen);

    ::kill(driver, SIGKILL);
    auto left = testing::descendants_after_settling(seconds(5));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
    EXPECT_THAT(tmp.contents(), ::testing::IsEmpty());
    // The session fails at once rather than waiting on a driver that is gone, and says so.
    try {
        // Only BrowserGoneError is caught, so an error of another type escapes the handler and
        // fails the test.
        session.title();
        ADD_FAILURE() << "a session whose driver was killed should refuse commands";
    } catch (const BrowserGoneError& e) {
        EXPECT_THAT(e.what(), HasSubstr("the browser is gone: the driver "));
    }
    // The loss was told by the command that met it; closing has nothing left to say.
    EXPECT_NO_THROW(session.quit());
}

// Gives the main browser process, the one without --type=, or 0 if there is none. Callers must
// rule out 0 before passing it to kill(), which would then signal their own process group.
pid_t browser_process() {
    for (const auto& p : testing::live_descendants())
        if (p.cmdline.find("--remote-debugging-port") != std::string::npos && p.cmdline.find("--type=") == std::string::npos)
            return p.pid;
    return 0;
}

// Gives the first driver found, or 0 if there is none, with the same duty to check before
// signalling. A test running several drivers at once cannot choose between them with this.
pid_t driver_process() {
    for (const auto& p : testing::live_descendants())
        if (p.cmdline.find("chromedriver --port=0") != std::string::npos) return p.pid;
    return 0;
}

// The out-of-memory killer takes the browser: the next command says the browser is gone, and so does
// every later one, at once, instead of each failing on its own.
TEST(BrowserLifecycle, ABrowserKilledUnderTheSessionLosesTheSession) {
    testing::adopt_orphans();
    testing::PrivateTmpdir tmp;
    testing::FakeHttpServer server;
    server.route("GET", "/page", testing::html_reply(kPage));

    BrowserSession session = create_driver(true);
    session.open(server.base_url() + "/page");
    const pid_t browser = browser_process();
    ASSERT_NE(browser, 0) << testing::describe(testing::live_descendants());
    ::kill(browser, SIGKILL);

    // Keeps the first message, so that the later command can be held to exactly the same text.
    std::string first;
    try {
        session.find_element(By::css_selector, "#heading");
        ADD_FAILURE() << "a session whose browser was killed should refuse commands";
    } catch (const BrowserGoneError& e) {
        first = e.what();
    }
    EXPECT_THAT(first, HasSubstr("the browser is gone: invalid session id"));
    try {
        // The wait could go on for 10 s, but it must report the lost browser and not treat it as
        // an element that has yet to appear.
        session.wait_for_element(By::css_selector, "#heading", seconds(10), WaitFor::present);
        ADD_FAILURE() << "a lost session should refuse every later command";
    } catch (const BrowserGoneError& e) {
        EXPECT_EQ(e.what(), first);
    }
    // No quit has happened yet: the loss itself closes the session.
    EXPECT_FALSE(session.is_open());
    EXPECT_NO_THROW(session.quit());
    auto left = testing::descendants_after_settling(seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
    EXPECT_THAT(tmp.contents(), ::testing::IsEmpty());
}

// A driver that stops answering (here: stopped by a signal) holds a command only up to the command
// limit: then the driver and its browser are ended, and the error names the command that hung.
TEST(BrowserLifecycle, ADriverThatStopsAnsweringIsEndedPastTheCommandLimit) {
    testing::adopt_orphans();
    testing::PrivateTmpdir tmp;
    testing::FakeHttpServer server;
    server.route("GET", "/page", testing::html_reply(kPage));

    // The last argument is the command limit, kept at 2 s so that the test is short; the same
    // figure comes back in the expected message.
    BrowserSession session = create_driver(true, find_browser_install(""), {}, seconds(2));
    session.set_page_load_timeout(seconds(30));
    session.open(server.base_url() + "/page");
    const pid_t driver = driver_process();
    // Guards the signal below against pid 0. A process stopped by SIGSTOP stays alive with its
    // connections open, so the waiting command sees neither an error nor an end of stream, and
    // only a time limit can release it.
    ASSERT_NE(driver, 0) << testing::describe(testing::live_descendants());
    ::kill(driver, SIGSTOP);

    try {
        session.title();
        ADD_FAILURE() << "a frozen driver should not hold the command for ever";
    } catch (const BrowserGoneError& e) {
        EXPECT_THAT(e.what(), HasSubstr("the browser is gone: the driver did not answer GET /title within 2 s; it "
                                        "was ended with its browser"));
    }
    // Nothing frozen is left behind: the stopped driver, its browser and their helpers are gone.
    auto left = testing::descendants_after_settling(seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
    EXPECT_THROW(session.title(), BrowserGoneError);
    EXPECT_NO_THROW(session.quit());
    EXPECT_THAT(tmp.contents(), ::testing::IsEmpty());
}

// The early factory's first session runs on the driver it started at once; a driver nobody asked for
// goes with the factory.
TEST(BrowserLifecycle, AnEarlyDriverServesTheFirstSessionOrEndsWithItsFactory) {
    testing::adopt_orphans();
    testing::PrivateTmpdir tmp;
    testing::FakeHttpServer server;
    server.route("GET", "/page", testing::html_reply(kPage));
    // Lists the pids of the running drivers. Comparing two such lists tells whether a driver was
    // reused or a new one started, which a count alone could not.
    auto drivers = [] {
        std::vector<pid_t> pids;
        for (const auto& p : testing::live_descendants())
            if (p.cmdline.find("chromedriver --port=0") != std::string::npos) pids.push_back(p.pid);
        return pids;
    };

    {
        BrowserFactory factory = early_real_browser({});
        // Started before anyone asked for a browser (the guard only bounds a hang).
        auto early = drivers();
        // Looks every 5 ms until a driver appears. The list is read again in the loop's step, so
        // the condition always judges a fresh one.
        for (auto guard = std::chrono::steady_clock::now() + seconds(10);
             early.empty() && std::chrono::steady_clock::now() < guard; early = drivers())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(early.size(), 1u) << testing::describe(testing::live_descendants());
        auto first = factory(true, {});
        first->open(server.base_url() + "/page");
        EXPECT_EQ(first->title(), "Smoke Café – Übersicht");
        // The same pid as before the session was asked for: it took over the waiting driver and no
        // other was started.
        EXPECT_EQ(drivers(), early);
        first->quit();
        // A later session starts its own driver.
        auto second = factory(true, {});
        auto now = drivers();
        // One driver, not two: the first session's has gone with its quit, and the pid check below
        // shows that this one is new.
        ASSERT_EQ(now.size(), 1u);
        EXPECT_NE(now, early);
        second->quit();
    }
    {
        BrowserFactory unused = early_real_browser({});
        auto started = drivers();
        for (auto guard = std::chrono::steady_clock::now() + seconds(10);
             started.empty() && std::chrono::steady_clock::now() < guard; started = drivers())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Confirms that the unused driver did start. Otherwise the check after the block, that
        // nothing is left, would prove nothing about the factory ending it.
        EXPECT_EQ(started.size(), 1u);
    }
    auto left = testing::descendants_after_settling(seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
    EXPECT_THAT(tmp.contents(), ::testing::IsEmpty());
}

// A stop kills the sessions opened on its token, fails the calls blocked in them, refuses new ones,
// and leaves a session on another token running.
TEST(BrowserLifecycle, StopEndsTheSessionsOnItsTokenOnly) {
    testing::adopt_orphans();
    testing::PrivateTmpdir tmp;
    testing::FakeHttpServer server;
    server.route("GET", "/page", testing::html_reply(kPage));
    // Answers long after the test would otherwise have given up.
    testing::Reply stalled = testing::html_reply("<title>late</title>");
    stalled.delay = std::chrono::seconds(120);
    server.route("GET", "/stalled", stalled);

    // Two independent sources: stopping the first must reach busy and idle, while bystander hangs
    // on the second.
    StopSource stop;
    StopSource other;
    BrowserSession busy = create_driver(true, stop.get_token());
    BrowserSession idle = create_driver(true, stop.get_token());
    BrowserSession bystander = create_driver(true, other.get_token());
    // Longer than the 120 s the server stalls, so the page load limit cannot end the blocked call
    // before the stop does.
    busy.set_page_load_timeout(std::chrono::seconds(300));
    idle.open(server.base_url() + "/page");

    // Written by the caller thread and read after join(), which orders the two accesses, so it
    // needs no lock.
    std::string blocked_error;
    std::thread caller([&] {
        try {
            busy.open(server.base_url() + "/stalled");
            blocked_error = "(the page opened)";
        } catch (const std::exception& e) {
            blocked_error = e.what();
        }
    });
    // Once the browser has asked for the page, the call is blocked in the driver.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits up to 100 ms at a time for one more request of any kind, then looks again for
    // /stalled; the deadline bounds the whole at about 30 s.
    while (server.requests_to("/stalled").empty() && std::chrono::steady_clock::now() < deadline)
        server.wait_for_requests(server.requests().size() + 1, std::chrono::milliseconds(100));
    // Only recorded here and asserted after join(). A failed ASSERT returns from the test, and
    // destroying a thread that has not been joined calls std::terminate.
    bool blocked = server.requests_to("/stalled").size() == 1;
    // Must come before the join, which would otherwise sit out the stalled reply.
    stop.request_stop();
    caller.join();
    ASSERT_TRUE(blocked) << "the browser never asked for the stalled page";
    EXPECT_THAT(blocked_error, HasSubstr("browser session aborted"));

    try {
        idle.title();
        ADD_FAILURE() << "a stopped session should refuse commands";
    } catch (const WebDriverError& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("browser session aborted"));
    }
    // Quitting what the stop already ended is quiet.
    EXPECT_NO_THROW(busy.quit());
    EXPECT_NO_THROW(idle.quit());
    // The token stays stopped, so a session asked for afterwards is refused with StoppedError.
    EXPECT_THROW(create_driver(true, stop.get_token()), StoppedError);

    bystander.open(server.base_url() + "/page");
    EXPECT_EQ(bystander.title(), "Smoke Café – Übersicht");
    // One request from idle before the stop and one from bystander after it.
    EXPECT_EQ(server.requests_to("/page").size(), 2u);
    bystander.quit();

    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
    // The killed browsers' profiles went with the sessions.
    EXPECT_THAT(tmp.contents(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace smoke
