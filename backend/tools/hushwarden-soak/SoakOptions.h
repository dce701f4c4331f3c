// The command line of hushwarden-soak, the load test that runs the built service for a given
// time on a private JACK dummy server with live-channel clients and REST calls against it.
//
// parseSoakOptions checks numbers and ranges only; files and programs are checked when the run
// starts. Pure functions; any thread.
// REQUIRES: nothing.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorell::hushwarden {

// A command line the soak cannot run. The text is one line; the tool prints it and exits 2.
class SoakUsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SoakOptions {
    bool help = false;
    std::uint32_t durationSeconds = 60;         // --duration SECONDS (10..86400), required
    std::uint32_t instances = 8;                // --instances N (1..8)
    std::uint32_t clients = 32;                 // --clients N (1..60): live-channel connections
    std::uint32_t paramClients = 8;             // --param-clients N: of them, send random changes
    std::uint32_t slowClients = 3;              // --slow-clients N: of them, read slowly
    std::string model = "DeepFilterNet3_onnx";  // --model NAME; --no-denoiser = ""
    bool denoiserOn = true;                     // --denoiser-off: model loaded, switched off
    std::uint32_t sampleRateHz = 48000;         // --rate HZ
    std::uint32_t periodFrames = 256;           // --period FRAMES (JACK and the service's buffer)
    bool realtime = false;                      // --realtime: jackd -R -P 70, else -r
    std::uint32_t warmupSeconds = 0;            // --warmup SECONDS; 0 = a quarter, 10..120 s
    double rssToleranceMiB = 8.0;               // --rss-tolerance MIB: allowed growth after warm-up
    double rssTolerancePct = 3.0;               // --rss-tolerance-pct P: or this share, if larger
    std::string buildBin;                       // --bin DIR: the built service, runtime and model
    std::string signalWav;                      // --signal-wav FILE: noise to mix into the input
    bool keep = false;                          // --keep: leave the run folder for inspection
    std::uint64_t seed = 1;                     // --seed N: the random parameter changes

    // Warm-up actually used: memory and tick figures are measured after it.
    std::uint32_t effectiveWarmupSeconds() const;
};

// Parses the arguments after the program name; `defaultBin` is the folder of this executable.
// Throws SoakUsageError.
SoakOptions parseSoakOptions(const std::vector<std::string>& args, const std::string& defaultBin);

// The --help text.
std::string soakUsage();

}  // namespace vantorell::hushwarden
