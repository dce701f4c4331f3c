/*
 * Validates the options against the opened input, prepares a chain and streams the audio through
 * it into a new output file. Each chunk read is metered at the file's own rate, resampled when the
 * rates differ, and queued in the runner, which cuts the queue into chain blocks, meters and
 * writes the results and updates the report. Loudness is read from both meters only after the
 * loop, and the report can then be turned into text. The UsageError checks made here come before
 * the output is created, and a failure during streaming removes that output again.
 */
#include "hushwarden-process/FileProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "chain/LoudnessMeter.h"
#include "chain/ProcessingChain.h"
#include "engine/DenoiserLoader.h"
#include "hushwarden-process/SoundFile.h"
#include "hushwarden-process/StreamResampler.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;

// Compares file identity rather than spelling, so two different paths to one file count as the
// same. An output that does not exist yet, or an error from either call, counts as different.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

// Integrated loudness and the largest true peak over all channels of one meter.
void readLoudness(const LoudnessMeter* meter, std::optional<double>& integratedLufs,
                  std::optional<double>& truePeakDbtp) {
    // Without a meter both values stay empty, which the report prints as "not measured".
    if (meter == nullptr) return;
    integratedLufs = meter->integratedLufs();
    double peak = 0.0;
    for (unsigned c = 0; c < meter->channels(); ++c) {
        if (const std::optional<double> p = meter->truePeak(c)) peak = std::max(peak, *p);
    }
    // The peak is linear, so 0.5 becomes about -6.0 dBTP. Zero is handled apart because it has no
    // finite logarithm.
    truePeakDbtp = peak > 0.0 ? 20.0 * std::log10(peak) : -std::numeric_limits<double>::infinity();
}

// Reductions are negative, so the minimum is the strongest one. The fields start at 0, so a
// positive AGC trim leaves its field unchanged. The soft clip reading is negated to match: 3 dB is
// stored as -3.
void keepLargest(StageReductions& r, const MeterReadout& m) {
    r.agcDb = std::min(r.agcDb, m.agcTrimDb);
    r.expanderDb = std::min(r.expanderDb, m.expGrDb);
    r.desserDb = std::min(r.desserDb, m.desserGrDb);
    r.compDb = std::min(r.compDb, m.compGrDb);
    r.softclipDb = std::min(r.softclipDb, -m.scReductionDb);
    r.brickwallDb = std::min(r.brickwallDb, m.bwlGrDb);
}

// The chain with everything a run needs: the input at the chain's rate waiting to be processed
// in blocks, the output buffer, the output file and its meter.
class BlockRunner {
  public:
    // Keeps references to the chain, output file and report, so these must outlive the runner. The
    // meter may be null.
    BlockRunner(ProcessingChain& chain, unsigned inChannels, unsigned outChannels,
                std::uint32_t blockFrames, SoundFile& out, LoudnessMeter* outMeter,
                ProcessReport& report)
        : chain_(chain),
          inChannels_(inChannels),
          outChannels_(outChannels),
          blockFrames_(blockFrames),
          out_(out),
          outMeter_(outMeter),
          report_(report),
          output_(static_cast<std::size_t>(blockFrames) * outChannels) {}

    // Interleaved input frames at the chain's rate.
    std::vector<float>& pending() { return pending_; }

    // Processes every whole block waiting; with `last` also the shorter rest.
    void run(bool last) {
        // Counts here are samples, not frames. With 480-frame stereo blocks a block is 960
        // samples: 2000 waiting samples give two blocks and leave 80, which wait for the next call
        // or, with `last`, run as 40 frames. The block length must be above zero, or the loop
        // would never end.
        const std::size_t block = static_cast<std::size_t>(blockFrames_) * inChannels_;
        std::size_t at = 0;
        while (pending_.size() - at >= block) {
            processBlock(pending_.data() + at, blockFrames_);
            at += block;
        }
        if (last && pending_.size() > at) {
            processBlock(pending_.data() + at,
                         static_cast<std::uint32_t>((pending_.size() - at) / inChannels_));
            at = pending_.size();
        }
        // Removing the consumed samples once, after the loop, avoids shifting the queue for every
        // block.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    }

  private:
    // `frames` must not exceed the block length, because the output buffer holds exactly one full
    // block. The chain's meters are read after each block so that the largest reduction covers the
    // whole run, not just its end.
    void processBlock(const float* input, std::uint32_t frames) {
        chain_.processBlock(0, input, inChannels_, output_.data(), outChannels_, frames);
        if (outMeter_ != nullptr) outMeter_->addFrames(output_.data(), frames);
        out_.write(output_.data(), frames);
        report_.outputFrames += frames;
        keepLargest(report_.largestReduction, chain_.readMeters());
    }

    ProcessingChain& chain_;
    unsigned inChannels_;
    unsigned outChannels_;
    std::uint32_t blockFrames_;
    SoundFile& out_;
    LoudnessMeter* outMeter_;
    ProcessReport& report_;
    std::vector<float> pending_;
    std::vector<float> output_;
};

std::string oneDecimal(double v, const char* unit) {
    // Handles silence, whose level is minus infinity, giving for example "-inf LUFS".
    if (std::isinf(v)) return std::string(v < 0 ? "-inf " : "inf ") + unit;
    char text[48];
    // Values that would round to zero are set to 0.0 first, so -0.04 prints as "0.0" and not
    // "-0.0".
    std::snprintf(text, sizeof text, "%.1f %s", std::fabs(v) < 0.05 ? 0.0 : v, unit);
    return text;
}

std::string measured(const std::optional<double>& v, const char* unit) {
    return v ? oneDecimal(*v, unit) : std::string("not measured");
}

}  // namespace

ProcessReport processFile(const ProcessOptions& options, const InstanceConfig& config,
                          const ModelSource& model) {
    SoundFile in = SoundFile::openRead(options.inputPath);
    ProcessReport report;
    report.inputRateHz = in.sampleRateHz();
    report.inputChannels = in.channels();
    if (in.channels() < 1 || in.channels() > 2) {
        throw UsageError("'" + options.inputPath + "' has " + std::to_string(in.channels()) +
                         " channels; only mono and stereo files are processed");
    }
    // Without a requested rate the chain runs at the file's own rate, so the range check below
    // covers both cases.
    report.chainRateHz = options.sampleRateHz.value_or(in.sampleRateHz());
    if (report.chainRateHz < ProcessOptions::kMinRateHz ||
        report.chainRateHz > ProcessOptions::kMaxRateHz) {
        throw UsageError("'" + options.inputPath + "' runs at " +
                         std::to_string(in.sampleRateHz()) +
                         " Hz; give --sample-rate from 8000 to 192000 to resample it");
    }
    report.outputChannels = options.mono ? 1u : in.channels();
    const int format = outputFormat(in.format(), options.format, options.encoding,
                                    report.outputChannels, report.chainRateHz);
    // This has to come before the output is created, since writing to the file still being read
    // would damage the input.
    if (sameFile(options.inputPath, options.outputPath)) {
        throw UsageError("the output file must not be the input file");
    }

    ProcessingChain chain;
    chain.prepare(config, report.chainRateHz, options.blockFrames, options.instanceNumber);
    chain.useSampleClock(true);
    if (!model.name.empty()) {
        // The caller's configuration is const, so the model name is set in a copy that only the
        // loader sees.
        InstanceConfig withModel = config;
        withModel.model = model.name;
        report.modelLoaded =
            loadDenoiser(model.factory, chain, options.instanceNumber - 1, withModel,
                         report.chainRateHz, options.blockFrames, model.folder);
        // A model that was asked for but did not load ends the run, instead of yielding a file
        // without denoising.
        if (report.modelLoaded.empty()) {
            throw UsageError("--model: the DeepFilterNet runtime could not load '" + model.folder +
                             "/" + model.name + ".tar.gz' (--verbose tells why)");
        }
    }

    // The input is metered before resampling, so this meter uses the file's rate while the output
    // meter uses the chain's rate.
    std::unique_ptr<LoudnessMeter> inMeter =
        LoudnessMeter::create(in.channels(), in.sampleRateHz(), true);
    std::unique_ptr<LoudnessMeter> outMeter =
        LoudnessMeter::create(report.outputChannels, report.chainRateHz, true);
    std::optional<SoundFile> out =
        SoundFile::create(options.outputPath, format, report.outputChannels, report.chainRateHz);

    std::unique_ptr<StreamResampler> resampler;
    // With equal rates no resampler is made and the samples go to the runner unchanged.
    if (report.chainRateHz != in.sampleRateHz()) {
        resampler =
            std::make_unique<StreamResampler>(in.channels(), in.sampleRateHz(), report.chainRateHz);
    }
    BlockRunner runner(chain, in.channels(), report.outputChannels, options.blockFrames, *out,
                       outMeter.get(), report);
    std::vector<float> chunk(static_cast<std::size_t>(options.blockFrames) * in.channels());
    try {
        for (;;) {
            const std::size_t frames = in.read(chunk.data(), options.blockFrames);
            report.inputFrames += frames;
            if (inMeter) inMeter->addFrames(chunk.data(), frames);
            // A read of zero frames marks the end. That last pass still runs through the code
            // below, so the resampler is told that the input is over and the runner processes its
            // shorter remaining block.
            const bool last = frames == 0;
            if (resampler) {
                resampler->convert(chunk.data(), frames, last, runner.pending());
            } else {
                const auto samples = static_cast<std::ptrdiff_t>(frames * in.channels());
                runner.pending().insert(runner.pending().end(), chunk.begin(),
                                        chunk.begin() + samples);
            }
            runner.run(last);
            if (last) break;
        }
        // Closing inside the try block means that an exception thrown here also removes the
        // output.
        out->close();
    } catch (...) {
        // The file object is destroyed before the removal because some platforms refuse to delete
        // an open file. A removal error is dropped so that the caller gets the original exception.
        out.reset();  // a half-written output is not left behind
        std::error_code ignored;
        fs::remove(options.outputPath, ignored);
        throw;
    }

    readLoudness(inMeter.get(), report.inputIntegratedLufs, report.inputTruePeakDbtp);
    readLoudness(outMeter.get(), report.outputIntegratedLufs, report.outputTruePeakDbtp);
    return report;
}

std::string formatReport(const ProcessReport& r) {
    const StageReductions& g = r.largestReduction;
    std::string text;
    text += "input:  integrated " + measured(r.inputIntegratedLufs, "LUFS") + ", true peak " +
            measured(r.inputTruePeakDbtp, "dBTP") + "\n";
    text += "output: integrated " + measured(r.outputIntegratedLufs, "LUFS") + ", true peak " +
            measured(r.outputTruePeakDbtp, "dBTP") + "\n";
    // These values are plain numbers starting at 0, so a stage that never reduced the gain prints
    // "0.0 dB".
    text += "largest gain reduction: agc " + oneDecimal(g.agcDb, "dB") + ", expander " +
            oneDecimal(g.expanderDb, "dB") + ", desser " + oneDecimal(g.desserDb, "dB") +
            ", comp " + oneDecimal(g.compDb, "dB") + ", softclip " +
            oneDecimal(g.softclipDb, "dB") + ", brickwall " + oneDecimal(g.brickwallDb, "dB") +
            "\n";
    return text;
}

}  // namespace vantorell::hushwarden
