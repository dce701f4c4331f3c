/*
 * Turns the argument list into a ProcessOptions record in one left-to-right pass, and builds the
 * help text. Each argument is first split into a name and an optional part after "=", then matched
 * against the known options; what is not an option is collected as a file name and counted after
 * the loop. Numbers and names are checked as they are met, so the first bad argument in order is
 * the one reported. An option given twice keeps its later value. The format and encoding names
 * come from the tables in SoundFile.cpp, which the help text prints as well.
 */
#include "hushwarden-process/ProcessOptions.h"

#include <charconv>

#include "hushwarden-process/SoundFile.h"

namespace vantorell::hushwarden {
namespace {

// A whole number in [lo, hi] for `option`, or UsageError.
std::uint32_t wholeNumber(const std::string& option, const std::string& text, std::uint32_t lo,
                          std::uint32_t hi) {
    // Parsed into 64 bits so that the range check sees the real number before it is narrowed:
    // 4294967552 would become 256 in 32 bits and pass as a block size. from_chars takes no sign or
    // leading space for an unsigned type, so "-1", "+5" and " 5" fail through ec, as does a number
    // too large for 64 bits. "12x" parses as 12 but leaves ptr short of end, and is refused for
    // that.
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < lo || value > hi) {
        throw UsageError(option + " wants a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", not '" + text + "'");
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

ProcessOptions parseProcessOptions(const std::vector<std::string>& args) {
    ProcessOptions o;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option's value: the next argument, or the part after "=".
        std::string name = arg;
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0) {
            // The split is at the first "=", so "--params=a=b.json" gives the name "--params" and
            // the value "a=b.json". Arguments without the double dash are not split, which keeps a
            // file name such as "a=b.wav" whole.
            if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
            }
        }
        // Call it once per option: without an inline value it advances i, the loop's own index, so
        // that the loop does not meet the value again as an argument. The next argument is taken
        // whatever it looks like, so "--config --mono" reads "--mono" as the file name. An inline
        // value may be empty: "--config=" yields an empty path, which counts as none.
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(name + " needs a value (see --help)");
            return args[++i];
        };
        // Switches call this so that "--mono=no" is an error and does not turn mono on.
        auto noValue = [&] {
            if (inlineValue) throw UsageError(name + " takes no value");
        };

        // Parsing goes on after this flag, so a bad argument further along still throws and no
        // help is shown. Only the check on the number of files is skipped.
        if (name == "--help" || name == "-h") {
            noValue();
            o.help = true;
        } else if (name == "--config") {
            o.configPath = value();
        } else if (name == "--instance") {
            // This is just the outer range. Whether the configuration file has that many instances
            // is checked in main.cpp once the file has been read.
            o.instanceNumber = wholeNumber(name, value(), 1, 8);
        } else if (name == "--params") {
            o.paramsPath = value();
        } else if (name == "--block-size") {
            o.blockFrames = wholeNumber(name, value(), ProcessOptions::kMinBlockFrames,
                                        ProcessOptions::kMaxBlockFrames);
        } else if (name == "--sample-rate") {
            o.sampleRateHz =
                wholeNumber(name, value(), ProcessOptions::kMinRateHz, ProcessOptions::kMaxRateHz);
        } else if (name == "--model") {
            o.model = value();
            // An empty model means "no model" to the rest of the program, so without this check
            // "--model=" would run the chain with no denoiser and no message.
            if (o.model.empty()) throw UsageError("--model needs a model name or path");
        } else if (name == "--engine") {
            o.engine = value();
            // modelSourceFor takes the runtime branch for anything other than "native", so a
            // misspelt engine has to be stopped here.
            if (o.engine != "native" && o.engine != "runtime") {
                throw UsageError("--engine: unknown engine '" + o.engine + "' (native, runtime)");
            }
        } else if (name == "--format") {
            o.format = value();
            // outputFormat relies on this check: it looks the name up again and replaces a miss
            // with 0, which would end in a less helpful message.
            if (!containerByName(o.format)) {
                throw UsageError("--format: unknown format '" + o.format + "' (" +
                                 containerNames() + ")");
            }
        } else if (name == "--encoding") {
            o.encoding = value();
            // Only the name is checked here. Whether the container can hold the encoding also
            // depends on the channel count and rate, so outputFormat decides that later.
            if (!encodingByName(o.encoding)) {
                throw UsageError("--encoding: unknown encoding '" + o.encoding + "' (" +
                                 encodingNames() + ")");
            }
        } else if (name == "--mono") {
            noValue();
            o.mono = true;
        } else if (name == "--verbose") {
            noValue();
            o.verbose = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Known options have been matched by now, so any other argument with a leading dash
            // ends here, "--" included. A lone "-" is counted as a file name, and a file whose
            // name starts with a dash can be given as "./-take.wav".
            throw UsageError("unknown option '" + arg + "' (see --help)");
        } else {
            files.push_back(arg);
        }
    }
    if (o.help) return o;
    if (files.size() != 2) {
        throw UsageError(files.size() < 2 ? "give an input and an output file (see --help)"
                                          : "too many file names: give one input and one output");
    }
    o.inputPath = files[0];
    o.outputPath = files[1];
    return o;
}

// The container and encoding lists are built from the lookup tables, so a name added there shows
// up here by itself. Ranges and defaults are plain text and have to be edited together with the
// constants and initialisers in ProcessOptions.h.
std::string processHelpText() {
    return "Usage: hushwarden-process [options] INPUT OUTPUT\n"
           "\n"
           "Runs one Hushwarden instance's processing chain over an audio file, block by block\n"
           "exactly as the live audio thread does, writes the result and prints the input's and\n"
           "output's integrated loudness and true peak and the largest gain reduction of every\n"
           "stage. The output carries the chain's own latency, as a live stream does.\n"
           "\n"
           "INPUT is any file libsndfile reads (WAV, FLAC, AIFF, Ogg Vorbis, ...), mono or\n"
           "stereo, at any rate. OUTPUT gets the input's container, encoding and channel count\n"
           "(the chain's mono result in every channel) unless the options below say otherwise.\n"
           "\n"
           "Parameters (every stage is off unless a source below switches it on):\n"
           "  --config FILE        a configuration file (hushwarden.cfg): the chain takes the "
           "keys\n"
           "                       hushwarden.<N>.* of instance N, as the service reads them\n"
           "                       (values limited to their ranges as a live change would be).\n"
           "  --instance N         which instance of the configuration file, 1 to 8 (default 1).\n"
           "  --params FILE        a parameter document: a JSON object with the stage objects\n"
           "                       \"bandpass1\", \"hushwarden\", \"bandpass2\", \"agc_r128\",\n"
           "                       \"expander\", \"desser\", \"comp\", \"softclip\", \"brickwall\" "
           "(as in\n"
           "                       a preset or a snapshot lane), members named as the\n"
           "                       configuration keys, \"enabled\" as true or false (or a\n"
           "                       number: non-zero is on). Values are limited as a live\n"
           "                       change would be. Applied after --config.\n"
           "\n"
           "Processing:\n"
           "  --block-size FRAMES  frames per block, 1 to 8192 (default 256).\n"
           "  --sample-rate HZ     rate the chain runs at, 8000 to 192000 (default: the input's).\n"
           "                       Another rate than the input's resamples the input to it, and\n"
           "                       the output is written at it.\n"
           "  --model NAME|PATH    switch the denoiser on with a DeepFilterNet model: a NAME is\n"
           "                       looked up as model/NAME.tar.gz beside this program, a PATH\n"
           "                       (with a \"/\" or ending in .tar.gz) is used as it is. The\n"
           "                       models expect 48000 Hz (see --sample-rate).\n"
           "                       Without --model the denoiser passes the signal through.\n"
           "  --engine NAME        which DeepFilterNet engine runs --model: native (built in,\n"
           "                       default) or runtime (the official runtime library, beside\n"
           "                       this program or on the library path).\n"
           "\n"
           "Output:\n"
           "  --format NAME        container: " +
           containerNames() +
           ".\n"
           "  --encoding NAME      sample encoding: " +
           encodingNames() +
           ".\n"
           "                       Without it the input's encoding is kept where the container\n"
           "                       allows it, else the container's usual one is taken.\n"
           "  --mono               write one channel instead of the input's channel count.\n"
           "\n"
           "Other:\n"
           "  --verbose            show the chain's log lines on stderr.\n"
           "  --help               this text.\n"
           "\n"
           "Exit codes: 0 done; 2 bad arguments, or a file that cannot be read or written (one\n"
           "line on stderr says which); 1 the processing itself failed.\n";
}

}  // namespace vantorell::hushwarden
