// standin-projects-server [--data FILE] [--port-file FILE] [--env-file FILE] [--reported-file FILE]
//                         [--reported-summary-file FILE] [--link-file FILE] [--envelopes-file FILE]
//                         [--summary-file FILE] [--quiet]
// Serves the projects-server endpoints, the LLM endpoint, the sample application and the
// error-tracking envelope endpoint on 127.0.0.1 (an OS-chosen port), and the agent link on a second
// port, until SIGINT/SIGTERM. Prints each request, link frame and envelope it receives; on exit
// writes (or prints) what the agent reported, a few lines that sum it up, and a summary of what each
// component received.
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "tools/standin/error_tracking_standin.hpp"
#include "tools/standin/link_standin.hpp"
#include "tools/standin/llm_standin.hpp"
#include "tools/standin/sample_app.hpp"
#include "tools/standin/standin_projects.hpp"
#include "tools/standin/standin_summary.hpp"

namespace {

void print_line(const std::string& line) {
    std::printf("[stand-in] %s\n", line.c_str());
    std::fflush(stdout);
}

// Written whole under a temporary name, then renamed, so a reader never sees half of it.
void write_whole(const std::string& file, const std::string& text) {
    std::string part = file + ".part";
    std::ofstream(part) << text;
    std::rename(part.c_str(), file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_file, port_file, env_file, reported_file, reported_summary_file, link_file, envelopes_file,
        summary_file;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--data") data_file = next();
        else if (a == "--port-file") port_file = next();
        else if (a == "--env-file") env_file = next();
        else if (a == "--reported-file") reported_file = next();
        else if (a == "--reported-summary-file") reported_summary_file = next();
        else if (a == "--link-file") link_file = next();
        else if (a == "--envelopes-file") envelopes_file = next();
        else if (a == "--summary-file") summary_file = next();
        else if (a == "--quiet") quiet = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--data FILE] [--port-file FILE] [--env-file FILE] [--reported-file FILE]\n"
                         "       [--reported-summary-file FILE] [--link-file FILE] [--envelopes-file FILE]\n"
                         "       [--summary-file FILE] [--quiet]\n",
                         argv[0]);
            return 2;
        }
    }

    smoke::Json seed = smoke::Json::object();
    if (!data_file.empty()) {
        std::ifstream in(data_file);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", data_file.c_str());
            return 2;
        }
        std::stringstream buf;
        buf << in.rdbuf();
        try {
            seed = smoke::parse_json(buf.str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", data_file.c_str(), e.what());
            return 2;
        }
    }

    // Block the signals before any thread starts, then wait for one.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::function<void(const std::string&)> print;
    if (!quiet) print = print_line;
    // Made before the server, so it outlives any request still under way when the server stops.
    smoke::standin::StandinErrorTracking errors(print, envelopes_file);
    smoke::testing::FakeHttpServer server;
    smoke::standin::StandinProjects projects(smoke::standin::with_base_url(std::move(seed), server.base_url()));
    if (print) projects.on_request(print);
    projects.attach(server);
    smoke::standin::attach_sample_app(server);
    // Also stands in for the LLM endpoint (ANTHROPIC_BASE_URL), writing plans for the sample app.
    smoke::standin::attach_llm_standin(server, server.base_url() + "/app/");
    // And for the error-tracking service (SENTRY_DSN) and the agent link (WS_URL).
    errors.attach(server);
    smoke::standin::StandinLink link(print, link_file);

    std::printf("[stand-in] projects server listening on %s\n", server.base_url().c_str());
    std::printf("[stand-in] agent link on %s/{instance_id}, error tracking at %s\n", link.ws_url().c_str(),
                errors.dsn(server).c_str());
    std::fflush(stdout);
    if (!env_file.empty())
        write_whole(env_file, "PROJECTS_API_URL=" + server.base_url() + "\nANTHROPIC_BASE_URL=" + server.base_url() +
                                  "\nWS_URL=" + link.ws_url() + "\nSENTRY_DSN=" + errors.dsn(server) + "\n");
    if (!port_file.empty()) write_whole(port_file, std::to_string(server.port()) + "\n");

    int sig = 0;
    sigwait(&set, &sig);

    smoke::Json reported_json = projects.reported();
    std::string reported = reported_json.dump(2);
    if (!reported_file.empty()) std::ofstream(reported_file) << reported << "\n";
    else std::printf("[stand-in] reported by the agent:\n%s\n", reported.c_str());
    std::string in_short = smoke::standin::reported_summary(reported_json);
    if (!reported_summary_file.empty()) std::ofstream(reported_summary_file) << in_short;
    else std::printf("[stand-in] reported by the agent, in short:\n%s", in_short.c_str());
    std::string summary = smoke::standin::closing_summary(server.requests(), reported_json, link.summary(),
                                                          errors.summary(), errors.envelope_path());
    if (!summary_file.empty()) std::ofstream(summary_file) << summary;
    else std::printf("[stand-in] what each component received:\n%s", summary.c_str());
    return 0;
}
