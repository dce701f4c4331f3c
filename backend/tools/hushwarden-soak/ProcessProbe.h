// What the kernel says about one process: CPU time used and resident memory, from
// /proc/<pid>/stat and /proc/<pid>/status.
//
// Pure reads; any thread. A process that has ended reads as all zeros with `valid` false.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace vantorell::hushwarden {

struct ProcessSample {
    bool valid = false;
    std::int64_t atNs = 0;     // steady clock when read
    double cpuSeconds = 0.0;   // user + system time so far
    std::int64_t rssKiB = 0;   // VmRSS
    std::int64_t threads = 0;  // Threads
};

class ProcessProbe {
  public:
    static ProcessSample read(pid_t pid);
    // Share of one core used between two samples, in percent.
    static double cpuPercent(const ProcessSample& from, const ProcessSample& to);
};

}  // namespace vantorell::hushwarden
