// standin-projects-server [--data FILE] [--port-file FILE] [--reported-file FILE] [--quiet]
// Serves the projects-server endpoints on 127.0.0.1 (an OS-chosen port) until SIGINT/SIGTERM, prints
// each request it receives, and on exit writes (or prints) what the agent reported.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/standin/llm_standin.hpp"
#include "tools/standin/sample_app.hpp"
#include "tools/standin/standin_projects.hpp"

int main(int argc, char** argv) {
    std::string data_file, port_file, reported_file;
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
        else if (a == "--reported-file") reported_file = next();
        else if (a == "--quiet") quiet = true;
        else {
            std::fprintf(stderr, "usage: %s [--data FILE] [--port-file FILE] [--reported-file FILE] [--quiet]\n", argv[0]);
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

    smoke::testing::FakeHttpServer server;
    smoke::standin::StandinProjects projects(smoke::standin::with_base_url(std::move(seed), server.base_url()));
    if (!quiet) projects.on_request([](const std::string& line) { std::printf("[stand-in] %s\n", line.c_str()); std::fflush(stdout); });
    projects.attach(server);
    smoke::standin::attach_sample_app(server);
    // Also stands in for the LLM endpoint (ANTHROPIC_BASE_URL), writing plans for the sample app.
    smoke::standin::attach_llm_standin(server, server.base_url() + "/app/");

    std::printf("[stand-in] projects server listening on %s\n", server.base_url().c_str());
    std::fflush(stdout);
    if (!port_file.empty()) std::ofstream(port_file) << server.port() << "\n";

    int sig = 0;
    sigwait(&set, &sig);

    std::string reported = projects.reported().dump(2);
    if (!reported_file.empty()) std::ofstream(reported_file) << reported << "\n";
    else std::printf("[stand-in] reported by the agent:\n%s\n", reported.c_str());
    return 0;
}
