// The report's building blocks that need no browser: escaping, picture checks, the PNG header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/run_report.hpp"

namespace smoke {
namespace {

TEST(RunReportParts, EscapesEveryMarkupCharacter) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain text \u00e9", "plain text \u00e9"},
        {"<img src=x onerror=\"a('b')\">", "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;"},
        {"&amp; stays text", "&amp;amp; stays text"},
        {"</td></tr><script>", "&lt;/td&gt;&lt;/tr&gt;&lt;script&gt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

TEST(RunReportParts, OnlyBase64PicturesGoIntoAnAttribute) {
    struct Case {
        std::string url;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"data:image/png;base64,iVBORw0KGgo=", true},
        {"data:image/jpeg;base64,/9j/4AAQ+w==", true},
        {"data:image/png;base64,", false},
        {"data:image/svg+xml;base64,PHN2Zz4=", false},
        {"data:image/png;base64,AAAA\" onerror=\"alert(1)", false},
        {"data:image/png;base64,AA AA", false},
        {"https://example.com/a.png", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_picture_data_url(c.url), c.ok) << c.url;
}

TEST(RunReportParts, WidthFromThePngHeader) {
    // The signature and an IHDR of 1920 x 1080, Base64-encoded.
    const std::string header_1920 = "iVBORw0KGgoAAAANSUhEUgAAB4AAAAQ4CAIAAAA=";
    const std::string header_1 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAA=";
    struct Case {
        std::string base64;
        int width;
    };
    const std::vector<Case> cases = {
        {header_1920, 1920}, {header_1, 1}, {"", 0}, {"/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJ", 0},
        {"iVBORw0KGgoAAAANSUhEUgAA!4AAAAQ4CAIAAAA=", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(png_width(c.base64), c.width) << c.base64;
}

}  // namespace
}  // namespace smoke
