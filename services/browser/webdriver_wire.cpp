/*
 * Turns ChromeDriver's raw output and HTTP answers into typed values, and builds the request body,
 * CSS literals and messages for the other direction. The functions share no state and take what
 * they need as arguments. parse_driver_banner_version cuts out one line and leaves it to
 * parse_version_output, while read_answer sends driver errors through clean_driver_message.
 * Parsers that return an optional give nullopt when their text is not there, so the port and
 * banner parsers can be called again on output that is still growing.
 */
#include "services/browser/webdriver_wire.hpp"

#include "core/unicode.hpp"

#include <cctype>
#include <cstdio>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace smoke::webdriver {
namespace {

// Plain ASCII comparison, unlike std::isdigit, is well defined for the negative char values that
// UTF-8 bytes can have.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) { return text::trim(s, " \t\r\n"); }

// "#12 0x55d4c0ffee <unknown>": one frame of ChromeDriver's native stack.
bool is_stack_frame(std::string_view line) {
    // The size check comes first so that line[1] exists. "#12 0x55" goes on, "#main" is ordinary
    // text.
    if (line.size() < 2 || line[0] != '#' || !is_digit(line[1])) return false;
    std::size_t i = 1;
    while (i < line.size() && is_digit(line[i])) ++i;
    // The number must be followed by a space, so a message line like "#12: failed" is kept.
    return i < line.size() && line[i] == ' ';
}

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr stops at the end of the text, so a line shorter than the prefix compares unequal
    // instead of throwing.
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Tries each word that starts with a digit until one is a dotted number, then takes the text
// before it on the same line as the product. "Chromium 156.0.8078.149 built on Debian" gives
// "Chromium", "156.0.8078.149" and 156.
std::optional<ProgramVersion> parse_version_output(std::string_view output) {
    std::size_t i = 0;
    while (i < output.size()) {
        // A version starts a word: at the start of the text or after a blank.
        bool word_start = i == 0 || is_blank(output[i - 1]);
        // Digits inside a word are passed over: in "v1.2" the 1 follows a letter and the 2 follows
        // a dot, so neither starts a version.
        if (!word_start || !is_digit(output[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        int dots = 0;
        while (end < output.size() && (is_digit(output[end]) || output[end] == '.')) {
            if (output[end] == '.') ++dots;
            ++end;
        }
        std::string_view token = output.substr(i, end - i);
        // Closing dots are punctuation. They leave the count too, so "41234." ends with no dots
        // and is not taken for a version.
        while (!token.empty() && token.back() == '.') {
            token.remove_suffix(1);
            --dots;
        }
        // `end` still lies behind any dots just removed, so "1.2. " ends a word, while "1.2-beta"
        // does not.
        bool word_end = end == output.size() || is_blank(output[end]) || output[end] == ',';
        if (dots >= 1 && word_end) {
            ProgramVersion v;
            std::string_view before = output.substr(0, i);
            // Lines printed before the version's own line, such as warnings, must not end up in
            // the product name.
            if (auto nl = before.rfind('\n'); nl != std::string_view::npos) before = before.substr(nl + 1);
            v.product = std::string(trim(before));
            v.version = std::string(token);
            v.major = 0;
            for (char c : token) {
                if (c == '.') break;
                // Stops before the next digit could overflow an int; a longer first number is cut
                // short, not refused.
                if (v.major > 100000) break;
                v.major = v.major * 10 + (c - '0');
            }
            return v;
        }
        // Resumes behind the rejected token. It holds at least one digit, so the scan moves
        // forward each time.
        i = end;
    }
    return std::nullopt;
}

std::optional<int> parse_driver_port(std::string_view output) {
    constexpr std::string_view marker = "started successfully on port ";
    auto at = output.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + marker.size();
    int port = 0;
    std::size_t digits = 0;
    // Six digits are one more than a valid port can have, which keeps `port` well inside an int; a
    // seventh is caught by the digit check below.
    while (i < output.size() && is_digit(output[i]) && digits < 6) {
        port = port * 10 + (output[i] - '0');
        ++i;
        ++digits;
    }
    // The number must be complete: the banner ends it with "." and a newline.
    if (digits == 0 || i == output.size() || is_digit(output[i])) return std::nullopt;
    if (port <= 0 || port > 65535) return std::nullopt;
    return port;
}

std::optional<ProgramVersion> parse_driver_banner_version(std::string_view output) {
    constexpr std::string_view marker = "Starting ChromeDriver ";
    auto at = output.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view line = output.substr(at + marker.size());
    line = line.substr(0, line.find('\n'));
    auto v = parse_version_output(line);
    // The version must come first: "Starting ChromeDriver (x) 1.2" is no banner of ours.
    if (!v || !v->product.empty()) return std::nullopt;
    // The marker has already consumed the name, which is why the parsed product had to be empty
    // and is filled in here.
    v->product = "ChromeDriver";
    return v;
}

// Reads the leading digits and stops at the first other character, so "156.0.8078.149" gives 156.
// The bound in the loop keeps a long run of digits from overflowing.
int major_of(std::string_view version) {
    int major = 0;
    std::size_t i = 0;
    while (i < version.size() && is_digit(version[i]) && major < 100000) major = major * 10 + (version[i++] - '0');
    return i == 0 ? 0 : major;
}

std::optional<VersionRefusal> parse_version_refusal(std::string_view message) {
    constexpr std::string_view supports = "only supports Chrome version ";
    auto at = message.find(supports);
    if (at == std::string_view::npos) return std::nullopt;
    VersionRefusal refusal;
    std::size_t i = at + supports.size();
    while (i < message.size() && is_digit(message[i]) && refusal.driver_major < 100000)
        refusal.driver_major = refusal.driver_major * 10 + (message[i++] - '0');
    // Without a number after the marker there is nothing to compare, so the text does not count as
    // a refusal.
    if (refusal.driver_major == 0) return std::nullopt;
    constexpr std::string_view current = "Current browser version is ";
    // This sentence is optional: without it the refusal stands and browser_version stays empty.
    // The search covers the whole message, so the order of the two sentences does not matter.
    if (auto c = message.find(current); c != std::string_view::npos) {
        std::size_t start = c + current.size();
        std::size_t end = start;
        while (end < message.size() && (is_digit(message[end]) || message[end] == '.')) ++end;
        std::string_view version = message.substr(start, end - start);
        while (!version.empty() && version.back() == '.') version.remove_suffix(1);
        refusal.browser_version = std::string(version);
    }
    return refusal;
}

std::string version_mismatch_message(const std::string& driver_version, const std::filesystem::path& driver,
                                     const std::string& browser_version, const std::filesystem::path& browser) {
    std::string driver_side = "ChromeDriver " + (driver_version.empty() ? std::string("(version unknown)")
                                                                          : driver_version);
    std::string browser_side = "the browser is version " + (browser_version.empty() ? std::string("unknown")
                                                                                     : browser_version);
    return "ChromeDriver does not match the browser: " + driver_side + " (" + driver.string() +
           ") drives major version " + std::to_string(major_of(driver_version)) + ", " + browser_side + " (" +
           browser.string() + ")";
}

Answer read_answer(int status, std::string_view body) {
    Json parsed;
    try {
        parsed = parse_json(body);
    } catch (const JsonError&) {
        // The body itself stays out of the message: a page's text may hold what was typed.
        throw WebDriverError("unknown error", "ChromeDriver answered HTTP " + std::to_string(status) + " without JSON");
    }
    Answer answer;
    if (const Json* v = member(parsed, "value")) answer.value = *v;
    const Json* error = member(answer.value, "error");
    // Both conditions count: an error member makes even a 200 answer a failure, and a 500 without
    // one is a failure as well.
    if (status >= 200 && status <= 299 && !error) {
        answer.ok = true;
        return answer;
    }
    // A missing code, or one that is not a string, becomes the generic W3C code.
    answer.error = error && error->is_string() ? error->get<std::string>() : "unknown error";
    const Json* message = member(answer.value, "message");
    answer.message = clean_driver_message(message && message->is_string() ? message->get<std::string>() : std::string());
    // A driver that sends no usable text still yields a message, namely the error code.
    if (answer.message.empty()) answer.message = answer.error;
    return answer;
}

std::string clean_driver_message(std::string_view message) {
    std::string out;
    std::string_view rest = message;
    std::string_view first_line;
    bool first = true;
    // `first` lets the loop run once on an empty message. After that, each round takes one line
    // off `rest` until nothing is left.
    while (!rest.empty() || first) {
        auto nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        std::string_view line = trim(raw);
        if (first) first_line = line;
        first = false;
        // Everything from the native trace on is noise for a reader of the log.
        if (starts_with(line, "Stacktrace:") || is_stack_frame(line)) break;
        if (line.empty() || starts_with(line, "(Session info:") || starts_with(line, "(Driver info:"))
            continue;
        if (!out.empty()) out += "; ";
        out.append(line);
    }
    // If every line was dropped, as when the message opens with "Stacktrace:", the first line is
    // better than nothing. An empty message stays empty, and read_answer then puts the error code
    // in its place.
    if (out.empty()) out = std::string(first_line);
    return out;
}

std::vector<std::string> browser_arguments(bool headless, bool site_isolation) {
    std::vector<std::string> args;
    if (headless) args.emplace_back("--headless=new");
    args.emplace_back("--no-sandbox");
    // Chrome then keeps its shared memory files in a temporary directory instead of /dev/shm,
    // which is often too small in containers.
    args.emplace_back("--disable-dev-shm-usage");
    args.emplace_back("--disable-gpu");
    args.emplace_back("--window-size=1920,1080");
    // Frames of other sites in the page's own process: their console errors reach the console log and
    // scripts registered for new documents run in them, as in the page itself. Only when asked: it
    // gives up a guard between the page and the sites it frames.
    if (!site_isolation) args.emplace_back("--disable-site-isolation-trials");
    return args;
}

std::string new_session_body(bool headless, const std::filesystem::path& browser, bool site_isolation) {
    Json chrome_options = Json::object();
    // With no path the key is left out altogether, and ChromeDriver looks for an installed browser
    // itself.
    if (!browser.empty()) chrome_options["binary"] = browser.string();
    chrome_options["args"] = browser_arguments(headless, site_isolation);
    Json always = Json::object();
    always["browserName"] = "chrome";
    always["goog:chromeOptions"] = std::move(chrome_options);
    always["goog:loggingPrefs"] = Json{{"browser", "ALL"}};
    Json body = Json::object();
    // Capabilities under alwaysMatch are mandatory: a driver that cannot meet them refuses the
    // session instead of starting one without them.
    body["capabilities"] = Json{{"alwaysMatch", std::move(always)}};
    return to_plain_text(body);
}

std::string css_string(std::string_view text) {
    std::string out = "\"";
    // The bytes must be unsigned: as signed chars, those of UTF-8 text would be negative, pass the
    // `c < 0x20` test and be escaped one by one. This way they are copied unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == 0) {
            out += "\\fffd ";  // CSS reads NUL as U+FFFD anyway
        } else if (c < 0x20 || c == 0x7f) {
            // Control characters (newlines among them) must be written as hex escapes.
            char buf[8];
            // The space ends the escape and is not part of the string. A newline before "a"
            // becomes "\a a"; without the space, "\aa" would be read as the single character
            // U+00AA.
            std::snprintf(buf, sizeof buf, "\\%x ", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string describe_limit(std::chrono::milliseconds limit) {
    long long ms = limit.count();
    // A negative limit reads as "0 s".
    if (ms < 0) ms = 0;
    std::string out = std::to_string(ms / 1000);
    if (long long frac = ms % 1000; frac != 0) {
        char buf[8];
        // Padding to three digits keeps the decimal place: 1050 ms leaves 50, written "050" and
        // cut to "05", giving "1.05 s". Unpadded it would read "1.5 s".
        std::snprintf(buf, sizeof buf, "%03lld", frac);
        std::string digits(buf);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    return out + " s";
}

}  // namespace smoke::webdriver
