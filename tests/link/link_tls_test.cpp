// wss:// against a loopback server whose certificate this test makes: accepted only when its CA is
// trusted and the certificate names the host; a failed check is a failed attempt, never a fallback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "link/agent_link.hpp"
#include "testing/fake_ws_server.hpp"
#include "tests/link/link_harness.hpp"

using namespace smoke;
using namespace std::chrono_literals;
using smoke::AgentWSClient;
using smoke::testing::FakeWsServer;
using smoke::testing::LogCapture;
using smoke::testing::LoopThread;
using smoke::testing::wait_for_message;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

const std::string kKey = "tls-Key-9000";

// A CA and two server certificates signed by it: one for 127.0.0.1/localhost, one for another name.
struct Certificates {
    fs::path dir;
    Certificates() {
        dir = fs::temp_directory_path() / ("link-tls-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "good.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                           "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        std::ofstream(dir / "other.ext") << "subjectAltName=DNS:other.example\n"
                                            "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        std::string d = dir.string();
        std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 2 -subj /CN=Link-Test-CA -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign");
        for (std::string name : {"good", "other"}) {
            run("openssl req" + key + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr -subj /CN=" + name);
            run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
        }
        // The CA alone in a hashed directory, as SSL_CERT_DIR names one.
        fs::create_directories(dir / "hashed");
        fs::copy_file(dir / "ca.pem", dir / "hashed" / "ca.pem");
        run("openssl rehash " + d + "/hashed");
    }
    ~Certificates() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    static void run(const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

enum class Trust { system_only, option, env };

struct TlsCase {
    const char* label;
    const char* certificate;  // "good" or "other"
    Trust trust;
    bool accepted;
    const char* failure;  // part of the WARNING line when refused
};
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.label; }

std::string tls_case_name(const ::testing::TestParamInfo<TlsCase>& info) {
    static const char* const names[] = {"Untrusted", "TrustedByOption", "TrustedBySslCertFile", "WrongHostName"};
    return names[info.index];
}

// The certificates are made once per suite.
class WithCertificates : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs = new Certificates(); }
    static void TearDownTestSuite() { delete certs; }
    void SetUp() override { log::set_root_level(log::Level::debug); }
    void TearDown() override { log::set_root_level(log::Level::info); }
    static Certificates* certs;
};
Certificates* WithCertificates::certs = nullptr;

class LinkTls : public WithCertificates, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(LinkTls, ServerCertificateIsChecked) {
    const auto& c = GetParam();
    LogCapture capture;
    LoopThread loop;
    FakeWsServer server(smoke::testing::TlsFiles{certs->file(std::string(c.certificate) + ".pem"),
                                                 certs->file(std::string(c.certificate) + ".key")});
    ASSERT_THAT(server.url(), ::testing::StartsWith("wss://127.0.0.1:"));
    LinkOptions options;
    if (c.trust == Trust::option) options.ca_file = certs->file("ca.pem");
    if (c.trust == Trust::env) options.trust_file = certs->file("ca.pem");  // SSL_CERT_FILE
    AgentWSClient link(loop.io(), "smoke-test", "smoke-test-box", server.url() + "/ws/agent", kKey, options);
    loop.call([&] { link.start(); });

    if (c.accepted) {
        ASSERT_TRUE(server.wait_for_frames(1, 10s));
        EXPECT_THAT(server.targets(), ElementsAre("/ws/agent/smoke-test-box?key=" + kKey));
        EXPECT_THAT(server.texts_of(0).at(0), HasSubstr(R"("data": {"status": "online"})"));
        EXPECT_TRUE(capture.has("WS connected: smoke-test"));
    } else {
        ASSERT_TRUE(wait_for_message(capture, "WS reconnecting smoke-test in 5s (attempt 1)", 10s));
        auto lines = capture.lines_of("shared.ws_client");
        ASSERT_GE(lines.size(), 3u);
        EXPECT_THAT(lines[2], ::testing::StartsWith("WARNING WS connect failed for smoke-test: TLS handshake failed: "));
        EXPECT_THAT(lines[2], HasSubstr(c.failure));
        EXPECT_FALSE(capture.has("WS connected: smoke-test"));
        EXPECT_TRUE(server.targets().empty());  // nothing, the key included, went out in clear
        EXPECT_EQ(server.connections(), 0u);
    }
    loop.await(link.stop());
    EXPECT_THAT(smoke::testing::console_text(capture), Not(HasSubstr(kKey)));
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkTls,
    ::testing::Values(
        TlsCase{"CA not trusted: refused", "good", Trust::system_only, false, "certificate verify failed"},
        TlsCase{"CA trusted through the option: accepted", "good", Trust::option, true, ""},
        TlsCase{"CA trusted through SSL_CERT_FILE: accepted", "good", Trust::env, true, ""},
        TlsCase{"trusted CA, certificate for another host: refused", "other", Trust::option, false,
                "certificate verify failed"}),
    tls_case_name);

// A trust-store override that cannot be used is named once, as an ERROR, when the link builds its
// TLS context; the link goes on with what it can use (here the CA given through the option, or the
// hashed directory) instead of failing every attempt with a certificate error.
struct WrongStoreCase {
    const char* label;
    const char* file;      // SSL_CERT_FILE, relative to the certificates' folder ("" for none)
    const char* dir;       // SSL_CERT_DIR, likewise
    bool ca_option;        // the CA also given through the option
    const char* variable;  // the override named in the ERROR line
    const char* path;      // its path
    const char* failure;   // what the line says went wrong
    bool falls_back;       // no override could be used: the system's default store is named
};
void PrintTo(const WrongStoreCase& c, std::ostream* os) { *os << c.label; }

class LinkWrongTrustStore : public WithCertificates, public ::testing::WithParamInterface<WrongStoreCase> {};
class LinkTrustStore : public WithCertificates {};

std::string wrong_store_case_name(const ::testing::TestParamInfo<WrongStoreCase>& info) {
    static const char* const names[] = {"MissingFile", "FileIsADirectory", "FileWithoutCertificates", "MissingDir",
                                        "DirIsAFile", "MissingFileBesideAGoodDir"};
    return names[info.index];
}

TEST_P(LinkWrongTrustStore, IsNamedAsAnErrorAndTheLinkStillConnects) {
    const auto& c = GetParam();
    LogCapture capture;
    LoopThread loop;
    FakeWsServer server(smoke::testing::TlsFiles{certs->file("good.pem"), certs->file("good.key")});
    LinkOptions options;
    if (*c.file) options.trust_file = certs->file(c.file);
    if (*c.dir) options.trust_dir = certs->file(c.dir);
    if (c.ca_option) options.ca_file = certs->file("ca.pem");
    AgentWSClient link(loop.io(), "smoke-test", "smoke-test-box", server.url() + "/ws/agent", kKey, options);
    loop.call([&] { link.start(); });

    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    EXPECT_TRUE(capture.has("WS connected: smoke-test"));
    std::vector<std::string> errors;
    for (const auto& line : capture.lines_of("shared.ws_client"))
        if (line.rfind("ERROR ", 0) == 0) errors.push_back(line);
    std::string expected = std::string("ERROR ") + c.variable + " " + certs->file(c.path) + " cannot be used: " + c.failure;
    if (c.falls_back) expected += "; the system's default trust store is used instead";
    EXPECT_THAT(errors, ElementsAre(expected));
    loop.await(link.stop());
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkWrongTrustStore,
    ::testing::Values(
        WrongStoreCase{"SSL_CERT_FILE that does not exist", "missing.pem", "", true, "SSL_CERT_FILE", "missing.pem",
                       "No such file or directory", true},
        WrongStoreCase{"SSL_CERT_FILE that is a directory", "hashed", "", true, "SSL_CERT_FILE", "hashed",
                       "Is a directory", true},
        WrongStoreCase{"SSL_CERT_FILE without certificates", "good.ext", "", true, "SSL_CERT_FILE", "good.ext",
                       "no certificate or crl found (x509 certificate routines)", true},
        WrongStoreCase{"SSL_CERT_DIR that does not exist", "", "missing", true, "SSL_CERT_DIR", "missing",
                       "No such file or directory", true},
        WrongStoreCase{"SSL_CERT_DIR that is a file", "", "ca.pem", true, "SSL_CERT_DIR", "ca.pem", "Not a directory",
                       true},
        WrongStoreCase{"missing SSL_CERT_FILE, usable SSL_CERT_DIR", "missing.pem", "hashed", false, "SSL_CERT_FILE",
                       "missing.pem", "No such file or directory", false}),
    wrong_store_case_name);

// Named when the context is built, not on every attempt: a reconnect adds no second line.
TEST_F(LinkTrustStore, WrongOneIsNamedOnceAcrossReconnects) {
    LogCapture capture;
    LoopThread loop;
    FakeWsServer server(smoke::testing::TlsFiles{certs->file("good.pem"), certs->file("good.key")});
    LinkOptions options;
    options.trust_file = certs->file("missing.pem");
    options.ca_file = certs->file("ca.pem");
    AgentWSClient link(loop.io(), "smoke-test", "smoke-test-box", server.url() + "/ws/agent", kKey, options);
    loop.call([&] { link.start(); });
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    server.drop();
    ASSERT_TRUE(server.wait_for_frames(2, 20s));  // "online" on the second connection
    EXPECT_EQ(server.connections(), 2u);
    std::size_t errors = 0;
    for (const auto& line : capture.lines_of("shared.ws_client")) errors += line.rfind("ERROR ", 0) == 0;
    EXPECT_EQ(errors, 1u);
    loop.await(link.stop());
}

}  // namespace
