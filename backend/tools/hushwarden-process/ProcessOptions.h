// The command line of hushwarden-process, the offline file processor: what to read, which
// parameters to give the chain, how to run it and what to write.
//
// parseProcessOptions checks every argument it can without touching a file (numbers, ranges,
// names, that input and output are given once); files are checked when they are opened.
// Pure functions; any thread.
// REQUIRES: nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/AudioLimits.h"

namespace vantorell::hushwarden {

// A command line the tool cannot run, or a file it cannot use. The text is one line that says
// what is wrong; the tool prints it and exits with code 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ProcessOptions {
    static constexpr std::uint32_t kMinBlockFrames = 1;
    static constexpr std::uint32_t kMaxBlockFrames = kLargestBlockFrames;
    static constexpr std::uint32_t kMinRateHz = 8000;
    static constexpr std::uint32_t kMaxRateHz = 192000;

    bool help = false;                                 // --help: print the help text, nothing else
    std::string inputPath;                             // INPUT
    std::string outputPath;                            // OUTPUT
    std::string configPath;                            // --config FILE; empty = none
    std::uint32_t instanceNumber = 1;                  // --instance N, 1..8
    std::string paramsPath;                            // --params FILE; empty = none
    std::uint32_t blockFrames = kDefaultBufferFrames;  // --block-size FRAMES, 1..8192
    std::optional<std::uint32_t> sampleRateHz;  // --sample-rate HZ, 8000..192000; none = file's
    std::string model;                          // --model NAME|PATH; empty = no denoiser engine
    std::string engine = "native";              // --engine native|runtime
    std::string format;                         // --format NAME; empty = the input's container
    std::string encoding;                       // --encoding NAME; empty = the input's encoding
    bool mono = false;                          // --mono: one output channel
    bool verbose = false;                       // --verbose: the chain's log lines on stderr
};

// Parses the arguments after the program name. Throws UsageError.
ProcessOptions parseProcessOptions(const std::vector<std::string>& args);

// The --help text, several lines ending in a newline.
std::string processHelpText();

}  // namespace vantorell::hushwarden
