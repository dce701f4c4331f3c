// The offline file processor, run as the built program on audio files generated here.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Poco/Pipe.h"
#include "Poco/PipeStream.h"
#include "Poco/Process.h"
#include "Poco/StreamCopier.h"
#include "chain/ProcessingChain.h"
#include "host/ServiceSettings.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;

// Runs the offline processor as a child process on generated audio and compares its output file,
// report and exit code with what is expected. The main check is exact: the same input goes through
// a ProcessingChain inside the test, and the program's samples must equal that result bit for bit.
// Other tests read levels from the printed report, or look at the output's format, rate and error
// text. Input files, settings and outputs live in a directory made for each test and removed after
// it.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Returns only after the child has exited and both of its streams have reached their end, so the
// text and the exit code are complete.
ToolRun runTool(const std::vector<std::string>& args) {
    Poco::Pipe outPipe;
    Poco::Pipe errPipe;
    Poco::ProcessHandle handle =
        Poco::Process::launch(HUSHWARDEN_PROCESS_EXE, args, nullptr, &outPipe, &errPipe);
    ToolRun run;
    // Both pipes drain at once, so a chatty stderr can never stall the program.
    std::thread errReader([&] {
        Poco::PipeInputStream errStream(errPipe);
        Poco::StreamCopier::copyToString(errStream, run.err);
    });
    Poco::PipeInputStream outStream(outPipe);
    Poco::StreamCopier::copyToString(outStream, run.out);
    // The thread writes run.err, so it must end before that string is edited below or returned.
    errReader.join();
    run.exitCode = handle.wait();
    // Windows programs end their text lines with CR LF; the checks below read LF-ended lines.
    for (std::string* text : {&run.out, &run.err}) {
        std::erase(*text, '\r');
    }
    return run;
}

// Interleaved float samples with their file properties.
struct Audio {
    // The samples of one frame lie next to each other, so a stereo file is stored as left, right,
    // left, right.
    std::vector<float> samples;
    unsigned channels = 1;
    std::uint32_t rateHz = 48000;
    // libsndfile packs the container and the sample encoding into one integer, hence the bitwise
    // or. Float WAV stores the samples without rounding, which the exact comparisons below rely
    // on.
    int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

    // Integer division, so samples that do not fill a whole frame are not counted. The channel
    // count must not be zero.
    std::size_t frames() const { return samples.size() / channels; }
    // The caller keeps frame below frames() and channel below channels. In stereo, frame 3 of
    // channel 1 is sample 3 * 2 + 1 = 7.
    float at(std::size_t frame, unsigned channel) const {
        return samples[frame * channels + channel];
    }
};

// Returns nothing because the ASSERT macros leave a function with a plain return. The caller sets
// channels, rate and format in the Audio first.
void writeAudio(const fs::path& path, const Audio& audio) {
    SF_INFO info{};
    info.format = audio.format;
    info.channels = static_cast<int>(audio.channels);
    info.samplerate = static_cast<int>(audio.rateHz);
    SNDFILE* file = sf_open(path.string().c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // This call counts frames, not single samples: 100 stereo frames take 200 floats from the
    // buffer.
    ASSERT_EQ(sf_writef_float(file, audio.samples.data(), static_cast<sf_count_t>(audio.frames())),
              static_cast<sf_count_t>(audio.frames()));
    // Closing finishes the file, so it has to happen before the program is started on it.
    sf_close(file);
}

// Decodes a whole file to float, whatever its encoding. A file that cannot be opened fails the
// test and gives an empty Audio, as ASSERT cannot be used in a function that returns a value.
Audio readAudio(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.string().c_str(), SFM_READ, &info);
    Audio audio;
    if (file == nullptr) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return audio;
    }
    audio.channels = static_cast<unsigned>(info.channels);
    audio.rateHz = static_cast<std::uint32_t>(info.samplerate);
    // Takes over the complete format word, which can include byte-order bits besides container and
    // encoding.
    audio.format = info.format;
    // The buffer must have its full size before the read, which fills it through a raw pointer.
    audio.samples.resize(static_cast<std::size_t>(info.frames) * audio.channels);
    sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    return audio;
}

// A voice-like test signal: a 220 Hz tone swelling between 0.1 and 0.5 with a little noise,
// the right channel quieter and with noise of its own. Loud enough for the AGC to pull down
// and the dynamics stages to act.
Audio testSignal(double seconds, unsigned channels, std::uint32_t rateHz = 48000) {
    Audio a;
    a.channels = channels;
    a.rateHz = rateHz;
    const std::size_t frames = static_cast<std::size_t>(seconds * rateHz);
    a.samples.resize(frames * channels);
    // The fixed start value makes the signal the same on every call and every run, so a failure
    // can be repeated.
    std::uint32_t noise = 12345;
    auto next = [&noise] {
        // Unsigned arithmetic wraps modulo 2 to the power 32, which this generator depends on. The
        // top 24 bits are then scaled to the range from -1 up to just below 1.
        noise = noise * 1664525u + 1013904223u;
        return -1.0 + 2.0 * static_cast<double>(noise >> 8) / static_cast<double>(1u << 24);
    };
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rateHz;
        // The level factor runs from 0.3 - 0.2 = 0.1 to 0.3 + 0.2 = 0.5 and repeats every two
        // seconds, so a 5 s signal holds two and a half swells.
        const double voice = (0.3 + 0.2 * std::sin(2.0 * std::numbers::pi * 0.5 * t)) *
                             std::sin(2.0 * std::numbers::pi * 220.0 * t);
        // Stereo draws two noise values per frame and mono one, so the left channel of a stereo
        // signal is not the same as the mono signal.
        a.samples[i * channels] = static_cast<float>(voice + 0.03 * next());
        if (channels == 2)
            a.samples[i * channels + 1] = static_cast<float>(0.7 * voice + 0.03 * next());
    }
    return a;
}

// Amplitude is linear, with 1.0 as full scale, so 0.1 peaks at -20 dBFS. All channels get the same
// samples.
Audio sine(double hz, double amplitude, double seconds, unsigned channels = 1,
           std::uint32_t rateHz = 48000) {
    Audio a;
    a.channels = channels;
    a.rateHz = rateHz;
    const std::size_t frames = static_cast<std::size_t>(seconds * rateHz);
    a.samples.resize(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const float x = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rateHz));
        for (unsigned c = 0; c < channels; ++c) a.samples[i * channels + c] = x;
    }
    return a;
}

// The configuration-file defaults, which the program starts from.
InstanceConfig fileDefaults() {
    return toInstanceConfig(InstanceSettings{});
}

// What the chain makes of `in`, fed block by block as the program should feed it (and as an
// audio thread does), with the AGC on the sample clock.
std::vector<float> chainOutput(const InstanceConfig& config, const Audio& in,
                               std::uint32_t blockFrames, unsigned outChannels) {
    // A new chain for each call, so no filter or gain state carries over from one comparison to
    // the next.
    ProcessingChain chain;
    chain.prepare(config, in.rateHz, blockFrames, 1);
    chain.useSampleClock(true);
    std::vector<float> out(in.frames() * outChannels);
    for (std::size_t f = 0; f < in.frames(); f += blockFrames) {
        // The last block may be short: 240000 frames in blocks of 256 give 937 full blocks and one
        // of 128 frames.
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(blockFrames, in.frames() - f));
        // Offsets are in samples, so the frame index is multiplied by the channel count of its own
        // side. Input and output may differ in that count.
        chain.processBlock(0, in.samples.data() + f * in.channels, in.channels,
                           out.data() + f * outChannels, outChannels, n);
    }
    return out;
}

// The value printed for `stage` on the report's gain-reduction line.
double reportedReduction(const std::string& report, const std::string& stage) {
    std::smatch m;
    // Expects exactly one decimal, as in "agc -1.5 dB". The minus sign is optional because an idle
    // stage prints 0.0.
    const std::regex pattern(stage + " (-?[0-9]+\\.[0-9]) dB");
    if (!std::regex_search(report, m, pattern)) {
        ADD_FAILURE() << "no " << stage << " in the report:\n" << report;
        // The test has already failed here; the zero only lets it run on.
        return 0.0;
    }
    return std::stod(m[1]);
}

// The integrated loudness and true peak the report prints for "input" or "output".
struct Reported {
    // Both stay zero when the report line is missing, a case reportedLoudness also records as a
    // failure.
    double lufs = 0.0;
    double dbtp = 0.0;
};
Reported reportedLoudness(const std::string& report, const std::string& side) {
    std::smatch m;
    // The run of spaces lets the report align its columns, and the line end must follow dBTP
    // directly. A value printed as -inf does not match and counts as a missing line.
    const std::regex pattern(side + ": +integrated (-?[0-9.]+) LUFS, true peak (-?[0-9.]+) dBTP\n");
    if (!std::regex_search(report, m, pattern)) {
        ADD_FAILURE() << "no " << side << " line in the report:\n" << report;
        return {};
    }
    return {std::stod(m[1]), std::stod(m[2])};
}

class HushwardenProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep test programs that run at the same time out of
        // each other's files.
        dir_ = fs::temp_directory_path() /
               ("hw-process-" + std::to_string(::getpid()) + "-" + info->name());
        // Clears what an interrupted earlier run with the same process id may have left, so a test
        // starts with an empty directory.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Only builds the path and creates nothing, so it also serves for outputs and for files that
    // are meant to be missing.
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    // Writes the text in binary mode, so line ends stay as given, and returns the full path ready
    // for use as an argument.
    std::string writeText(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return file(name);
    }

    fs::path dir_;
};

// A document that switches on stages with audible work: the AGC (pulling the loud input
// down), the compressor, the soft clip and the limiter.
constexpr const char* kWorkingParams =
    R"({"agc_r128":{"enabled":true,"down_db_per_s":3},)"
    R"("comp":{"enabled":true,"threshold_db":-20,"ratio":4},)"
    R"("softclip":{"enabled":true,"threshold_db":-12},)"
    R"("brickwall":{"enabled":true,"ceiling_db":-3},"bypassed":true,"model":"ignored"})";

// Has to match kWorkingParams value by value, so change the two together. The document's
// "bypassed" and "model" have no counterpart here: the comparison holds only if the program does
// not act on them.
InstanceConfig workingConfig() {
    InstanceConfig c = fileDefaults();
    c.stages.agc.enabled = true;
    c.stages.agc.downDbPerS = 3.0;
    c.stages.comp.enabled = true;
    c.stages.comp.thresholdDb = -20.0;
    c.stages.comp.ratio = 4.0;
    c.stages.softclip.enabled = true;
    c.stages.softclip.thresholdDb = -12.0;
    c.stages.brickwall.enabled = true;
    c.stages.brickwall.ceilingDb = -3.0;
    return c;
}

TEST_F(HushwardenProcess, WritesWhatTheChainMakesOfTheFileBlockByBlock) {
    // The sizes mix powers of two with others, and 256 does not divide the 240000 frames, so a
    // short last block is covered too.
    const struct {
        unsigned channels;
        std::uint32_t blockFrames;
    } cases[] = {{1, 256}, {2, 480}, {2, 1000}, {1, 64}};
    const std::string params = writeText("params.json", kWorkingParams);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.channels << " channel(s), blocks of " << c.blockFrames);
        const Audio in = testSignal(5.0, c.channels);  // 5 s: the AGC gets to work
        writeAudio(file("in.wav"), in);
        // The cases share their file names, so from the second case on the program also has to
        // replace an output that already exists.
        const ToolRun run =
            runTool({"--params", params, "--block-size", std::to_string(c.blockFrames),
                     file("in.wav"), file("out.wav")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");

        const Audio out = readAudio(file("out.wav"));
        EXPECT_EQ(out.channels, c.channels);
        EXPECT_EQ(out.rateHz, in.rateHz);
        EXPECT_EQ(out.format, in.format);
        // Exact equality works because both files are float WAV. The reference must use the same
        // block size as the program was given.
        EXPECT_EQ(out.samples, chainOutput(workingConfig(), in, c.blockFrames, c.channels));
        EXPECT_LT(reportedReduction(run.out, "agc"), -0.5);  // the AGC did run on the samples
    }
}

TEST_F(HushwardenProcess, ConfigurationFileFirstThenTheDocument) {
    // The two instances differ, so reading the wrong section would change the samples.
    const std::string cfg = writeText("hushwarden.cfg",
                                      "hushwarden.instances = 2\n"
                                      "hushwarden.1.softclip.enabled = false\n"
                                      "hushwarden.2.agc.enabled = true\n"
                                      "hushwarden.2.agc.target_lufs = -30\n"
                                      "hushwarden.2.softclip.enabled = true\n"
                                      "hushwarden.2.softclip.threshold_db = -10\n");
    // Sets a single value. The target moves from -30 to -18, while the soft clip and the AGC
    // switch must survive from the configuration file.
    const std::string doc = writeText("doc.json", R"({"agc_r128":{"target_lufs":-18}})");
    const Audio in = testSignal(5.0, 1);
    writeAudio(file("in.wav"), in);

    InstanceConfig fromFile = fileDefaults();
    fromFile.stages.agc.enabled = true;
    fromFile.stages.agc.targetLufs = -30.0;
    fromFile.stages.softclip.enabled = true;
    fromFile.stages.softclip.thresholdDb = -10.0;
    InstanceConfig fromBoth = fromFile;
    fromBoth.stages.agc.targetLufs = -18.0;

    // The last case gives no --instance and expects the settings of instance 1, which pins the
    // program's default.
    const struct {
        const char* name;
        std::vector<std::string> args;
        InstanceConfig expected;
    } cases[] = {
        {"instance 2 of the file", {"--config", cfg, "--instance", "2"}, fromFile},
        {"file, then document", {"--config", cfg, "--instance", "2", "--params", doc}, fromBoth},
        {"instance 1 of the file", {"--config", cfg}, fileDefaults()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(file("in.wav"));
        args.push_back(file("out.wav"));
        const ToolRun run = runTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // No --block-size is passed, so the 256 here also pins the program's default block size.
        EXPECT_EQ(readAudio(file("out.wav")).samples, chainOutput(c.expected, in, 256, 1));
    }
}

// Values from a configuration file or a document pass the bounds of a live change: a limiter
// ceiling of 50 dB and a make-up gain of 60 dB become 0 and 24 dB instead of driving the output
// to +50 dBFS. "enabled": 1 switches a stage on as true does, and a value that is not a finite
// number leaves the default.
TEST_F(HushwardenProcess, ValuesFromEverySourceAreBoundedAsALiveChange) {
    // An amplitude of 0.5 is about -6 dBFS, so 24 dB of make-up gain would lift it to about +18
    // dBFS if nothing else acted on it.
    const Audio in = sine(997.0, 0.5, 1.0);
    writeAudio(file("in.wav"), in);
    InstanceConfig bounded = fileDefaults();
    bounded.stages.comp.enabled = true;
    bounded.stages.comp.makeupDb = 24.0;
    bounded.stages.brickwall.enabled = true;
    bounded.stages.brickwall.ceilingDb = 0.0;
    // Only the make-up gain differs from the bounded settings: one unusable number must not
    // disturb the other values of the same file.
    InstanceConfig defaultMakeUp = bounded;
    defaultMakeUp.stages.comp.makeupDb = 0.0;

    const std::string hot = writeText("hot.cfg",
                                      "hushwarden.1.brickwall.enabled = true\n"
                                      "hushwarden.1.brickwall.ceiling_db = 50\n"
                                      "hushwarden.1.comp.enabled = true\n"
                                      "hushwarden.1.comp.makeup_db = 60\n");
    const std::string notANumber = writeText("nan.cfg",
                                             "hushwarden.1.brickwall.enabled = true\n"
                                             "hushwarden.1.brickwall.ceiling_db = 50\n"
                                             "hushwarden.1.comp.enabled = true\n"
                                             "hushwarden.1.comp.makeup_db = nan\n");
    // The same excessive values as in hot.cfg, so both sources are held to one expected result.
    const std::string hotDoc =
        writeText("hot.json", R"({"brickwall":{"enabled":1,"ceiling_db":50},)"
                              R"("comp":{"enabled":1,"makeup_db":60}})");
    const struct {
        const char* name;
        std::vector<std::string> args;
        InstanceConfig expected;
    } cases[] = {
        {"configuration file", {"--config", hot}, bounded},
        {"document with enabled as 1", {"--params", hotDoc}, bounded},
        {"make-up gain not a number", {"--config", notANumber}, defaultMakeUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(file("in.wav"));
        args.push_back(file("out.wav"));
        const ToolRun run = runTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Bounding a value, or passing over one that is not a number, happens without a message.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(readAudio(file("out.wav")).samples, chainOutput(c.expected, in, 256, 1));
        // Far from the +50 dBFS the unbounded values made; how closely the limiter holds its
        // ceiling is its own tests' business.
        EXPECT_LT(reportedLoudness(run.out, "output").dbtp, 6.0);
    }
}

TEST_F(HushwardenProcess, ReportsLoudnessTruePeakAndGainReduction) {
    writeAudio(file("in.wav"), sine(997.0, 0.1, 4.0));  // -23 LUFS, -20 dBTP
    // With no options the level must pass unchanged, so input and output are held to the same
    // figures and each stage reports 0.0 dB.
    ToolRun run = runTool({file("in.wav"), file("out.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* side : {"input", "output"}) {
        SCOPED_TRACE(side);
        const Reported r = reportedLoudness(run.out, side);
        // A sine's RMS lies 3 dB below its peak, and near 1 kHz the loudness weighting leaves that
        // figure almost alone: -20 - 3 = -23.
        EXPECT_NEAR(r.lufs, -23.0, 0.15);
        EXPECT_NEAR(r.dbtp, -20.0, 0.1);
    }
    // The leading line break pins the start of the line, and the full text fixes the names and
    // order of the stages.
    EXPECT_NE(run.out.find("\nlargest gain reduction: agc 0.0 dB, expander 0.0 dB, desser 0.0 dB, "
                           "comp 0.0 dB, softclip 0.0 dB, brickwall 0.0 dB\n"),
              std::string::npos)
        << run.out;
    // One line each for input, output and gain reduction, so any extra line on stdout fails here.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3);

    // A full-scale sine through a soft clip that starts at -6 dB: the output is quieter and
    // the soft clip shows its reduction.
    writeAudio(file("loud.wav"), sine(997.0, 1.0, 4.0));
    const std::string doc = writeText(
        "clip.json", R"({"softclip":{"enabled":true,"threshold_db":-6,"ceiling_db":-3}})");
    run = runTool({"--params", doc, file("loud.wav"), file("out.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Full scale peaks at 0 dB, which by the same 3 dB step gives -3 LUFS.
    EXPECT_NEAR(reportedLoudness(run.out, "input").lufs, -3.0, 0.15);
    EXPECT_NEAR(reportedLoudness(run.out, "input").dbtp, 0.0, 0.1);
    // The ceiling is -3 dB, and the bound leaves half a decibel for peaks between samples. The
    // reduction below follows from it: from 0 to about -3 dB.
    EXPECT_LT(reportedLoudness(run.out, "output").dbtp, -2.5);
    EXPECT_LT(reportedReduction(run.out, "softclip"), -2.5);
}

// Whether the libsndfile linked here handles the major format (FLAC and Ogg need the Xiph
// libraries, which a build may leave out).
bool libraryHasFormat(int major) {
    int count = 0;
    // A null handle is allowed because the question is about the library and not about an open
    // file.
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        // The field works both ways: it goes in as a list index from 0 to count - 1 and comes back
        // as the format code.
        info.format = i;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof(info));
        if (info.format == major) return true;
    }
    return false;
}

TEST_F(HushwardenProcess, OutputFormatFollowsTheInputUnlessAskedOtherwise) {
    // Both formats are needed in the same test, so the lack of either one skips all of it.
    if (!libraryHasFormat(SF_FORMAT_FLAC) || !libraryHasFormat(SF_FORMAT_OGG)) {
        GTEST_SKIP() << "this libsndfile is built without FLAC/Ogg";
    }
    Audio flac = testSignal(1.0, 2);
    flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    writeAudio(file("in.flac"), flac);

    ToolRun run = runTool({file("in.flac"), file("out.flac")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Audio out = readAudio(file("out.flac"));
    EXPECT_EQ(out.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_EQ(out.channels, 2u);
    EXPECT_EQ(out.frames(), flac.frames());
    // testSignal makes the right channel quieter than the left, so equal channels here show that
    // both carry one result. A step of 101 looks at 476 of the 48000 frames.
    for (std::size_t f = 0; f < out.frames(); f += 101) {
        EXPECT_EQ(out.at(f, 0), out.at(f, 1)) << "frame " << f;  // the mono result in both
    }

    // Vorbis is expected with no --encoding given, since Ogg does not hold the input's 16-bit PCM,
    // while AIFF does and keeps it. The Ogg case also covers the form with an equals sign.
    const struct {
        const char* name;
        std::vector<std::string> options;
        int format;
        unsigned channels;
    } cases[] = {
        {"wav, float, mono",
         {"--format", "wav", "--encoding", "float", "--mono"},
         SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         1},
        {"ogg takes vorbis", {"--format=ogg"}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2},
        {"aiff keeps 16 bits", {"--format", "aiff"}, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        args.push_back(file("in.flac"));
        // The name has no extension, so the format can only come from the options or the input.
        args.push_back(file("converted"));
        run = runTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        out = readAudio(file("converted"));
        // The masks keep container and encoding and drop the byte-order bits, which are not part
        // of this check.
        EXPECT_EQ(out.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.format);
        EXPECT_EQ(out.channels, c.channels);
    }
}

TEST_F(HushwardenProcess, RunsTheChainAtTheRateAskedFor) {
    writeAudio(file("in.wav"), sine(997.0, 0.1, 4.0, 1, 44100));
    const ToolRun run = runTool({"--sample-rate", "48000", file("in.wav"), file("out.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Audio out = readAudio(file("out.wav"));
    EXPECT_EQ(out.rateHz, 48000u);
    // 176400 frames at 44100 Hz last 4 s, which is 192000 frames at 48000 Hz. Two frames of slack
    // allow for rounding in the rate conversion.
    EXPECT_NEAR(static_cast<double>(out.frames()), 4.0 * 48000, 2.0);
    // Changing the rate must not change the level, so the usual -23 LUFS still applies.
    EXPECT_NEAR(reportedLoudness(run.out, "output").lufs, -23.0, 0.15);
}

TEST_F(HushwardenProcess, BadArgumentsAndUnusableFilesGiveOneLineAndExitCodeTwo) {
    writeAudio(file("in.wav"), sine(997.0, 0.1, 0.5));
    Audio surround = sine(997.0, 0.1, 0.5);
    // Relabels the 24000 mono samples as 8000 frames of three channels. The rounding below keeps
    // whole frames if the length is ever changed to one that 3 does not divide.
    surround.channels = 3;
    surround.samples.resize(surround.samples.size() / 3 * 3);
    writeAudio(file("surround.wav"), surround);
    const std::string text = writeText("text.wav", "not audio at all");
    const std::string notJson = writeText("bad.json", "{\"agc_r128\": ");
    const std::string array = writeText("array.json", "[1, 2]");
    const std::string badEnabled = writeText("enabled.json", R"({"comp":{"enabled":"yes"}})");
    const std::string textValue = writeText("text.json", R"({"comp":{"ratio":"4"}})");
    // A document with NaN is refused, unlike a configuration file with nan, which leaves the
    // default in place.
    const std::string nanValue = writeText("nan.json", R"({"comp":{"makeup_db":NaN}})");
    // The text is a valid JSON number, but the largest double is about 1.8e308.
    const std::string hugeValue = writeText("huge.json", R"({"comp":{"makeup_db":1e999}})");
    // Asking this file for instance 2 must fail and not fall back to instance 1 or the defaults.
    const std::string oneInstance = writeText("one.cfg", "hushwarden.instances = 1\n");
    const std::string in = file("in.wav");
    const std::string out = file("out.wav");

    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"no files", {}},
        {"only an input", {in}},
        {"three files", {in, out, file("third.wav")}},
        {"unknown option", {"--loud", in, out}},
        {"option without value", {in, out, "--block-size"}},
        {"block size 0", {"--block-size", "0", in, out}},
        {"block size above 8192", {"--block-size", "8193", in, out}},
        {"block size not a number", {"--block-size", "12x", in, out}},
        {"instance 9", {"--instance", "9", in, out}},
        {"rate below 8000", {"--sample-rate", "4000", in, out}},
        {"unknown format", {"--format", "mp4", in, out}},
        {"unknown encoding", {"--encoding", "ulaw", in, out}},
        {"encoding the format cannot hold", {"--format", "flac", "--encoding", "float", in, out}},
        {"flag with a value", {"--mono=yes", in, out}},
        {"missing input", {file("missing.wav"), out}},
        {"input that is not audio", {text, out}},
        {"three channels", {file("surround.wav"), out}},
        {"output folder missing", {in, file("nowhere/out.wav")}},
        {"output is the input", {in, in}},
        {"missing configuration file", {"--config", file("missing.cfg"), in, out}},
        {"instance the file lacks", {"--config", oneInstance, "--instance", "2", in, out}},
        {"missing document", {"--params", file("missing.json"), in, out}},
        {"document not JSON", {"--params", notJson, in, out}},
        {"document not an object", {"--params", array, in, out}},
        {"enabled not a boolean", {"--params", badEnabled, in, out}},
        {"value not a number", {"--params", textValue, in, out}},
        {"value NaN", {"--params", nanValue, in, out}},
        {"value beyond double", {"--params", hugeValue, in, out}},
        {"model that does not exist", {"--model", "no-such-model", in, out}},
        {"model path without .tar.gz", {"--model", file("model.zip"), in, out}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.exitCode, 2);
        // Errors go to stderr alone, so a caller reading the report from stdout gets nothing from
        // a failed run.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(run.err.rfind("hushwarden-process: ", 0), 0u) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
        if (std::string(c.name) != "output is the input") {
            // The cases share one directory, so a stray output would make the cases after it fail
            // as well; look at the first failure.
            EXPECT_FALSE(fs::exists(out)) << "an output was written";
        }
    }
}

TEST_F(HushwardenProcess, HelpExplainsEveryOption) {
    // Help needs no file names, counts as success and goes to stdout, unlike the errors above.
    const ToolRun run = runTool({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // Looks only for the names, not their descriptions. For --engine and --verbose this is the one
    // check made here, so a new option should be added to the list.
    for (const char* option : {"--config", "--instance", "--params", "--block-size",
                               "--sample-rate", "--model", "--engine", "--format", "--encoding",
                               "--mono", "--verbose", "--help", "INPUT", "OUTPUT"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
