// Secrets named in plans: where their values come from, when they are refused, and how the values are
// masked in what leaves the program. Real files in a temporary folder, with real modes.
#include "settings/secrets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/secret_mask.hpp"
#include "core/secret_mask_json.hpp"
#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- resolution ----

struct ResolveCase {
    // A readable sentence, used when a failing case is printed. The table gives no name generator,
    // so blanks and commas are fine here.
    const char* label;
    Environment environment;         // the SMOKE_SECRET_* variables
    std::optional<std::string> file; // secrets.env content; nullopt: no file
    // Given in octal, and it matters only when file has content. 0600 is the owner-only mode that
    // is accepted.
    mode_t mode = 0600;
    std::string value;               // the step's value as the plan holds it
    std::string expected;            // what is typed; empty when an error is expected
    std::string error;               // the error's whole message, or a part of it for file errors
    // Also checked against the warnings. Where this list is empty, the case makes no claim about
    // leaks.
    std::vector<std::string> secrets;  // values that no error message may hold
    // Text of the page after the step (a password echoed back) and how it reads once masked.
    std::string page_text = "";
    std::string page_masked = "";
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.label; }

class ResolveSecrets : public ::testing::TestWithParam<ResolveCase> {};

// Each case sets up a source, resolves one value and then applies the same mask to a page text.
// This ties the two halves together: what resolve registered is masked, and what it did not
// register stays readable.
TEST_P(ResolveSecrets, TypesTheValueAndMasksItOrFailsWithoutShowingIt) {
    const ResolveCase& c = GetParam();
    testing::TempDir dir("secrets");
    SecretSource source;
    source.environment = c.environment;
    // The path is set even when no file is written, so a case without content also covers a
    // secrets file that does not exist.
    source.file = dir / "secrets.env";
    if (c.file) {
        dir.write("secrets.env", *c.file);
        // The mode is set explicitly because the one a new file gets depends on the umask, while
        // chmod does not.
        ASSERT_EQ(::chmod(source.file.c_str(), c.mode), 0);
    }
    SecretMask mask;
    std::vector<std::string> warnings;
    // The resolver adds to this very mask, which the check at the end reads, so the mask has to
    // outlive the resolver.
    SecretResolver resolver(source, mask, [&](const std::string& w) { warnings.push_back(w); });
    if (c.error.empty()) {
        EXPECT_EQ(resolver.resolve(c.value), c.expected);
    } else {
        try {
            std::string typed = resolver.resolve(c.value);
            // ADD_FAILURE records the failure and goes on, so the warnings and the mask are still
            // checked afterwards.
            ADD_FAILURE() << "resolved to '" << typed << "' instead of failing";
        } catch (const SecretError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error));
            for (const auto& secret : c.secrets) EXPECT_THAT(e.what(), Not(HasSubstr(secret)));
        }
    }
    // Runs whether or not resolving succeeded, since a warning may come with either outcome.
    for (const auto& w : warnings)
        for (const auto& secret : c.secrets) EXPECT_THAT(w, Not(HasSubstr(secret)));
    // Applies to failed cases too. A value in a refused file was never registered, so "exposed-1"
    // stays as it is.
    EXPECT_EQ(mask.apply(c.page_text), c.page_masked);
}

// One message serves an absent file, a file without the name and a line that cannot be read. It
// names both places where the secret could be set.
const std::string kFileMissing = "secret 'LOGIN_PASSWORD' is not set (SMOKE_SECRET_LOGIN_PASSWORD or secrets.env)";

// Only values that were really used get masked: where the environment wins, the page reads "***
// file-loses". In the case with ann and annsecret the longer value has to go first, or "annsecret"
// would come out as "***secret". Two adjacent copies give two marks, so "xx1xx1" becomes "******".
// When the second placeholder fails, the first stays registered. A name that is lower-case or
// empty, blanks inside the braces or single braces make no placeholder, and such text is typed
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveSecrets,
    ::testing::Values(
        ResolveCase{"from the environment", {{"SMOKE_SECRET_LOGIN_PASSWORD", "hunter2"}}, std::nullopt, 0600,
                    "{{secret:LOGIN_PASSWORD}}", "hunter2", "", {"hunter2"},
                    "Signed in with hunter2.", "Signed in with ***."},
        ResolveCase{"from the file, under the variable's name", {},
                    "# staging\nSMOKE_SECRET_LOGIN_PASSWORD=from-file-9\n", 0600, "{{secret:LOGIN_PASSWORD}}",
                    "from-file-9", "", {"from-file-9"}, "from-file-9", "***"},
        ResolveCase{"from the file, under the bare name, quoted", {}, "LOGIN_PASSWORD='s p a c e'\n", 0600,
                    "{{secret:LOGIN_PASSWORD}}", "s p a c e", "", {"s p a c e"}, "[s p a c e]", "[***]"},
        ResolveCase{"the environment wins over the file", {{"SMOKE_SECRET_LOGIN_PASSWORD", "env-wins"}},
                    "SMOKE_SECRET_LOGIN_PASSWORD=file-loses\n", 0600, "{{secret:LOGIN_PASSWORD}}", "env-wins", "",
                    {}, "env-wins file-loses", "*** file-loses"},
        ResolveCase{"an empty variable counts as unset: the file's value", {{"SMOKE_SECRET_LOGIN_PASSWORD", ""}},
                    "SMOKE_SECRET_LOGIN_PASSWORD=not-empty\n", 0600, "{{secret:LOGIN_PASSWORD}}", "not-empty", "",
                    {}, "not-empty", "***"},
        ResolveCase{"a file that group can read is refused", {}, "SMOKE_SECRET_LOGIN_PASSWORD=exposed-1\n", 0640,
                    "{{secret:LOGIN_PASSWORD}}", "", "can be read by group or others (mode 0640)", {"exposed-1"},
                    "exposed-1", "exposed-1"},
        ResolveCase{"a file that others can read is refused", {}, "SMOKE_SECRET_LOGIN_PASSWORD=exposed-2\n", 0604,
                    "{{secret:LOGIN_PASSWORD}}", "", "(mode 0604)", {"exposed-2"}, "", ""},
        ResolveCase{"a refused file is not read even for a name it lacks", {}, "OTHER=exposed-3\n", 0644,
                    "{{secret:LOGIN_PASSWORD}}", "", "secrets.env can be read by group or others", {"exposed-3"}, "",
                    ""},
        ResolveCase{"missing: neither variable nor file", {}, std::nullopt, 0600, "{{secret:LOGIN_PASSWORD}}", "",
                    kFileMissing, {}, "", ""},
        ResolveCase{"missing: the file lacks the name", {{"SMOKE_SECRET_OTHER", "other-1"}},
                    "SMOKE_SECRET_OTHER_PASSWORD=other-2\n", 0600, "{{secret:LOGIN_PASSWORD}}", "", kFileMissing,
                    {"other-1", "other-2"}, "", ""},
        ResolveCase{"missing: a malformed line is named by number, never shown", {},
                    "A=1\nSMOKE_SECRET_LOGIN_PASSWORD=\"unclosed-quote-9\n", 0600, "{{secret:LOGIN_PASSWORD}}", "",
                    kFileMissing, {"unclosed-quote-9"}, "", ""},
        ResolveCase{"inside a longer value", {{"SMOKE_SECRET_PIN", "4711"}}, std::nullopt, 0600,
                    "card-{{secret:PIN}}-end", "card-4711-end", "", {}, "PIN 4711 accepted", "PIN *** accepted"},
        ResolveCase{"two secrets in one value", {{"SMOKE_SECRET_USER", "ann"}, {"SMOKE_SECRET_PASS", "annsecret"}},
                    std::nullopt, 0600, "{{secret:USER}}:{{secret:PASS}}", "ann:annsecret", "", {},
                    "ann typed annsecret", "*** typed ***"},
        ResolveCase{"the second of two missing fails the value", {{"SMOKE_SECRET_USER", "ann"}}, std::nullopt, 0600,
                    "{{secret:USER}}:{{secret:PASS}}", "",
                    "secret 'PASS' is not set (SMOKE_SECRET_PASS or secrets.env)", {"ann"},
                    "ann", "***"},  // the first was resolved, so it is masked from then on
        ResolveCase{"the same secret twice", {{"SMOKE_SECRET_X", "xx1"}}, std::nullopt, 0600,
                    "{{secret:X}}{{secret:X}}", "xx1xx1", "", {}, "xx1xx1", "******"},
        ResolveCase{"no placeholder: the text as it is", {}, std::nullopt, 0600,
                    "{{secret:lower}} {{secret:}} {{ secret:A }} {secret:A}", "{{secret:lower}} {{secret:}} {{ secret:A }} {secret:A}",
                    "", {}, "{{secret:lower}} A", "{{secret:lower}} A"}));

// A value that is not a placeholder is typed as it is, so the mask stays empty there.
TEST(ResolveSecrets, PlainValuesAreNotRegistered) {
    SecretMask mask;
    // No source and no warning callback are given: plain text needs neither.
    SecretResolver resolver(SecretSource{}, mask);
    EXPECT_EQ(resolver.resolve("plain text"), "plain text");
    EXPECT_TRUE(mask.empty());
}

// A file given owner-only mode after a refusal is read at the next lookup: no restart needed.
TEST(ResolveSecrets, AFixedModeIsSeenAtTheNextLookup) {
    testing::TempDir dir("secrets");
    SecretSource source{{}, dir.write("secrets.env", "SMOKE_SECRET_A=fixed-later\n")};
    // Readable by the group, so the first lookup must refuse the file although it holds the name.
    ASSERT_EQ(::chmod(source.file.c_str(), 0640), 0);
    SecretMask mask;
    SecretResolver resolver(source, mask);
    EXPECT_THROW(resolver.resolve("{{secret:A}}"), SecretError);
    ASSERT_EQ(::chmod(source.file.c_str(), 0600), 0);
    // The same resolver is asked again, so a refusal must not be remembered: the mode is looked at
    // anew and the file is read now.
    EXPECT_EQ(resolver.resolve("{{secret:A}}"), "fixed-later");
}

TEST(ResolveSecrets, MalformedLinesAreWarnedOfByNumber) {
    testing::TempDir dir("secrets");
    SecretSource source{{}, dir.write("secrets.env", "SMOKE_SECRET_A=ok-value\nbare-line-secret\n\nB='open\n")};
    ASSERT_EQ(::chmod(source.file.c_str(), 0600), 0);
    SecretMask mask;
    std::vector<std::string> warnings;
    SecretResolver resolver(source, mask, [&](const std::string& w) { warnings.push_back(w); });
    // Broken lines do not spoil the file: the good one still gives its value.
    EXPECT_EQ(resolver.resolve("{{secret:A}}"), "ok-value");
    const std::string path = source.file.string();
    // The whole list is compared, so there is exactly one warning for each broken line, in file
    // order, and no text from the line appears in it.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "the secrets file " + path + ": line 2 cannot be read; it is ignored",
                            "the secrets file " + path + ": line 4 cannot be read; it is ignored",
                        }));
}

// ---- masking ----

struct MaskCase {
    const char* label;
    // The order is part of the case, since the result must not depend on which value was added
    // first.
    std::vector<std::string> values;  // registered, in this order
    std::string text;
    std::string expected;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.label; }

class MaskSecrets : public ::testing::TestWithParam<MaskCase> {};

// Uses the mask by itself, with values added directly and no resolver involved.
TEST_P(MaskSecrets, ReplacesEveryOccurrence) {
    SecretMask mask;
    for (const auto& v : GetParam().values) mask.add(v);
    EXPECT_EQ(mask.apply(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaskSecrets,
    ::testing::Values(
        MaskCase{"nothing registered", {}, "hunter2", "hunter2"},
        MaskCase{"an empty value masks nothing", {""}, "abc", "abc"},
        MaskCase{"every occurrence", {"s3cr3t"}, "s3cr3t and s3cr3ts3cr3t", "*** and ******"},
        MaskCase{"the longer first, whichever came first", {"abc", "abcdef"}, "abcdef abc", "*** ***"},
        MaskCase{"a value inside another, registered after it", {"pass-word", "word"}, "pass-word word", "*** ***"},
        MaskCase{"its JSON form, where text was serialized before", {"p\"a\\s\u00f6"},
                 R"({"typed": "p\"a\\s\u00f6", "raw": "p"a\s)" "\u00f6" R"("})", R"({"typed": "***", "raw": "***"})"},
        MaskCase{"a browser's console escapes: upper-case hex, raw non-ASCII", {"Pw<&>\"q\u00e9"},
                 R"(login.js 16:10 "sign-in with Pw\u003C&>\"q)" "\u00e9" R"(")", R"(login.js 16:10 "sign-in with ***")"},
        MaskCase{"a surrogate pair and an escaped slash", {"a/\U0001F600b"}, R"(["a\/\ud83d\ude00b", "a\/b"])",
                 R"(["***", "a\/b"])"},
        MaskCase{"an escaped letter in the middle", {"ABC"}, R"(x \u0041BC y)", "x *** y"},
        MaskCase{"text without the value is left alone", {"hunter2"}, R"(hunter \"2\")", R"(hunter \"2\")"}));

TEST(MaskSecrets, JsonRecordsAreMaskedInEveryText) {
    SecretMask mask;
    // The quote inside the value makes its serialized form differ from the plain one, so the
    // record tests both the parsing and the masking.
    mask.add("tok\"en");
    Json record = parse_json(R"({"plan": "Login", "step_results": [{"actual": "Hello tok\"en", "ok": false,
        "error": null}], "nested": {"list": ["tok\"en", 3, true]}})");
    // Masking works on the parsed record before it becomes text, so the result is still
    // well-formed JSON. Strings are masked at any depth, in objects and in lists, while keys, key
    // order, numbers, booleans and null come through as they were.
    const std::string out = to_plain_text(masked_json(record, mask));
    EXPECT_EQ(out, R"({"plan":"Login","step_results":[{"actual":"Hello ***","ok":false,"error":null}],)"
                   R"("nested":{"list":["***",3,true]}})");
}

}  // namespace
}  // namespace smoke
