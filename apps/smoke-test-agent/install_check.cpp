/*
 * Decides whether the host can run the program by calling a list of named probes and joining the
 * names of those that return false into one message. That message goes to the log, to standard
 * error and, when a DSN and a callback are given, to error tracking, before it is thrown as
 * InstallCheckError.
 */
#include "apps/smoke-test-agent/install_check.hpp"

#include <curl/curl.h>
#include <unicode/uchar.h>
#include <unicode/uclean.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "error_tracking/sentry.hpp"
#include "core/version.hpp"

namespace smoke {
namespace {

// Asks the libcurl loaded at run time, so the answer doesn't depend on the headers the program was
// built with.
bool curl_has_tls() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_SSL) != 0 && info->ssl_version != nullptr;
}

// The CA bundle curl verifies servers against; without it every HTTPS request fails.
bool ca_store_present() {
    http_global_init();
    CURL* c = curl_easy_init();
    if (!c) return false;
    char* path = nullptr;
    // No CA option has been set on this fresh handle, so curl answers with its built-in default
    // paths, or null where it has none.
    curl_easy_getinfo(c, CURLINFO_CAINFO, &path);
    std::string bundle = path ? path : "";
    char* dir = nullptr;
    curl_easy_getinfo(c, CURLINFO_CAPATH, &dir);
    std::string capath = dir ? dir : "";
    curl_easy_cleanup(c);
    std::error_code ec;
    // Either form is enough: a bundle file or a directory with at least one entry. The
    // certificates themselves are not parsed.
    if (!bundle.empty() && std::filesystem::is_regular_file(bundle, ec)) return true;
    return !capath.empty() && std::filesystem::is_directory(capath, ec) && !std::filesystem::is_empty(capath, ec);
}

// ICU's character data: lower-casing and letter tests depend on it.
bool icu_data_present() {
    UErrorCode status = U_ZERO_ERROR;
    u_init(&status);
    return U_SUCCESS(status) && u_charType(0x00E9) == U_LOWERCASE_LETTER;
}

}  // namespace

std::vector<ComponentProbe> default_probes() {
    return {
        {"libcurl-tls", curl_has_tls},
        {"ca-certificates", ca_store_present},
        {"icu-data", icu_data_present},
    };
}

std::string missing_dependencies_message(const std::vector<std::string>& missing) {
    std::string list;
    for (const auto& m : missing) {
        if (!list.empty()) list += ", ";
        list += m;
    }
    return "velmora-shared v" + version() + ": missing dependencies: " + list;
}

void validate_install(const std::vector<ComponentProbe>& probes, const std::string& sentry_dsn,
                      const InstallReport& report) {
    std::vector<std::string> missing;
    // Every probe runs before the verdict, so one message names all that is missing; a probe that
    // throws ends the loop at once.
    for (const auto& probe : probes)
        if (!probe.available()) missing.push_back(probe.name);
    if (missing.empty()) return;

    std::string message = missing_dependencies_message(missing);
    log::get("shared.install_check").error(message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);

    // Calling an empty std::function would throw, so the callback is tested along with the DSN.
    if (!sentry_dsn.empty() && report) {
        try {
            report(sentry_dsn, message);
        } catch (const std::exception&) {
            // Reporting is best effort: the program stops with the check's own failure either way.
        }
    }
    throw InstallCheckError(message);
}

void ensure_install_checked(const std::string& sentry_dsn) {
    static std::once_flag once;
    // Concurrent callers wait here for the running check. A throw leaves the flag unset, so a
    // later call probes again; only a passed check is remembered.
    std::call_once(once, [&] { validate_install(default_probes(), sentry_dsn, report_install_failure); });
}

}  // namespace smoke
