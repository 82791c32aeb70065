// training-server --port N --plans-dir DIR: the training server alone, for end-to-end tests of the
// recorder extension. Prints "port N" once listening; serves until SIGINT or SIGTERM.
// SMOKE_TRAINING_EXTENSION_IDS names extensions besides the recorder that may call it.
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/memory.hpp"
#include "trainer/training_server.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: training-server [--port N] [--plans-dir DIR]\n"
                 "  SMOKE_TRAINING_EXTENSION_IDS  comma-separated ids of extensions besides the recorder that may call\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace smoke;
    return_freed_memory_early();
    long port = 0;
    std::filesystem::path plans = plans_dir();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage();
        } else if (arg == "--plans-dir") {
            plans = std::filesystem::absolute(value);
        } else {
            return usage();
        }
    }

    log::set_root_level(log::Level::info);
    // Standard output carries the port line only; logs go to standard error.
    log::add_root_handler(log::make_console_handler(stderr));
    http_global_init();

    Settings settings;
    try {
        settings = read_settings();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "training-server: %s\n", e.what());
        return 2;
    }

    boost::asio::io_context io(1);
    log::set_loop_thread(std::this_thread::get_id());
    int status = 0;
    try {
        std::filesystem::create_directories(plans);
        TrainingServer server(io, static_cast<std::uint16_t>(port), plans, {}, std::move(settings));
        server.listen();
        std::printf("port %u\n", static_cast<unsigned>(server.port()));
        std::fflush(stdout);
        server.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "training-server: %s\n", e.what());
        status = 1;
    }
    drain_pools();
    return status;
}
