// Parse time of one JSON object with many members, the shape of a hostile projects listing, read by
// the agent's reader beside the ordered map's own parser and Boost.JSON. Prints figures only.
//   json_bench [MEMBERS...]   (default: 4000 40000 400000 4000000)
#include <boost/json/src.hpp>

#include "core/json.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string object_text(std::size_t members) {
    std::string text = "[{";
    for (std::size_t i = 0; i < members; ++i) {
        if (i) text += ',';
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    text += "}]";
    return text;
}

template <class F>
double seconds_of(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes{4000, 40000, 400000, 4000000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    std::printf("%10s %10s %14s %14s %14s\n", "members", "MB", "agent (s)", "ordered (s)", "boost (s)");
    for (std::size_t n : sizes) {
        const std::string text = object_text(n);
        double ours = seconds_of([&] { (void)smoke::parse_json(text); });
        double boost = seconds_of([&] { (void)boost::json::parse(text); });
        // The ordered map's own parser is quadratic: past 400,000 members it would run for minutes.
        std::string ordered = "skipped";
        if (n <= 400000) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.3f",
                          seconds_of([&] { (void)smoke::Json::parse(text); }));
            ordered = buf;
        }
        std::printf("%10zu %10.2f %14.3f %14s %14.3f\n", n, text.size() / 1e6, ours, ordered.c_str(), boost);
    }
}
