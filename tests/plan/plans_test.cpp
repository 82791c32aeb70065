// Plan files: names, the exact bytes written, loading, and the listings of the plans directory.
#include "plan/plans.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tiny_filesystem.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using smoke::Json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2026-03-14T15:09:26 UTC, a whole second.
system_clock::time_point whole_second() {
    // The calendar date is taken as UTC, so the result does not depend on the machine's time zone.
    // The sum has no fraction of a second; tests that need one add it to the returned time.
    return time_point_cast<system_clock::duration>(sys_days{year{2026} / March / 14} + 15h + 9min + 26s);
}

// The plan-file record, as JSON, of steps written as JSON.
Json file_record(const std::string& name, const Json& steps, const Json& project_id, system_clock::time_point at) {
    // Takes the same route as a real save, from steps to Plan to JSON, so that a test can change
    // or compare the record as JSON before it is written.
    return smoke::plan_file_record(name, smoke::steps_from_json(steps), project_id, at).to_json();
}

// The record is turned into a Plan first, so a value that Plan::from_json refuses would throw here
// before any file is touched.
fs::path write_file(const fs::path& dir, const std::string& name, const Json& record) {
    return smoke::write_plan_file(dir, name, smoke::Plan::from_json(record));
}

Json load_json(const fs::path& dir, const std::string& name) { return smoke::load_plan(dir, name).to_json(); }

// The plans directory lies one level below the temporary root, which gives tests a place outside
// it, for files that a plan name must not reach and for directories that do not exist.
class PlansDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = root_ / "plans";
        fs::create_directory(dir_);
    }

    // Writes content directly, without the plan writer, so that a test can place broken JSON or
    // foreign file names. Missing parent folders are created, and the stream is closed on return,
    // so the bytes are there for the next call.
    void put(const fs::path& relative, const std::string& content) const {
        fs::create_directories((dir_ / relative).parent_path());
        std::ofstream out(dir_ / relative, std::ios::binary);
        out << content;
    }
    // Binary mode and a copy of the whole buffer keep the bytes as they are on disk, which the
    // exact comparisons below rely on.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream buf;
        buf << in.rdbuf();
        return buf.str();
    }

    smoke::testing::TempDir root_{"plans-test"};
    fs::path dir_;
};

struct NameCase {
    const char* label;
    std::string requested;
    std::string saved;
};
// GoogleTest finds this overload through the namespace of NameCase, so it has to stay beside the
// struct. Failures then show the label instead of the raw bytes of the object.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class SanitizePlanName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizePlanName, ReplacesEachOtherCharacterByOneHyphen) {
    EXPECT_EQ(smoke::sanitize_plan_name(GetParam().requested), GetParam().saved);
}

// Replacement goes by character, not by byte: the four bytes of the emoji give one hyphen, while
// each byte that is not valid UTF-8 gives its own. In "Log in / Out" the space, the slash and the
// space after it become three hyphens in a row, because neighbours are not merged.
INSTANTIATE_TEST_SUITE_P(
    Plans, SanitizePlanName,
    ::testing::Values(NameCase{"spaces_and_slash", "Log in / Out", "Log-in---Out"},
                      NameCase{"letter_e_acute_kept", "Caf\u00e9_2", "Caf\u00e9_2"},
                      NameCase{"sharp_s_and_half_kept", "Stra\u00dfe\u00bd", "Stra\u00dfe\u00bd"},
                      NameCase{"case_kept", "CheckOut", "CheckOut"},
                      NameCase{"no_trimming_or_merging", "  a--b  ", "--a--b--"},
                      NameCase{"dots_and_parent", "../etc.passwd", "---etc-passwd"},
                      NameCase{"emoji_is_one_hyphen", "go\U0001F600", "go-"},
                      NameCase{"empty", "", ""},
                      NameCase{"truncated_utf8_byte", "a\xc3", "a-"},
                      // F8 80 80 is three invalid bytes, not a letter.
                      NameCase{"invalid_lead_byte_is_not_a_letter", "a\xf8\x80\x80", "a---"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PlansDir, PlanFileRoundTripWholeSecond) {
    Json steps = Json::array();
    // Keys out of the engine's own order, and one it never reads: both kept as given.
    steps.push_back(Json{{"description", "Open login"}, {"action", "navigate"}, {"url", "https://a.example/login"}});
    steps.push_back(Json{{"action", "type"}, {"selector", "#email"}, {"value", "a@b.example"}, {"recorded_by", 2}});
    Json record = file_record("Login", steps, "p-17", whole_second());

    fs::path written = write_file(dir_, "Login", record);
    EXPECT_EQ(written, dir_ / "Login.json");
    // The text fixes an indent of two spaces, one member to a line, and no newline after the
    // closing brace. A change to any of these changes the files users have on disk.
    const std::string expected =
        "{\n"
        "  \"name\": \"Login\",\n"
        "  \"steps\": [\n"
        "    {\n"
        "      \"description\": \"Open login\",\n"
        "      \"action\": \"navigate\",\n"
        "      \"url\": \"https://a.example/login\"\n"
        "    },\n"
        "    {\n"
        "      \"action\": \"type\",\n"
        "      \"selector\": \"#email\",\n"
        "      \"value\": \"a@b.example\",\n"
        "      \"recorded_by\": 2\n"
        "    }\n"
        "  ],\n"
        "  \"project_id\": \"p-17\",\n"
        "  \"created_at\": \"2026-03-14T15:09:26\"\n"
        "}";
    EXPECT_EQ(read(written), expected);

    Json loaded = load_json(dir_, "Login");
    EXPECT_EQ(loaded, record);
    EXPECT_EQ(smoke::to_plan_file_text(loaded), expected);  // order survives the read as well
    // Nothing but the plan file is left behind.
    EXPECT_THAT(smoke::list_plan_names(dir_), ElementsAre("Login"));
    // Counting the raw directory entries also catches a leftover temporary file, which the name
    // listing above would leave out if it did not end in ".json".
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PlansDir, CreatedAtCarriesMicroseconds) {
    // Seven microseconds are padded to six digits, ".000007". The whole-second times in the other
    // tests are written with no fraction at all.
    Json record = file_record("T", Json::array(), "", whole_second() + 7us);
    EXPECT_EQ(record["created_at"], "2026-03-14T15:09:26.000007");
    write_file(dir_, "T", record);
    EXPECT_EQ(read(dir_ / "T.json"),
              "{\n  \"name\": \"T\",\n  \"steps\": [],\n  \"project_id\": \"\",\n"
              "  \"created_at\": \"2026-03-14T15:09:26.000007\"\n}");
}

TEST_F(PlansDir, RecordMembersInFileOrderWhateverProjectIdIs) {
    // The project id is passed on as whatever JSON value it is: null stays null and 42 stays a
    // number, and in both cases the member is still written, in third place.
    Json record = file_record("N", Json::array(), nullptr, whole_second());
    EXPECT_EQ(smoke::to_plain_text(record),
              R"({"name":"N","steps":[],"project_id":null,"created_at":"2026-03-14T15:09:26"})");
    record = file_record("N", Json::array(), 42, whole_second());
    EXPECT_EQ(smoke::to_plain_text(record),
              R"({"name":"N","steps":[],"project_id":42,"created_at":"2026-03-14T15:09:26"})");
}

TEST_F(PlansDir, NonAsciiNameIsEscapedInsideAndKeptInFileName) {
    // The sanitized name serves twice, as the file name, where the accented letter stays as UTF-8,
    // and as the name member, where the writer escapes it.
    const std::string name = smoke::sanitize_plan_name("Caf\u00e9_2");
    ASSERT_EQ(name, "Caf\u00e9_2");
    Json steps = Json::array({Json{{"action", "note"}, {"description", "Smile \U0001F600"}}});
    write_file(dir_, name, file_record(name, steps, "p", whole_second()));

    ASSERT_TRUE(fs::exists(dir_ / "Caf\u00e9_2.json"));
    std::string bytes = read(dir_ / "Caf\u00e9_2.json");
    EXPECT_NE(bytes.find("\"name\": \"Caf\\u00e9_2\","), std::string::npos) << bytes;
    // U+1F600 lies above U+FFFF, so its JSON escape is a surrogate pair: 0x1F600 - 0x10000 =
    // 0xF600, which splits into d83d and de00.
    EXPECT_NE(bytes.find("\"description\": \"Smile \\ud83d\\ude00\""), std::string::npos) << bytes;
    // The loop variable must be unsigned: where char is signed, a byte of 0x80 or more would be
    // negative and pass the comparison.
    for (unsigned char c : bytes) EXPECT_LT(c, 0x80);

    Json loaded = load_json(dir_, "Caf\u00e9_2");
    EXPECT_EQ(loaded["name"], "Caf\u00e9_2");
    EXPECT_EQ(loaded["steps"][0]["description"], "Smile \U0001F600");
    EXPECT_THAT(smoke::list_plan_names(dir_), ElementsAre("Caf\u00e9_2"));
}

TEST_F(PlansDir, SavedNameFromSlashesStaysInsideTheDirectory) {
    const std::string name = smoke::sanitize_plan_name("Log in / Out");
    write_file(dir_, name, file_record(name, Json::array(), "", whole_second()));
    EXPECT_TRUE(fs::exists(dir_ / "Log-in---Out.json"));
    EXPECT_EQ(load_json(dir_, "Log-in---Out")["name"], "Log-in---Out");
}

TEST_F(PlansDir, PlanWithoutStepsWritesEmptyArrayOnTheKeyLine) {
    write_file(dir_, "Empty", file_record("Empty", Json::array(), "", whole_second()));
    std::string bytes = read(dir_ / "Empty.json");
    // The search text includes the line breaks on both sides, so an empty list spread over two
    // lines, or one without its comma, would not match.
    EXPECT_NE(bytes.find("\n  \"steps\": [],\n"), std::string::npos) << bytes;
    EXPECT_EQ(load_json(dir_, "Empty")["steps"], Json::array());
}

TEST_F(PlansDir, SaveUnderExistingNameReplacesWholeContent) {
    // The first plan is over 500 bytes and the second far shorter, so a save that wrote over the
    // old bytes without dropping the rest would leave a tail of x characters.
    Json long_steps = Json::array({Json{{"action", "note"}, {"description", std::string(500, 'x')}}});
    write_file(dir_, "P", file_record("P", long_steps, "", whole_second()));
    Json short_record = file_record("P", Json::array(), "", whole_second());
    write_file(dir_, "P", short_record);
    EXPECT_EQ(read(dir_ / "P.json"), smoke::to_plan_file_text(short_record));
}

// A full disk keeps the plan that was there, whole, and leaves no part of the new one behind.
TEST(PlansOnAFullDisk, SavingFailsNamingWhyAndKeepsTheOldPlan) {
    smoke::testing::TinyFilesystem disk(64 * 1024);
    // Mounting needs rights that many machines and containers do not give, so the test is skipped
    // there, with the reason, instead of failing.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why();
    const fs::path plans = disk.path() / "plans";
    fs::create_directory(plans);
    // The argument is the length of the description and so sets the size of the file: 10 for a
    // plan that fits, 100000 for one that cannot.
    auto plan_with = [](std::size_t description) {
        return smoke::Plan::from_json(
            Json{{"name", "P"}, {"steps", Json::array({Json{{"action", "note"}, {"description", std::string(description, 'x')}}})}});
    };
    smoke::write_plan_to(plans / "P.json", plan_with(10));
    std::ifstream before_in(plans / "P.json");
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function. The old content is read before the disk is filled, to have
    // something to compare with after the failed save.
    const std::string before((std::istreambuf_iterator<char>(before_in)), std::istreambuf_iterator<char>());
    disk.fill();
    try {
        // With 100000 characters the description alone is larger than the 65536 bytes the file
        // system was made with, so the plan could not fit even if some space were left after
        // fill().
        smoke::write_plan_to(plans / "P.json", plan_with(100000));
        ADD_FAILURE() << "a plan larger than the space left should not be written";
    } catch (const smoke::Error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("No space left on device"));
    }
    std::ifstream after_in(plans / "P.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>()), before);
    std::vector<std::string> names;
    // Entries are listed directly, whatever their names, so a partly written temporary file would
    // show up beside P.json.
    for (const auto& e : fs::directory_iterator(plans)) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("P.json"));
}

// Plans can hold passwords: only the owner may read them, whatever the umask and whatever mode an
// earlier file of that name had. The file is never widened or narrowed after its creation either:
// no change of attributes happens in the folder during the save.
TEST_F(PlansDir, PlanFilesAreReadableByTheOwnerOnlyFromTheirCreation) {
    // An empty earlier_file means that no file of that name exists before the save; otherwise one
    // is created first with the given mode.
    struct Case {
        const char* label;
        mode_t umask;
        std::optional<fs::perms> earlier_file;
    };
    for (const Case& c : std::vector<Case>{
             {"usual umask", 022, std::nullopt},
             {"umask 0", 0, std::nullopt},
             {"strict umask", 077, std::nullopt},
             {"replaces a world-readable plan", 022, fs::perms(0644)},
             {"replaces a world-writable plan", 0, fs::perms(0666)},
         }) {
        const std::string name = std::string("P ") + c.label;
        // The earlier file is made before the watch is set up, so its own creation and change of
        // mode are not among the recorded events. Its mode is set explicitly because the umask of
        // the test process would otherwise cut it down.
        if (c.earlier_file) {
            put(name + ".json", "{}");
            fs::permissions(dir_ / (name + ".json"), *c.earlier_file);
        }
        // Without IN_NONBLOCK the reading loop below would wait for ever once the queue is empty;
        // with it, read returns -1 and the loop ends.
        int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // The watch is on the folder, not on a file, so it reports the temporary file as well as
        // the final one, each by name.
        ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_ATTRIB | IN_CREATE | IN_MOVED_TO), 0);
        // The umask belongs to the whole process, so it is changed just for the save and then put
        // back, before the next row or test creates files.
        mode_t old_umask = ::umask(c.umask);
        smoke::write_plan_file(dir_, name, smoke::plan_file_record(name, {}, "", whole_second()));
        ::umask(old_umask);

        std::vector<std::string> events;
        // The buffer is read as inotify_event records, so it needs their alignment. One read can
        // return several records of different lengths, which the inner loop walks through.
        alignas(inotify_event) char buf[8192];
        for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
            for (char* at = buf; at < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(at);
                // A length of zero means the event concerns the folder itself and carries no name.
                // Otherwise the name is padded with null bytes, and the conversion to a string
                // stops at the first one.
                std::string file = e->len ? e->name : "";
                std::string kind = (e->mask & IN_ATTRIB) ? "attrib" : (e->mask & IN_CREATE) ? "create" : "moved-to";
                // The rest of a temporary file's name is not fixed, so names that begin with
                // ".plan-" are reduced to one pattern that can be compared.
                events.push_back(kind + " " + (file.rfind(".plan-", 0) == 0 ? ".plan-*" : file));
                // The next record starts after the fixed header plus the padded name; stepping by
                // the header alone would land inside the name.
                at += sizeof(inotify_event) + e->len;
            }
        }
        ::close(watch);

        EXPECT_EQ(fs::status(dir_ / (name + ".json")).permissions(), fs::perms(0600)) << c.label;
        // Exactly two events are allowed: the temporary file is created, then renamed to the final
        // name. A chmod after creation would add an "attrib" entry, and writing straight to the
        // final name would change both texts.
        EXPECT_EQ(events, (std::vector<std::string>{"create .plan-*", "moved-to " + name + ".json"})) << c.label;
    }
    // Nothing but the plan files is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 5);
}

// Plan names have no length limit of their own: a name whose file just fits the file system's
// 255-byte limit is saved, whatever temporary file the save goes through.
TEST_F(PlansDir, NameAsLongAsTheFileSystemAllowsIsSaved) {
    const std::string name(250, 'a');  // "<name>.json" is 255 bytes
    Json record = file_record(name, Json::array(), "", whole_second());
    // A temporary name made by adding anything to the plan's file name would pass 255 bytes, and
    // creating it would fail.
    EXPECT_NO_THROW(write_file(dir_, name, record));
    EXPECT_TRUE(smoke::plan_exists(dir_, name));
    EXPECT_THAT(smoke::list_plan_names(dir_), ElementsAre(name));
}

TEST_F(PlansDir, WritingANameWithSlashIsRefused) {
    // If the slash were accepted, the file would land in the folder above the plans directory,
    // which is where the next line looks for it.
    EXPECT_THROW(write_file(dir_, "../escape", Json::object()), smoke::Error);
    EXPECT_FALSE(fs::exists(root_ / "escape.json"));
}

TEST_F(PlansDir, LoadPlanNotFoundNamesTheFullPath) {
    try {
        smoke::load_plan(dir_, "missing");
        FAIL() << "no error";
    } catch (const smoke::PlanNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Test plan not found: " + (dir_ / "missing.json").string());
    }
}

TEST_F(PlansDir, NameWithSlashIsNotFoundEvenWhenTheFileExists) {
    // A real file one level up, reachable by a path but not by a plan name.
    std::ofstream(root_ / "secret.json") << R"({"name": "secret"})";
    put("sub/inner.json", R"({"name": "inner"})");
    // Both files exist, so the refusal has to come from the slash in the name and not from a
    // missing file. The error is the same type as for a plan that is really absent.
    for (const char* name : {"../secret", "sub/inner"}) {
        EXPECT_FALSE(smoke::plan_exists(dir_, name)) << name;
        try {
            smoke::load_plan(dir_, name);
            ADD_FAILURE() << "loaded " << name;
        } catch (const smoke::PlanNotFoundError& e) {
            // Calling rfind with position 0 tests for a prefix; the path after it is left open
            // here.
            EXPECT_EQ(std::string(e.what()).rfind("Test plan not found: ", 0), 0u) << e.what();
        }
    }
}

TEST_F(PlansDir, LoadPlanPassesParseErrorsThrough) {
    put("broken.json", "{\"name\": ");
    // Existence does not depend on the content. The broken file therefore counts as a plan that is
    // there, and loading it gives a parse error instead of "not found".
    EXPECT_TRUE(smoke::plan_exists(dir_, "broken"));
    EXPECT_THROW(smoke::load_plan(dir_, "broken"), smoke::JsonError);
}

TEST_F(PlansDir, LoadPlanReturnsContentUnchecked) {
    put("list.json", "[1, 2]");
    // The doubled backslash puts a six-character JSON escape into the file, while the expected
    // text further down holds the letter itself. The two are equal once parsed.
    put("hand.json", "{\"steps\": 3, \"x\": \"\\u00e9\"}");
    EXPECT_EQ(smoke::read_plan_file(dir_, "list"), Json::array({1, 2}));
    // Only an object is a plan.
    EXPECT_THROW(smoke::load_plan(dir_, "list"), smoke::Error);
    EXPECT_EQ(smoke::read_plan_file(dir_, "hand"), smoke::parse_json("{\"steps\": 3, \"x\": \"\u00e9\"}"));
    // Odd steps and members the engine does not read are kept as they came.
    smoke::Plan hand = smoke::load_plan(dir_, "hand");
    // The pointer is set when steps is not a list, as with the 3 here. An ASSERT is needed because
    // the next line dereferences it.
    ASSERT_NE(hand.odd_steps(), nullptr);
    EXPECT_EQ(*hand.odd_steps(), 3);
    EXPECT_EQ(hand.to_json()["steps"], 3);
    EXPECT_EQ(hand.to_json()["x"], "\u00e9");
}

TEST_F(PlansDir, ListedNamesFollowTheExactSuffixRule) {
    put("login.json", "{}");
    put("a.b.json", "{}");
    put("A.JSON", "{}");
    put("notes.txt", "{}");
    put("old.json.bak", "{}");
    put("sub/nested.json", "{}");
    // A name is the file name less one final ".json", matched with its case, so "a.b.json" gives
    // "a.b" while "A.JSON" and "old.json.bak" are left out. Subfolders are not searched. The order
    // is not part of this check.
    EXPECT_THAT(smoke::list_plan_names(dir_), UnorderedElementsAre("login", "a.b"));
}

TEST_F(PlansDir, MissingDirectoryListsNothing) {
    EXPECT_TRUE(smoke::list_plan_names(root_ / "absent").empty());
    EXPECT_TRUE(smoke::list_plan_summaries(root_ / "absent").empty());
}

TEST_F(PlansDir, SummariesSortedByCodePoint) {
    // The names inside the files differ from the file names on purpose: sorting by the shown names
    // would put "a" and "summer" before "under", so the expected order proves that file names
    // decide.
    put("a.json", R"({"name": "a", "steps": [{}]})");
    put("B.json", R"({"name": "B", "steps": []})");
    put("\u00e9t\u00e9.json", R"({"name": "summer"})");
    put("_x.json", R"({"name": "under"})");
    std::vector<std::string> names;
    for (const auto& s : smoke::list_plan_summaries(dir_)) names.push_back(s.name);
    // "B" (0x42) < "_" (0x5f) < "a" (0x61) < "é" (0xe9).
    EXPECT_THAT(names, ElementsAre("B", "under", "a", "summer"));
}

TEST_F(PlansDir, SummariesLeaveOutWhatCannotBeRead) {
    put("good.json", R"({"name": "Good", "steps": [{"action": "note"}, {}], "created_at": "2026-01-01T00:00:00"})");
    put("not-json.json", "this is not json");
    // The byte 0xff cannot occur in UTF-8, so this file is left out although the JSON around it is
    // well formed.
    put("bad-utf8.json", "{\"name\": \"\xff\"}");
    put("array.json", "[{\"name\": \"x\"}]");
    put("text.json", "\"just text\"");
    put("null-steps.json", R"({"name": "n", "steps": null})");
    put("number-steps.json", R"({"name": "n", "steps": 3})");
    put("bool-steps.json", R"({"name": "n", "steps": false})");
    // The link ends in ".json" and so passes the suffix rule, but its target does not exist. One
    // unreadable entry must not make the whole listing fail.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.json");
    put("A.JSON", R"({"name": "upper"})");
    put("sub/inner.json", R"({"name": "inner"})");

    auto summaries = smoke::list_plan_summaries(dir_);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].name, "Good");
    // The count is the length of the list, so the empty object counts as a step too.
    EXPECT_EQ(summaries[0].steps, 2);
    EXPECT_EQ(summaries[0].created_at, "2026-01-01T00:00:00");
}

TEST_F(PlansDir, SummaryDefaults) {
    put("bare.json", "{}");
    put("named.json", R"({"name": "Shown", "steps": [], "created_at": ""})");
    auto summaries = smoke::list_plan_summaries(dir_);
    ASSERT_EQ(summaries.size(), 2u);
    // Sorted by file name: bare.json, named.json.
    EXPECT_EQ(summaries[0].name, "bare");  // the listed name when the content has none
    EXPECT_EQ(summaries[0].steps, 0);
    EXPECT_EQ(summaries[0].created_at, "");
    EXPECT_EQ(summaries[1].name, "Shown");
    EXPECT_EQ(summaries[1].steps, 0);
}

TEST_F(PlansDir, SummaryOfNonAsciiPlanWrittenHere) {
    write_file(dir_, "Caf\u00e9_2",
                           file_record("Caf\u00e9_2", Json::array({Json::object()}), "", whole_second()));
    auto summaries = smoke::list_plan_summaries(dir_);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].name, "Caf\u00e9_2");
    EXPECT_EQ(summaries[0].steps, 1);
    EXPECT_EQ(summaries[0].created_at, "2026-03-14T15:09:26");
}

TEST(PlansDirLocation, IsThePlansFolderBesideTheExecutable) {
    // The link /proc/self/exe leads to the running test program, so the expected path does not
    // depend on the working directory from which the tests are started.
    fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(smoke::plans_dir(), exe.parent_path() / "plans");
}

}  // namespace
