// The pure pieces of the driver protocol: what ChromeDriver prints and answers, read back correctly.
#include "services/browser/webdriver_wire.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace smoke::webdriver {
namespace {

// Where found is false the remaining fields are placeholders, as the loop moves on before
// comparing them.
struct VersionCase {
    const char* output;
    bool found;
    const char* product;
    const char* version;
    int major;
};

// The version needs digits joined by dots, and the product is the text before it on the same line.
// "Chromium 99.1.2" after a warning line gives product "Chromium", version "99.1.2" and major 99.
TEST(VersionOutput, ReadsProductVersionAndMajor) {
    const VersionCase cases[] = {
        {"Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)\n", true, "Chromium", "156.0.8078.149", 156},
        {"Google Chrome 120.0.6099.109 \n", true, "Google Chrome", "120.0.6099.109", 120},
        {"ChromeDriver 156.0.8078.149 (9f3bdf990179fe1c34dbeb23fef51d8b854c6410-refs/branch-heads/8078@{#2633})\n",
         true, "ChromeDriver", "156.0.8078.149", 156},
        {"Google Chrome for Testing 121.0.6167.85", true, "Google Chrome for Testing", "121.0.6167.85", 121},
        // A wrapper's warning line before the version line does not become part of the product.
        {"warning: something odd\nChromium 99.1.2\n", true, "Chromium", "99.1.2", 99},
        // Digits inside a word are not a version.
        {"x86_64 build abc1.2\n", false, "", "", 0},
        {"", false, "", "", 0},
        {"usage: chromedriver [OPTIONS]", false, "", "", 0},
        // A bare number is no version.
        {"Chromium 156\n", false, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto v = parse_version_output(c.output);
        // Stops the test on a mismatch, so that v is dereferenced below only when it holds a
        // value.
        ASSERT_EQ(v.has_value(), c.found);
        if (!c.found) continue;
        EXPECT_EQ(v->product, c.product);
        EXPECT_EQ(v->version, c.version);
        EXPECT_EQ(v->major, c.major);
    }
}

// The full stop after the number is what marks it as complete. The "on port 0" of the starting
// line must not be taken for the answer: it is the port asked for, while the success line names
// the one in use.
TEST(DriverBanner, PortIsReadOnlyOnceTheLineIsComplete) {
    // A port of 0 in this table means that none may be read. 99999 is refused because ports end at
    // 65535.
    const std::pair<const char*, int> cases[] = {
        {"Starting ChromeDriver 156.0 on port 0\nOnly local connections are allowed.\n"
         "ChromeDriver was started successfully on port 42799.\n",
         42799},
        {"Starting ChromeDriver 156.0 on port 0\n", 0},
        // Still being written: "4279" may become "42799".
        {"ChromeDriver was started successfully on port 4279", 0},
        {"ChromeDriver was started successfully on port .\n", 0},
        {"ChromeDriver was started successfully on port 99999.\n", 0},
    };
    for (const auto& [output, port] : cases) {
        SCOPED_TRACE(output);
        auto p = parse_driver_port(output);
        if (port == 0) {
            EXPECT_FALSE(p.has_value());
        } else {
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(*p, port);
        }
    }
}

// The version must follow "Starting ChromeDriver" directly. With "(unknown) 1.2" the number comes
// too late and nothing is read, and the success line, which has no version, gives nothing either.
TEST(DriverBanner, TheDriverNamesItsOwnVersion) {
    const std::pair<const char*, const char*> cases[] = {
        {"Starting ChromeDriver 156.0.8078.149 (9f3bdf99-refs/branch-heads/8078@{#2633}) on port 0\n"
         "Only local connections are allowed.\n",
         "156.0.8078.149"},
        {"Starting ChromeDriver 120.0.6099.109 on port 9515\n", "120.0.6099.109"},
        // The line is still being written, or the driver is not ChromeDriver.
        {"Starting ChromeDriver ", ""},
        {"Starting ChromeDriver (unknown) 1.2 on port 0\n", ""},
        {"ChromeDriver was started successfully on port 42799.\n", ""},
    };
    for (const auto& [output, version] : cases) {
        SCOPED_TRACE(output);
        auto v = parse_driver_banner_version(output);
        // An empty expected version stands for no result.
        if (!*version) {
            EXPECT_FALSE(v.has_value());
            continue;
        }
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->version, version);
        EXPECT_EQ(v->product, "ChromeDriver");
    }
}

// The driver's major version alone makes a refusal. The browser's version is optional and stays
// empty when the message lacks it, as in the case for 79. Where it is present it ends before "
// with binary path".
TEST(VersionRefusal, BothVersionsAreReadFromTheDriversRefusal) {
    struct Case {
        const char* message;
        int driver_major;  // 0: no version refusal
        const char* browser_version;
    };
    const Case cases[] = {
        {"session not created: This version of ChromeDriver only supports Chrome version 121\n"
         "Current browser version is 120.0.6099.224 with binary path /app/.apt/usr/bin/google-chrome",
         121, "120.0.6099.224"},
        // As the session's cleaned message joins the lines.
        {"session not created: cannot connect to chrome at 127.0.0.1:54339; from session not created: This "
         "version of ChromeDriver only supports Chrome version 150; Current browser version is 149.0.7827.156",
         150, "149.0.7827.156"},
        {"session not created: This version of ChromeDriver only supports Chrome version 79", 79, ""},
        {"session not created: cannot find Chrome binary", 0, ""},
        {"This version of ChromeDriver only supports Chrome version x", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = parse_version_refusal(c.message);
        if (c.driver_major == 0) {
            EXPECT_FALSE(r.has_value());
            continue;
        }
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->driver_major, c.driver_major);
        EXPECT_EQ(r->browser_version, c.browser_version);
    }
}

TEST(VersionRefusal, TheMessageNamesBothSides) {
    const std::pair<const char*, int> majors[] = {
        {"156.0.8078.149 (9f3b-refs/branch-heads/8078@{#2633})", 156}, {"120", 120}, {"", 0}, {"x1.2", 0}};
    // The leading digits count, up to the first character that is not one. Text that does not
    // begin with a digit gives 0, so "x1.2" is 0 and not 1.
    for (const auto& [text, major] : majors) EXPECT_EQ(major_of(text), major) << text;

    EXPECT_EQ(version_mismatch_message("120.0.3.4", "/usr/bin/chromedriver", "156.0.8078.149", "/usr/bin/chromium"),
              "ChromeDriver does not match the browser: ChromeDriver 120.0.3.4 (/usr/bin/chromedriver) drives major "
              "version 120, the browser is version 156.0.8078.149 (/usr/bin/chromium)");
    // A driver version without dots is its own major version, and an empty browser version is
    // written as "unknown", so the sentence still reads whole.
    EXPECT_EQ(version_mismatch_message("121", "/d", "", "/b"),
              "ChromeDriver does not match the browser: ChromeDriver 121 (/d) drives major version 121, the browser "
              "is version unknown (/b)");
}

// Session info, driver info and everything from the stack trace on are dropped, even a plain line
// after the trace. Readable lines that remain are joined with "; ", so the result is a single
// line, and a carriage return at the cut goes too.
TEST(DriverMessage, KeepsTheReadablePartOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"no such element: Unable to locate element: {\"method\":\"css selector\",\"selector\":\"#x\"}\n"
         "  (Session info: chrome=156.0.8078.149)",
         "no such element: Unable to locate element: {\"method\":\"css selector\",\"selector\":\"#x\"}"},
        {"invalid argument\n  (Session info: chrome=156.0.8078.149)", "invalid argument"},
        {"timeout: Timed out receiving message from renderer: 0.914\n  (Session info: chrome=156.0.8078.149)\n"
         "Stacktrace:\n#0 0x5574d29fbf0e <unknown>\n#1 0x5574d230c089 <unknown>\n",
         "timeout: Timed out receiving message from renderer: 0.914"},
        // The cause of a refused session sits on the second line: it is kept.
        {"session not created\nfrom unknown error: no chrome binary at /nonexistent",
         "session not created; from unknown error: no chrome binary at /nonexistent"},
        {"unknown error: x\n#0 0x55 <unknown>\nmore after the trace", "unknown error: x"},
        {"stale element reference: stale element not found\r\n  (Driver info: chromedriver=156.0)",
         "stale element reference: stale element not found"},
        {"", ""},
    };
    for (const auto& [raw, clean] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(clean_driver_message(raw), clean);
    }
}

TEST(SessionRequest, PassesTheBrowserArgumentsInOrderWithConsoleLogging) {
    const std::vector<std::string> headed = {"--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                                             "--window-size=1920,1080"};
    std::vector<std::string> headless = headed;
    // The arguments are compared as ordered lists, so the headless switch has to go in front,
    // where the request puts it.
    headless.insert(headless.begin(), "--headless=new");
    for (bool is_headless : {true, false}) {
        SCOPED_TRACE(is_headless ? "headless" : "headed");
        // Parsing the body first makes the checks independent of key order and spacing.
        Json body = parse_json(new_session_body(is_headless, "/usr/bin/chromium"));
        const Json& always = body.at("capabilities").at("alwaysMatch");
        EXPECT_EQ(always.at("browserName"), "chrome");
        EXPECT_EQ(always.at("goog:chromeOptions").at("binary"), "/usr/bin/chromium");
        EXPECT_EQ(always.at("goog:chromeOptions").at("args").get<std::vector<std::string>>(),
                  is_headless ? headless : headed);
        // Asks for the browser's console log at every level.
        EXPECT_EQ(always.at("goog:loggingPrefs"), Json({{"browser", "ALL"}}));
    }
    // Site isolation given up only when asked, after the fixed arguments.
    headless.push_back("--disable-site-isolation-trials");
    Json body = parse_json(new_session_body(true, "/usr/bin/chromium", /*site_isolation=*/false));
    EXPECT_EQ(body.at("capabilities").at("alwaysMatch").at("goog:chromeOptions").at("args").get<std::vector<std::string>>(),
              headless);
}

// Quotes and backslashes get a backslash. Control characters become a hexadecimal escape closed by
// a space, because CSS would read a following hex digit as part of the number: a newline before
// "b" would turn into \ab. Bytes beyond ASCII pass through unchanged.
TEST(CssString, QuotesSoThatAValueMatchesOnlyItself) {
    const std::pair<const char*, const char*> cases[] = {
        {"green", "\"green\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"two\nlines", "\"two\\a lines\""},
        {"tab\there", "\"tab\\9 here\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"] , option", "\"] , option\""},
    };
    for (const auto& [raw, quoted] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(css_string(raw), quoted);
    }
}

// Trailing zeros and a bare decimal point are dropped: 1500 ms reads "1.5 s", 10000 ms reads "10
// s", and 1 ms still shows as "0.001 s" instead of being rounded away.
TEST(LimitText, ReadsAsSeconds) {
    using std::chrono::milliseconds;
    const std::pair<milliseconds, const char*> cases[] = {
        {milliseconds(10000), "10 s"}, {milliseconds(15000), "15 s"}, {milliseconds(1500), "1.5 s"},
        {milliseconds(250), "0.25 s"}, {milliseconds(1), "0.001 s"},  {milliseconds(0), "0 s"},
    };
    for (const auto& [limit, text] : cases) EXPECT_EQ(describe_limit(limit), text);
}

// An error inside the value decides the outcome, even under status 200, as the stale element case
// shows. A missing message falls back to the error's name, and an error that is not text becomes
// "unknown error". An object without a value under status 200 reads as null.
TEST(DriverAnswer, ValueOrRefusalOrClearError) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string value_or_error, message;
    };
    const Case cases[] = {
        {200, R"({"value": {"sessionId": "abc"}})", true, R"({"sessionId":"abc"})", ""},
        {200, R"({"value": null})", true, "null", ""},
        {200, R"({})", true, "null", ""},
        {404, R"j({"value": {"error": "no such element", "message": "no such element: x\n  (Session info: chrome=1)"}})j",
         false, "no such element", "no such element: x"},
        {200, R"({"value": {"error": "stale element reference"}})", false, "stale element reference",
         "stale element reference"},
        {500, R"({"value": {"error": 7, "message": 8}})", false, "unknown error", "unknown error"},
        {500, R"([1, 2])", false, "unknown error", "unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Answer a = read_answer(c.status, c.body);
        EXPECT_EQ(a.ok, c.ok);
        if (c.ok) {
            // dump() writes compact JSON, so the expected text has no spaces although the bodies
            // do.
            EXPECT_EQ(a.value.dump(), c.value_or_error);
        } else {
            EXPECT_EQ(a.error, c.value_or_error);
            EXPECT_EQ(a.message, c.message);
        }
    }
    // Not JSON, or nested past the reader's limit: a clear error that never quotes the body.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Long and ending in a two-byte character: a message that quoted this body, whole or cut
    // short, would differ from the fixed text expected below.
    const std::string long_text = "<html>" + std::string(300, 'x') + "\xc3\xa9";
    for (const std::string& body : {std::string("<html>Bad gateway</html>"), deep, long_text}) {
        try {
            read_answer(502, body);
            // Reached only if read_answer returned instead of throwing. It records the failure and
            // lets the remaining bodies run.
            ADD_FAILURE() << "read as JSON";
        } catch (const WebDriverError& e) {
            EXPECT_EQ(e.name(), "unknown error");
            // The exact comparison also shows that of the whole answer only the status reaches the
            // message.
            EXPECT_STREQ(e.what(), "ChromeDriver answered HTTP 502 without JSON");
        }
    }
}

}  // namespace
}  // namespace smoke::webdriver
