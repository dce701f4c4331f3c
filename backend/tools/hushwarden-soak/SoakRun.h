// One soak run: lays out a temporary executable folder for the built service, starts a private
// JACK dummy server and the soak's signal client on it, configures the instances on that
// client, starts the service, loads it with live-channel clients and REST calls for the given
// time, stops everything and prints the figures and the verdict.
//
// The run folder (/tmp/hw-soak-<pid>) holds exe/ (the service, the DeepFilterNet runtime, the
// model folder, config/hushwarden.cfg, data/), jackd.log and service.log; it is removed at the
// end unless kept (--keep) or the run failed. The JACK server's name is unique to the run
// ("hwsoak<pid>"), and what the server leaves in /dev/shm under that name is removed with it.
//
// Threads: one control thread; run() once. Network: 127.0.0.1 only.
#pragma once

#include <iosfwd>

#include "hushwarden-soak/SoakOptions.h"

namespace vantorell::hushwarden {

class SoakRun {
  public:
    explicit SoakRun(SoakOptions options);
    SoakRun(const SoakRun&) = delete;
    SoakRun& operator=(const SoakRun&) = delete;

    // Runs the soak and writes its report to `out`. Returns 0 when it passed, 1 when it
    // failed. Throws std::runtime_error when the run cannot be set up.
    int run(std::ostream& out);

  private:
    SoakOptions options_;
};

}  // namespace vantorell::hushwarden
