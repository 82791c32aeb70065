// The start-up check: silent when everything is there, loud and fatal when something is missing.
#include "apps/smoke-test-agent/install_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/version.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using smoke::ComponentProbe;
using smoke::InstallCheckError;
using smoke::validate_install;
using ::testing::ElementsAre;

// Drives the start-up check with fake probes and watches it through the exception it throws, the
// probes it calls, the records of one logger, captured standard error and the calls to a report
// callback. The fixture builds closures that write into its own vectors, run() performs the check
// and packs the outcome, and the tests compare the results. Those closures hold the fixture's
// `this`, so they must not outlive the test that made them. The last tests need no fixture: they
// call the message builder, the version functions and the real default probes directly.
const std::string kTwoMissing = "velmora-shared v1.0.11: missing dependencies: a, b";

// Records of one logger, as "LEVEL message".
class LoggerSink : public smoke::log::Handler {
public:
    // Joins level and message into a string of its own, so a kept line does not depend on the
    // record's lifetime. Being noexcept, a failed allocation here would end the process.
    void emit(const smoke::log::Record& r) noexcept override {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(smoke::log::level_name(r.level)) + " " + std::string(r.message));
    }
    // Hands out a copy made under the mutex, so a caller can compare it while another thread still
    // logs.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The order of the fields matters: recorder() fills them by position.
struct Report {
    std::string dsn;
    std::string message;
};

class InstallCheck : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<LoggerSink>();
        smoke::log::get("shared.install_check").add_handler(sink_);
    }
    void TearDown() override {
        // Must name the same logger and pass the same pointer as SetUp(), or this test's sink
        // would go on receiving records of later tests.
        smoke::log::get("shared.install_check").remove_handler(sink_);
    }

    // Probes with their availability; each call is counted in probed_.
    std::vector<ComponentProbe> probes(std::vector<std::pair<std::string, bool>> availability) {
        std::vector<ComponentProbe> out;
        for (auto& [name, available] : availability) {
            // The init-captures copy both values: the loop's bindings refer into the parameter,
            // which is gone once the list is returned.
            out.push_back({name, [this, name = name, available = available] {
                               probed_.push_back(name);
                               return available;
                           }});
        }
        return out;
    }

    // Appends one entry per call, so the size of reports_ tells how often the check reported.
    smoke::InstallReport recorder() {
        return [this](const std::string& dsn, const std::string& message) { reports_.push_back({dsn, message}); };
    }

    // Runs the check, keeping what went to standard error and the message of the failure, if any.
    struct Outcome {
        std::string stderr_text;
        bool threw_install_error = false;
        std::string message;
    };
    // Only InstallCheckError is caught. Another exception would leave before the capture is ended,
    // so a test expecting one has to call validate_install itself.
    Outcome run(const std::vector<ComponentProbe>& list, const std::string& dsn,
                const smoke::InstallReport& report) {
        Outcome o;
        ::testing::internal::CaptureStderr();
        try {
            validate_install(list, dsn, report);
        } catch (const InstallCheckError& e) {
            o.threw_install_error = true;
            o.message = e.what();
        }
        // Reached with or without a failure; GoogleTest allows one stderr capture at a time, so
        // this one must end before the next begins.
        o.stderr_text = ::testing::internal::GetCapturedStderr();
        return o;
    }

    std::shared_ptr<LoggerSink> sink_;
    std::vector<std::string> probed_;
    std::vector<Report> reports_;
};

TEST_F(InstallCheck, EverythingAvailableIsSilent) {
    // A DSN is given on purpose: the empty reports_ then comes from success, not from a lacking
    // DSN.
    Outcome o = run(probes({{"a", true}, {"b", true}, {"c", true}}), "https://k@sentry.example/1", recorder());
    EXPECT_FALSE(o.threw_install_error);
    EXPECT_EQ(o.stderr_text, "");
    EXPECT_TRUE(sink_->lines().empty());
    EXPECT_TRUE(reports_.empty());
    EXPECT_THAT(probed_, ElementsAre("a", "b", "c"));
}

TEST_F(InstallCheck, TwoMissingNamedInProbeOrder) {
    Outcome o = run(probes({{"a", false}, {"present", true}, {"b", false}}), "", recorder());
    ASSERT_TRUE(o.threw_install_error);
    EXPECT_EQ(o.message, kTwoMissing);
    EXPECT_EQ(o.stderr_text, kTwoMissing + "\n");  // the bare message, console logging not yet set up
    EXPECT_THAT(sink_->lines(), ElementsAre("ERROR " + kTwoMissing));
    EXPECT_THAT(probed_, ElementsAre("a", "present", "b"));  // every probe asked, not just up to the first miss
    EXPECT_TRUE(reports_.empty()) << "no SENTRY_DSN, nothing reported";
}

TEST_F(InstallCheck, ProbeFailingOtherwisePassesThroughUnchanged) {
    // A type local to the test, so catching it shows that the check's own code neither wrapped nor
    // replaced the exception.
    struct ProbeBroke : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // One miss comes before the throwing probe, so the empty log and stderr below show that a
    // partial result is dropped.
    auto list = probes({{"a", false}});
    list.push_back({"exploding", [this]() -> bool {
                        probed_.push_back("exploding");
                        throw ProbeBroke("probe could not run");
                    }});
    auto rest = probes({{"after", false}});
    list.insert(list.end(), rest.begin(), rest.end());

    ::testing::internal::CaptureStderr();
    try {
        validate_install(list, "https://k@sentry.example/1", recorder());
        ADD_FAILURE() << "no failure";
    } catch (const ProbeBroke& e) {
        EXPECT_STREQ(e.what(), "probe could not run");
    } catch (const std::exception& e) {
        // ProbeBroke is a std::exception too, so this handler has to stay after the specific one.
        ADD_FAILURE() << "changed into " << e.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(probed_, ElementsAre("a", "exploding"));  // the check ended at once
    EXPECT_TRUE(sink_->lines().empty());
    EXPECT_TRUE(reports_.empty());
}

struct DsnCase {
    const char* label;
    const char* sentry_dsn;  // nullptr: not set
    bool reported;
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a failing parameter.
void PrintTo(const DsnCase& c, std::ostream* os) { *os << c.label; }

class InstallCheckReport : public InstallCheck, public ::testing::WithParamInterface<DsnCase> {};

// The DSN comes from SENTRY_DSN of the process environment (settings_test covers that view).
TEST_P(InstallCheckReport, ReportsOnlyWithADsn) {
    const auto& c = GetParam();
    // A std::string must not be built from a null pointer, so the unset case reaches the check as
    // an empty DSN, just like the empty case.
    Outcome o = run(probes({{"a", false}, {"b", false}}), c.sentry_dsn ? c.sentry_dsn : "", recorder());
    ASSERT_TRUE(o.threw_install_error);
    EXPECT_EQ(o.message, kTwoMissing);
    if (c.reported) {
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].dsn, c.sentry_dsn);
        EXPECT_EQ(reports_[0].message, kTwoMissing);
    } else {
        EXPECT_TRUE(reports_.empty());
    }
}

// The label becomes the end of the test's name, as in ReportsOnlyWithADsn/set, so labels must be
// unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(InstallCheck, InstallCheckReport,
                         ::testing::Values(DsnCase{"set", "https://key@sentry.example/7", true},
                                           DsnCase{"unset", nullptr, false},
                                           DsnCase{"empty", "", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(InstallCheck, ThrowingReportIsIgnored) {
    int calls = 0;
    Outcome o = run(probes({{"a", false}, {"b", false}}), "https://key@sentry.example/9", [&](const std::string&, const std::string&) {
        // Counted before the throw, so a count of 1 shows that the report was tried and not
        // repeated.
        ++calls;
        throw std::runtime_error("sentry unreachable");
    });
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(o.threw_install_error) << "the check's own failure, not the report's";
    EXPECT_EQ(o.message, kTwoMissing);
    EXPECT_EQ(o.stderr_text, kTwoMissing + "\n");
}

TEST(InstallCheckMessage, ListsNamesJoinedByCommaBlank) {
    EXPECT_EQ(smoke::missing_dependencies_message({"libcurl-tls"}),
              "velmora-shared v1.0.11: missing dependencies: libcurl-tls");
    EXPECT_EQ(smoke::missing_dependencies_message({"x", "y", "z"}),
              "velmora-shared v1.0.11: missing dependencies: x, y, z");
}

TEST(LibraryVersion, IsTheBuiltRecord) {
    // These literals and those in the expected messages, kTwoMissing included, have to change
    // together with the version.
    EXPECT_EQ(smoke::version(), "1.0.11");
    EXPECT_EQ(smoke::version_tuple(), (std::array<int, 3>{1, 0, 11}));
}

// Asks the real probes, so it passes only where the components they look for are present.
TEST(DefaultProbes, AllPassOnThisMachine) {
    auto list = smoke::default_probes();
    ASSERT_FALSE(list.empty());
    for (const auto& probe : list) {
        EXPECT_FALSE(probe.name.empty());
        EXPECT_TRUE(probe.available()) << probe.name;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(smoke::ensure_install_checked(""));
    // The second call shows that repeating the check in one process neither throws nor prints.
    EXPECT_NO_THROW(smoke::ensure_install_checked(""));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
