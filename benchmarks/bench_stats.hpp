#pragma once
// Small figures every benchmark prints: the median of its samples and the machine's load beside them.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace smoke::bench {

// The middle sample, or the mean of the two middle ones; 0 without samples.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "1.05 2.31 3.40": the load averages over 1, 5 and 15 minutes.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace smoke::bench
