// Log lines are valid UTF-8 whatever bytes outside text carries into them: invalid bytes are shown
// as \xNN before any handler sees the record.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "testing/log_capture.hpp"

namespace smoke {
namespace {

TEST(EscapeInvalidUtf8, ShowsEachInvalidByteAndKeepsValidText) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"p\xff" "1", "p\\xff1"},
        {"\x89PNG\r\n\x1a\n", "\\x89PNG\r\n\x1a\n"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},               // a sequence cut short at the end
        {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},     // "/" in two bytes
        {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
        {"\xf4\x90\x80\x80 too high", "\\xf4\\x90\\x80\\x80 too high"},
        {"\xe2\x28\xa1", "\\xe2(\\xa1"},                  // a lead byte whose follower is ASCII
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(text::escape_invalid_utf8(c.in), c.out);
        EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out);
        EXPECT_TRUE(text::is_valid_utf8(text::escape_invalid_utf8(c.in)));
    }
}

// A console handler writing to a file, read back whole.
struct ConsoleFile {
    std::FILE* file = std::tmpfile();
    std::shared_ptr<log::Handler> handler = log::make_console_handler(file);
    ConsoleFile() { log::add_root_handler(handler); }
    ~ConsoleFile() {
        log::remove_root_handler(handler);
        std::fclose(file);
    }
    std::string text() const {
        std::fflush(file);
        std::rewind(file);
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
        return out;
    }
};

TEST(LogUtf8, OutsideBytesReachEveryHandlerEscaped) {
    testing::LogCapture all;
    testing::LogCapture agent("smoke-test-agent");
    ConsoleFile console;

    // An identifier from outside, and a failure whose message names an outside value.
    log::get("smoke-test-agent").info(std::string("Smoke testing project p\xff") + "1");
    try {
        throw Error(std::string("Instruction \x89PNG\xff has no instruction text"));
    } catch (const Error& e) {
        log::get("smoke-test-agent").error(std::string("Instruction poll error: ") + e.what(), e);
    }
    // The JSON reader's own message never quotes the text it read.
    try {
        parse_json("[\"\x89PNG\r\n\x1a\n\xff\xfe\"]");
        ADD_FAILURE() << "binary body parsed";
    } catch (const JsonError& e) {
        EXPECT_TRUE(text::is_valid_utf8(e.what())) << e.what();
        EXPECT_EQ(std::string(e.what()).find("PNG"), std::string::npos) << e.what();
    }
    log::get("smoke-test.replayer").warning("title \xc3");

    auto lines = agent.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO Smoke testing project p\\xff1");
    EXPECT_EQ(lines[1], "ERROR Instruction poll error: Instruction \\x89PNG\\xff has no instruction text");
    EXPECT_EQ(all.lines().back(), "WARNING title \\xc3");
    for (const auto& r : all.records()) {
        EXPECT_TRUE(text::is_valid_utf8(r.message)) << r.message;
        EXPECT_TRUE(text::is_valid_utf8(r.report)) << r.report;
    }
    // The failure's report quotes the same bytes, escaped the same way.
    EXPECT_NE(agent.records()[1].report.find("Instruction \\x89PNG\\xff has"), std::string::npos);

    std::string written = console.text();
    EXPECT_TRUE(text::is_valid_utf8(written)) << written;
    EXPECT_NE(written.find("[INFO] smoke-test-agent: Smoke testing project p\\xff1\n"), std::string::npos) << written;
}

}  // namespace
}  // namespace smoke
