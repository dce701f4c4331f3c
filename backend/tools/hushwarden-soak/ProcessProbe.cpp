/*
 * Takes a snapshot of one process from procfs and turns two snapshots into a CPU share. read()
 * returns early with valid still false when the stat line cannot be read or has no ')';
 * cpuPercent() does not look at valid, so its caller has to.
 */
#include "hushwarden-soak/ProcessProbe.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace vantorell::hushwarden {

ProcessSample ProcessProbe::read(pid_t pid) {
    ProcessSample s;
    s.atNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    std::ifstream stat(dir + "stat");
    std::string line;
    if (!std::getline(stat, line)) return s;
    // The command name (field 2) may hold spaces; the fields after it follow its ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return s;
    // Skipping the ')' and the blank after it makes the first token field 3, where n starts; utime
    // and stime are fields 14 and 15, in clock ticks.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream status(dir + "status");
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stoll(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) s.threads = std::stoll(line.substr(8));
    }
    s.valid = true;
    return s;
}

double ProcessProbe::cpuPercent(const ProcessSample& from, const ProcessSample& to) {
    const double wall = static_cast<double>(to.atNs - from.atNs) / 1e9;
    // Two threads that together use 3 s of CPU in 2 s give 150; samples with no time between them
    // give 0.
    return wall > 0 ? 100.0 * (to.cpuSeconds - from.cpuSeconds) / wall : 0.0;
}

}  // namespace vantorell::hushwarden
