// g++ 12 destroys some temporaries twice when they are built inside a co_await expression (see
// core/async.hpp). Two guards: the awaitable helpers destroy what they own exactly once, and no
// co_await in the tree is handed a temporary of a kind that compiler mishandles.
#include "core/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/http_client.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using smoke::testing::FakeHttpServer;
using smoke::testing::RecordedRequest;
using smoke::testing::run_coro;

// Counts its lives; the text is long enough to live on the heap, so a second destruction is a
// double free under AddressSanitizer and a miscount without it.
struct Tracked {
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> gone{0};
    std::string text = std::string(64, 't');

    Tracked() { ++made; }
    Tracked(const Tracked& o) : text(o.text) { ++made; }
    Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++made; }
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { ++gone; }

    static void reset() { made = 0, gone = 0; }
};

asio::awaitable<std::size_t> await_value_job(asio::thread_pool& pool, std::thread::id* ran_on) {
    Tracked owned;
    auto job = [owned, ran_on] {
        *ran_on = std::this_thread::get_id();
        return owned.text.size();
    };
    co_return co_await run_blocking(pool, std::move(job));
}

asio::awaitable<Tracked> await_job_returning_tracked(asio::thread_pool& pool) {
    auto job = [] { return Tracked{}; };
    co_return co_await run_blocking(pool, job);
}

asio::awaitable<std::string> await_failing_job(asio::thread_pool& pool) {
    Tracked owned;
    auto job = [owned] { throw std::runtime_error("failed with " + std::to_string(owned.text.size())); };
    try {
        co_await run_blocking(pool, std::move(job));
    } catch (const std::runtime_error& e) {
        co_return e.what();
    }
    co_return "no failure";
}

// The pool drops its copies of a job on its own thread, possibly after the awaiting coroutine has
// resumed; the counts are compared once the pool has stopped.
TEST(RunBlocking, JobAndResultAreDestroyedOnceEach) {
    Tracked::reset();
    std::thread::id ran_on;
    std::size_t size = 0, returned_size = 0;
    std::string failure;
    {
        asio::thread_pool pool(1);
        size = run_coro(await_value_job(pool, &ran_on));
        returned_size = run_coro(await_job_returning_tracked(pool)).text.size();
        failure = run_coro(await_failing_job(pool));
        pool.join();
    }
    EXPECT_EQ(size, 64u);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(returned_size, 64u);
    EXPECT_EQ(failure, "failed with 64");
    EXPECT_GT(Tracked::made.load(), 0);
    EXPECT_EQ(Tracked::made.load(), Tracked::gone.load());
}

TEST(AsyncSend, RequestCrossesThePoolIntact) {
    FakeHttpServer fake;
    fake.route("POST", "/echo", [](const RecordedRequest& r) { return testing::text_reply("got " + r.body); });
    HttpClientOptions options;
    options.base_url = fake.base_url();
    HttpClient client(options);
    HttpRequest request;
    request.method = "POST";
    request.url = "/echo";
    request.headers = {{"X-Long", std::string(80, 'h')}};
    request.body = std::string(200, 'b');

    HttpResponse response = run_coro(async_send(client, request));

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "got " + std::string(200, 'b'));
    auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].header("X-Long"), std::string(80, 'h'));
    EXPECT_EQ(received[0].body, std::string(200, 'b'));
}

// Source text with comments and the contents of string and character literals blanked; line
// breaks stay, so offsets still give line numbers.
std::string code_only(std::string_view src) {
    std::string out(src);
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < out.size(); ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    std::size_t i = 0;
    while (i < src.size()) {
        if (src.compare(i, 2, "//") == 0) {
            std::size_t end = src.find('\n', i);
            end = end == std::string_view::npos ? src.size() : end;
            blank(i, end);
            i = end;
        } else if (src.compare(i, 2, "/*") == 0) {
            std::size_t end = src.find("*/", i + 2);
            end = end == std::string_view::npos ? src.size() : end + 2;
            blank(i, end);
            i = end;
        } else if (src.compare(i, 2, "R\"") == 0 && (i == 0 || !(std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_'))) {
            std::size_t open = src.find('(', i);
            if (open == std::string_view::npos) break;
            std::string close = ")" + std::string(src.substr(i + 2, open - i - 2)) + "\"";
            std::size_t end = src.find(close, open);
            end = end == std::string_view::npos ? src.size() : end + close.size();
            blank(i + 2, end - 1);
            i = end;
        } else if (src[i] == '"' || src[i] == '\'') {
            char quote = src[i];
            std::size_t j = i + 1;
            while (j < src.size() && src[j] != quote && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
            blank(i + 1, j);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return out;
}

struct Operand {
    std::size_t line;
    std::string text;
};

// What each co_await applies to: the text up to the end of its statement or of the argument or
// condition it sits in.
std::vector<Operand> co_await_operands(const std::string& code) {
    static const std::regex keyword(R"(\bco_await\b)");
    std::vector<Operand> found;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), keyword); it != std::sregex_iterator(); ++it) {
        std::size_t start = static_cast<std::size_t>(it->position()) + it->length();
        std::size_t end = start;
        int depth = 0;
        for (; end < code.size(); ++end) {
            char c = code[end];
            if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if (c == ')' || c == ']' || c == '}') {
                if (--depth < 0) break;
            } else if ((c == ';' || c == ',') && depth == 0) {
                break;
            }
        }
        auto line = static_cast<std::size_t>(std::count(code.begin(), code.begin() + it->position(), '\n')) + 1;
        found.push_back({line, code.substr(start, end - start)});
    }
    return found;
}

// The first kind of temporary in an operand that g++ 12 may destroy twice, or "" when none.
// Braces count whether the type is an aggregate or not: the text cannot tell, and a named value
// costs nothing.
std::string risky_temporary(const std::string& operand) {
    static const std::regex lambda(R"(\[[^\[\]]*\]\s*(\([^()]*\))?\s*(mutable\s*|noexcept\s*|->\s*[\w:<>]+\s*)*\{)");
    static const std::regex ternary(R"(\?)");
    static const std::regex braces(R"([\w>]\s*\{|[(,]\s*\{)");
    if (std::regex_search(operand, lambda)) return "lambda";
    if (std::regex_search(operand, ternary)) return "ternary";
    if (std::regex_search(operand, braces)) return "braces";
    return "";
}

struct ScanCase {
    const char* source;
    std::string expected;  // one entry per co_await, "" for a safe one
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.source; }

class CoAwaitScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(CoAwaitScan, FindsTemporariesThatCouldBeDestroyedTwice) {
    std::string kinds;
    auto operands = co_await_operands(code_only(GetParam().source));
    for (std::size_t i = 0; i < operands.size(); ++i) kinds += (i ? "|" : "") + risky_temporary(operands[i].text);
    EXPECT_EQ(kinds, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoAwaitScan,
    ::testing::Values(
        ScanCase{"auto r = co_await run_blocking(io_pool(), std::move(job));", ""},
        ScanCase{"auto r = co_await run_blocking(io_pool(), [s] { return s.size(); });", "lambda"},
        ScanCase{"co_await run_blocking(pool, [c = std::move(c)]() mutable { c.close(); });", "lambda"},
        ScanCase{"co_await complete(client,\n    LlmRequest{system, 10, text});", "braces"},
        ScanCase{"co_await post(api, Json{{\"k\", v}});", "braces"},
        ScanCase{"co_await post(api, {1, 2});", "braces"},
        ScanCase{"co_await submit(ok ? passed() : failed());", "ternary"},
        ScanCase{"co_await as_busy(\"smoke_test\", std::move(detail), std::move(work));", ""},
        // Literal contents and comments are not code.
        ScanCase{"co_await post_log(id, \"why? {x} [y] {\"); // a ? b : c {", ""},
        ScanCase{"co_await post_log(id, R\"(a ? b {)\"); /* [x] { } */", ""},
        ScanCase{"auto x = items[0]; co_await send(items[1]);", ""},
        // Each co_await ends with its own argument or statement.
        ScanCase{"f(co_await a(), [] {}); if (co_await ok(x)) { g(); }", "|"},
        ScanCase{"auto p = co_await a(b ? c : d); co_await e(f);", "ternary|"}));

TEST(CoAwaitScan, NoCoAwaitInTheTreeTakesSuchATemporary) {
    const fs::path root = SOURCE_ROOT;
    std::vector<std::string> offenders;
    std::size_t operands_in_async_header = 0;
    for (const auto& top : fs::directory_iterator(root)) {
        auto name = top.path().filename().string();
        if (!top.is_directory() || name.starts_with(".") || name.starts_with("build")) continue;
        for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
            auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            auto operands = co_await_operands(code_only(text.str()));
            if (entry.path() == root / "core" / "async.hpp") operands_in_async_header = operands.size();
            for (const auto& op : operands) {
                auto kind = risky_temporary(op.text);
                if (kind.empty()) continue;
                offenders.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(op.line) +
                                    ": " + kind + " in co_await" + op.text);
            }
        }
    }
    // The walk found the sources at all.
    EXPECT_GT(operands_in_async_header, 0u);
    std::string listing;
    for (const auto& o : offenders) listing += o + "\n";
    EXPECT_TRUE(offenders.empty()) << "Build these as named values before the co_await:\n" << listing;
}

}  // namespace
}  // namespace smoke
