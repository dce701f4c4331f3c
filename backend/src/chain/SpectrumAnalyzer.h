// The input and output spectra of one chain: 60 bands of 1/20 decade from 20 Hz to 20 kHz,
// each the power of the latest 8192 samples (periodic Hann window, 8192-point real FFT) summed
// over the band, scaled so that a full-scale sine whose energy lies in one band reads about
// 0 dB; -120 dB for silence and for a side that got no audio since the last tick.
//
// The audio thread only copies samples into two rings of the last 16384 samples (side 0: the
// raw mono input, side 1: the final output). The monitor thread analyses them at its tick into
// the back band buffer and then makes it the front one, which the meter readout reads. The
// window and the bin-to-band weights are computed once per process (the weights once per
// sample rate) and shared by every analyzer; each analyzer owns its FFT plan and work buffers.
//
// Threads: feed on the audio thread (// audio thread); tick, analyze and bands on the monitor
// thread, one at a time; clear while no block runs and no tick is under way. A tick that reads
// a ring while the audio thread overwrites its oldest part sees up to one block of mixed
// samples, which the spectrum tolerates: ring samples are relaxed atomics, the write counters
// are published with release and taken with acquire.
// REQUIRES: at most one feeding thread per side; ticks are not concurrent with each other.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantorell::hushwarden {

class SpectrumAnalyzer {
  public:
    static constexpr std::size_t kRingSamples = 16384;
    static constexpr std::size_t kFftSize = 8192;
    static constexpr std::size_t kBins = kFftSize / 2 + 1;  // 0 .. 4096
    static constexpr std::size_t kBands = 60;
    static constexpr float kSilentDb = -120.0f;
    static constexpr int kInputSide = 0;
    static constexpr int kOutputSide = 1;

    using Bands = std::array<float, kBands>;  // dB, band 0 = 20 Hz upwards

    SpectrumAnalyzer();  // throws std::bad_alloc when the FFT plan cannot be made
    ~SpectrumAnalyzer();
    SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
    SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

    // Appends n samples to side 0 or 1 (other sides, null or n = 0: nothing); of more than
    // 16384 only the last 16384 are kept. // audio thread
    void feed(int side, const float* samples, std::uint32_t n) noexcept;
    // Samples written to `side` so far, modulo 2^32.
    std::uint32_t writeCount(int side) const noexcept;

    // One meter tick at sample rate `sampleRateHz`: each side that got new audio since the
    // last tick is analysed into the back buffer, the other gets -120 in every band; then the
    // back buffer becomes the front one. // monitor thread
    void tick(std::uint32_t sampleRateHz);
    // The front buffer's band levels of `side` (0 or 1). // monitor thread
    const Bands& bands(int side) const noexcept;

    // Band levels of the 8192 samples of `side` that end at `writeCount`, at `sampleRateHz`
    // (> 0). tick calls it. // monitor thread
    void analyze(int side, std::uint32_t writeCount, std::uint32_t sampleRateHz, Bands& out);

    // Empties both rings and sets every band of both buffers to -120.
    // REQUIRES: no feed and no tick running.
    void clear() noexcept;

    struct BandTable;  // bin-to-band weights of one sample rate (in the .cpp)

  private:
    struct FftPlan;

    std::array<std::array<std::atomic<float>, kRingSamples>, 2> rings_;
    std::array<std::atomic<std::uint32_t>, 2> writeCount_{};
    std::array<std::uint32_t, 2> lastSeen_{};    // monitor thread
    std::array<std::array<Bands, 2>, 2> bands_;  // [buffer][side]; monitor thread
    int front_ = 0;                              // monitor thread

    std::unique_ptr<FftPlan> fft_;
    std::shared_ptr<const BandTable> table_;  // for tableRateHz_
    std::uint32_t tableRateHz_ = 0;
    std::vector<float> fftIn_;  // windowed frame
    std::vector<float> power_;  // bins 0 .. 4096
};

}  // namespace vantorell::hushwarden
