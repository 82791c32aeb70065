// Where "navigate" steps go: relative addresses resolved against a base, and plans moved from the site
// they were written for onto another one.
#include "plan/plan_addresses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace smoke {
namespace {

using ::testing::HasSubstr;

// Checks two separate operations on addresses and the plan functions beside them. Rebasing moves
// an absolute address from an old base to a new one and gives no value when the address should
// stay; resolving turns a relative address into an absolute one. For whole plans, original_base
// finds the site a plan was written for and rebase_plan moves its navigate steps. The table tests
// run independent rows, each under a trace that identifies the row when a check fails.
TEST(RebaseAddress, MovesOnlyAddressesUnderTheBase) {
    struct Case {
        std::string address, from, to;
        // No value means the address is not moved. It differs from a moved address that happens to
        // read the same, so the caller can tell the two apart.
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        // The path prefix ends on a segment boundary.
        {"http://demo.test/app/login", "http://demo.test/app", "https://t.test/v2", "https://t.test/v2/login"},
        {"http://demo.test/app", "http://demo.test/app", "https://t.test/v2", "https://t.test/v2"},
        {"http://demo.test/app/", "http://demo.test/app", "https://t.test/v2", "https://t.test/v2/"},
        {"http://demo.test/application", "http://demo.test/app", "https://t.test/v2", std::nullopt},
        {"http://demo.test/other/app/x", "http://demo.test/app", "https://t.test/v2", std::nullopt},
        {"http://demo.test/a/b/c", "http://demo.test", "https://t.test/v2", "https://t.test/v2/a/b/c"},
        // A trailing "/" on either base changes nothing and never doubles a slash.
        {"http://demo.test/app/cart", "http://demo.test/app/", "https://t.test/v2/", "https://t.test/v2/cart"},
        {"http://demo.test/", "http://demo.test/", "https://t.test/", "https://t.test/"},
        {"http://demo.test", "http://demo.test/", "https://t.test", "https://t.test"},
        // Query and fragment are kept as written.
        {"http://demo.test/app/cart?x=1&y=%20#top", "http://demo.test/app", "https://t.test",
         "https://t.test/cart?x=1&y=%20#top"},
        {"http://demo.test/app?only=query", "http://demo.test/app", "https://t.test/v2", "https://t.test/v2?only=query"},
        {"http://demo.test/app#frag", "http://demo.test/app", "https://t.test/v2", "https://t.test/v2#frag"},
        // Ports: the default port written or not is the same site; another port is another site.
        {"http://demo.test:80/app/x", "http://demo.test/app", "http://t.test:8443", "http://t.test:8443/x"},
        {"https://demo.test/x", "https://demo.test:443", "http://127.0.0.1:9000", "http://127.0.0.1:9000/x"},
        {"http://demo.test:8001/x", "http://demo.test:8000", "https://t.test", std::nullopt},
        {"http://127.0.0.1:8000/x", "http://127.0.0.1:8000", "http://127.0.0.1:9000", "http://127.0.0.1:9000/x"},
        // Other origins and other schemes stay where they are.
        {"https://demo.test/app/x", "http://demo.test/app", "https://t.test", std::nullopt},
        {"http://cdn.demo.test/app/x", "http://demo.test/app", "https://t.test", std::nullopt},
        {"https://partner.example/widget", "http://demo.test", "https://t.test", std::nullopt},
        // Scheme and host compare without case.
        {"HTTP://Demo.Test/app/x", "http://demo.test/app", "https://t.test", "https://t.test/x"},
        // An address already under the new base stays when that base lies within the plan's own site.
        {"http://127.0.0.1:8000/app/form", "http://127.0.0.1:8000", "http://127.0.0.1:8000/app/", std::nullopt},
        {"http://demo.test/v2", "http://demo.test/", "http://demo.test/v2/", std::nullopt},
        {"http://demo.test/login", "http://demo.test/", "http://demo.test/v2/", "http://demo.test/v2/login"},
        {"http://demo.test/v2x", "http://demo.test/", "http://demo.test/v2/", "http://demo.test/v2/v2x"},
        // A deployment at the root of the demo's host still takes the demo's addresses.
        {"http://demo.test/app/login", "http://demo.test/app", "http://demo.test/", "http://demo.test/login"},
        // Relative addresses are resolved later, not moved.
        {"/app/login", "http://demo.test/app", "https://t.test", std::nullopt},
        {"about:blank", "http://demo.test", "https://t.test", std::nullopt},
        // The test URL's user information survives; the address's path keeps its encoding.
        {"http://demo.test/caf%C3%A9/x", "http://demo.test", "https://u:p@t.test", "https://u:p@t.test/caf%C3%A9/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " from " + c.from + " to " + c.to);
        // An empty optional does not equal any string, so handing back the unchanged address where
        // no value is wanted fails the row.
        EXPECT_EQ(rebase_address(c.address, c.from, c.to), c.want);
    }
}

// Either base can be the bad one, and the message quotes the one at fault. The address is the same
// valid one in each row, so the error can come only from a base. Without a scheme in front,
// localhost:8000 reads as scheme "localhost" with no host, which is why its message differs from
// the one for t.test.
TEST(RebaseAddress, BaseWithoutSchemeOrHostIsRejected) {
    struct Case {
        std::string from, to, message;
    };
    const std::vector<Case> cases = {
        {"demo.test/app", "https://t.test", "the base URL 'demo.test/app' is not an absolute address with a scheme"},
        {"http://demo.test", "t.test", "the base URL 't.test' is not an absolute address with a scheme"},
        {"http://demo.test", "", "the base URL '' is not an absolute address with a scheme"},
        {"http://demo.test", "localhost:8000", "the base URL 'localhost:8000' names no host"},
        {"mailto:a@b.test", "https://t.test", "the base URL 'mailto:a@b.test' names no host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        // Written out instead of using EXPECT_THROW because the text of the error is checked as
        // well as its type.
        try {
            rebase_address("http://demo.test/x", c.from, c.to);
            // Reached only when nothing was thrown; without it such a row would pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Here, unlike in rebasing, a trailing slash on the base matters. The last segment of the base
// path is replaced, so login against /v2/ gives /v2/login but against /v2 gives /login.
TEST(ResolveAddress, RelativeAddressesFollowTheUsualUrlRules) {
    struct Case {
        // The result is a plain string, not an optional: an address is either returned, resolved
        // or as written, or an Error is thrown.
        std::string address, base, want;
    };
    // What the reference leaves out comes from the base: ?page=2 keeps the path /list, and #top
    // keeps both path and query. For ../up the base folder /a/b/ loses one level, which gives
    // /a/up.
    const std::vector<Case> cases = {
        {"/login", "https://t.test", "https://t.test/login"},
        {"/login", "https://t.test/v2/", "https://t.test/login"},
        {"login", "https://t.test/v2/", "https://t.test/v2/login"},
        {"login", "https://t.test/v2", "https://t.test/login"},
        {"cart?x=1", "http://127.0.0.1:8000/shop/", "http://127.0.0.1:8000/shop/cart?x=1"},
        {"?page=2", "https://t.test/list", "https://t.test/list?page=2"},
        {"#top", "https://t.test/a?b=c", "https://t.test/a?b=c#top"},
        {"../up", "https://t.test/a/b/", "https://t.test/a/up"},
        {"//cdn.test/x.js", "https://t.test/", "https://cdn.test/x.js"},
        // Characters a browser accepts in an address are encoded as it would send them.
        {"/caf\u00e9 menu", "https://t.test/", "https://t.test/caf%C3%A9%20menu"},
        // Absolute addresses and the empty address are opened as written, whatever the base.
        {"https://other.test/x", "https://t.test/", "https://other.test/x"},
        {"about:blank", "", "about:blank"},
        {"http://exa mple.test/", "", "http://exa mple.test/"},
        {"", "https://t.test/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " against " + c.base);
        // The last argument is the reason quoted when there is no base. The rows with an empty
        // base hold absolute addresses, so they have to succeed without needing it.
        EXPECT_EQ(resolve_address(c.address, c.base, "none given"), c.want);
    }
}

// A relative address needs a base with both a scheme and a host. The three rows are an empty base,
// one without a scheme and one that has a scheme but no host, each with its own message.
TEST(ResolveAddress, RelativeAddressWithoutAUsableBaseFailsNamingTheBase) {
    struct Case {
        std::string address, base, message;
    };
    const std::vector<Case> cases = {
        {"/login", "", "no base URL to resolve the relative address '/login' against: the plan has no base_url"},
        {"/login", "t.test/app",
         "the base URL 't.test/app' is not an absolute address with a scheme, so the relative address '/login' "
         "cannot be resolved against it"},
        {"/login", "localhost:8000",
         "the base URL 'localhost:8000' names no host, so the relative address '/login' cannot be resolved against it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " against " + c.base);
        try {
            // This reason ends the message only in the row with the empty base; the other two
            // messages describe what is wrong with the base they were given.
            resolve_address(c.address, c.base, "the plan has no base_url");
            ADD_FAILURE() << "resolved";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(IsBaseUrl, AbsoluteAddressesWithAnAuthority) {
    for (const char* yes : {"https://shop.test", "http://127.0.0.1:8000/app/", "file:///srv/site/", "https://u@shop.test/?q"})
        EXPECT_TRUE(is_base_url(yes)) << yes;
    for (const char* no : {"", "shop.test", "/app/", "localhost:8000", "mailto:a@b.test", "https://[bad"})
        EXPECT_FALSE(is_base_url(no)) << no;
}

TEST(OriginalBase, TheRecordsBaseElseTheSiteOfTheFirstAbsoluteNavigate) {
    struct Case {
        const char* name;
        Json plan;
        std::string want;
    };
    // The steps before the wanted one must each be passed over: one without a url, a relative
    // address, about:blank, which has a scheme but no host, and a click that carries a full
    // address. The last step shows that the first match wins.
    const Json steps = Json::array({Json{{"action", "note"}},
                                    Json{{"action", "navigate"}, {"url", "/relative"}},
                                    Json{{"action", "navigate"}, {"url", "about:blank"}},
                                    Json{{"action", "click"}, {"url", "http://click.test/"}},
                                    Json{{"action", "navigate"}, {"url", "http://demo.test:8080/app/login?x=1"}},
                                    Json{{"action", "navigate"}, {"url", "http://later.test/"}}});
    // An empty or null base_url counts as absent and leads to the fallback. With no usable step
    // either, or no steps at all, the result is an empty string.
    const std::vector<Case> cases = {
        {"base_url", Json{{"base_url", "http://demo.test/app"}, {"steps", steps}}, "http://demo.test/app"},
        {"first absolute navigate", Json{{"steps", steps}}, "http://demo.test:8080"},
        {"empty base_url", Json{{"base_url", ""}, {"steps", steps}}, "http://demo.test:8080"},
        {"null base_url", Json{{"base_url", nullptr}, {"steps", steps}}, "http://demo.test:8080"},
        {"only relative steps", Json{{"steps", Json::array({Json{{"action", "navigate"}, {"url", "/x"}}})}}, ""},
        {"no steps", Json::object(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(original_base(Plan::from_json(c.plan)), c.want);
    }
}

// Of the six entries only those at index 0 and 4 move. The relative and partner addresses are not
// under the base, the click is left alone although its url is, and the entry that is not an object
// has to pass through unharmed.
TEST(RebasePlan, MovesNavigateStepsOfACopyAndCountsThem) {
    const Json plan = {
        {"id", 7},
        {"name", "Checkout"},
        {"base_url", "http://demo.test/app"},
        {"steps", Json::array({Json{{"action", "navigate"}, {"url", "http://demo.test/app/cart"}, {"extra", 1}},
                               Json{{"action", "navigate"}, {"url", "/relative"}},
                               Json{{"action", "navigate"}, {"url", "https://partner.test/"}},
                               Json{{"action", "click"}, {"selector", "#go"}, {"url", "http://demo.test/app/x"}},
                               Json{{"action", "navigate"}, {"url", "http://demo.test/app/done#ok"}},
                               "not a step"})},
    };
    // The same parsed plan serves each rebase_plan call below, so those checks also depend on the
    // calls leaving it unchanged.
    const Plan read = Plan::from_json(plan);
    RebasedPlan rebased = rebase_plan(read, "http://demo.test/app", "https://t.test/v2");
    // Covers two things at once: reading and writing a plan loses nothing, unknown members such as
    // "extra" included, and rebasing did not touch its source.
    EXPECT_EQ(to_plain_text(read.to_json()), to_plain_text(plan));
    EXPECT_EQ(rebased.moved, 2u);
    // Starts from the input and changes two urls only, so the moved plan is also expected to keep
    // its old base_url.
    Json want = plan;
    want["steps"][0]["url"] = "https://t.test/v2/cart";
    want["steps"][4]["url"] = "https://t.test/v2/done#ok";
    // Compared as text: every member keeps its place.
    EXPECT_EQ(to_plain_text(rebased.plan.to_json()), to_plain_text(want));

    // Onto itself nothing moves.
    EXPECT_EQ(rebase_plan(read, "http://demo.test/app", "http://demo.test/app/").moved, 0u);
    // A new base without a scheme has to raise an error, not return a plan in which nothing moved.
    EXPECT_THROW(rebase_plan(read, "http://demo.test/app", "t.test"), Error);
}

}  // namespace
}  // namespace smoke
