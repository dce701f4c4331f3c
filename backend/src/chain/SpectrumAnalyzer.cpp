#include "chain/SpectrumAnalyzer.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <numbers>

namespace vantorell::hushwarden {

// The weights that turn the power spectrum into band levels at one sample rate: band b sums
// power[j] * weight over its bins j, the weight being the bin's overlap with the band in Hz
// times bins per Hz (1 for a bin wholly inside the band).
struct SpectrumAnalyzer::BandTable {
    struct Band {
        std::uint32_t firstBin = 0;
        std::uint32_t binCount = 0;  // 0: the band covers no bin and reads -120
        std::uint32_t offset = 0;    // of its first weight in `weights`
    };
    std::array<Band, kBands> bands{};
    std::vector<double> weights;
};

namespace {

constexpr std::uint32_t kRingMask = SpectrumAnalyzer::kRingSamples - 1;
constexpr double kPowerFloor = 1e-12;

struct HannWindow {
    std::array<float, SpectrumAnalyzer::kFftSize> w{};
    double power = 0.0;  // sum of w[k]^2
};

// Periodic Hann window, w[k] = 0.5 - 0.5 cos(2 pi k / 8192); computed once per process.
const HannWindow& hannWindow() {
    static const HannWindow window = [] {
        HannWindow h;
        const double n = static_cast<double>(SpectrumAnalyzer::kFftSize);
        for (std::size_t k = 0; k < h.w.size(); ++k) {
            h.w[k] = static_cast<float>(
                0.5 - 0.5 * std::cos(static_cast<double>(k) * 2.0 * std::numbers::pi / n));
            h.power += static_cast<double>(h.w[k]) * static_cast<double>(h.w[k]);
        }
        return h;
    }();
    return window;
}

std::shared_ptr<const SpectrumAnalyzer::BandTable> makeBandTable(std::uint32_t sampleRateHz) {
    auto table = std::make_shared<SpectrumAnalyzer::BandTable>();
    const double fs = static_cast<double>(sampleRateHz);
    const double binHz = fs / static_cast<double>(SpectrumAnalyzer::kFftSize);
    const double edgeBins = 163840.0 / fs;  // 20 Hz in bins
    const double binsPerHz = static_cast<double>(SpectrumAnalyzer::kFftSize) / fs;
    const double lastBin = static_cast<double>(SpectrumAnalyzer::kBins - 1);
    for (std::size_t b = 0; b < SpectrumAnalyzer::kBands; ++b) {
        // 20 Hz * 1000^(b/60) .. 20 Hz * 1000^((b+1)/60): 1/20 decade per band.
        const double f0 = std::pow(1000.0, static_cast<double>(b) * 0.016666666666666666);
        const double f1 = std::pow(1000.0, static_cast<double>(b + 1) * 0.016666666666666666);
        const double loHz = 20.0 * f0;
        const double hiHz = 20.0 * f1;
        const double last = std::min(std::ceil(edgeBins * f1 + 0.5), lastBin);
        const double first = std::max(std::floor(edgeBins * f0 - 0.5), 1.0);
        SpectrumAnalyzer::BandTable::Band& band = table->bands[b];
        band.offset = static_cast<std::uint32_t>(table->weights.size());
        if (last < first) continue;
        band.firstBin = static_cast<std::uint32_t>(first);
        band.binCount = static_cast<std::uint32_t>(last - first) + 1;
        for (std::uint32_t j = band.firstBin; j < band.firstBin + band.binCount; ++j) {
            const double jd = static_cast<double>(j);
            const double overlapHz =
                std::min((jd + 0.5) * binHz, hiHz) - std::max((jd - 0.5) * binHz, loHz);
            table->weights.push_back(overlapHz > 0.0 ? overlapHz * binsPerHz : 0.0);
        }
    }
    return table;
}

// One table per sample rate for the whole process, made on first use.
std::shared_ptr<const SpectrumAnalyzer::BandTable> bandTableFor(std::uint32_t sampleRateHz) {
    static std::mutex mutex;
    static std::vector<std::pair<std::uint32_t, std::shared_ptr<const SpectrumAnalyzer::BandTable>>>
        tables;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [rate, table] : tables) {
        if (rate == sampleRateHz) return table;
    }
    tables.emplace_back(sampleRateHz, makeBandTable(sampleRateHz));
    return tables.back().second;
}

}  // namespace

// kissfft's real-input plan with its output bins.
struct SpectrumAnalyzer::FftPlan {
    FftPlan() : cfg(kiss_fftr_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr)), bins(kBins) {
        if (cfg == nullptr) throw std::bad_alloc();
    }
    ~FftPlan() { kiss_fftr_free(cfg); }
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;

    kiss_fftr_cfg cfg;
    std::vector<kiss_fft_cpx> bins;
};

SpectrumAnalyzer::SpectrumAnalyzer()
    : fft_(std::make_unique<FftPlan>()), fftIn_(kFftSize), power_(kBins) {
    hannWindow();  // built here, not at the first tick
    clear();
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;

void SpectrumAnalyzer::clear() noexcept {
    for (auto& ring : rings_) {
        for (std::atomic<float>& sample : ring) sample.store(0.0f, std::memory_order_relaxed);
    }
    for (int side = 0; side < 2; ++side) {
        writeCount_[side].store(0, std::memory_order_release);
        lastSeen_[side] = 0;
    }
    for (auto& buffer : bands_) {
        for (Bands& side : buffer) side.fill(kSilentDb);
    }
    front_ = 0;
}

void SpectrumAnalyzer::feed(int side, const float* samples, std::uint32_t n) noexcept {
    if ((side != kInputSide && side != kOutputSide) || samples == nullptr || n == 0) return;
    std::array<std::atomic<float>, kRingSamples>& ring = rings_[side];
    const std::uint32_t count = writeCount_[side].load(std::memory_order_relaxed);
    // Of a block longer than the ring only the last kRingSamples land, at the positions they
    // would have had.
    const std::uint32_t skip = n > kRingSamples ? n - static_cast<std::uint32_t>(kRingSamples) : 0;
    for (std::uint32_t i = skip; i < n; ++i) {
        ring[(count + i) & kRingMask].store(samples[i], std::memory_order_relaxed);
    }
    writeCount_[side].store(count + n, std::memory_order_release);
}

std::uint32_t SpectrumAnalyzer::writeCount(int side) const noexcept {
    if (side != kInputSide && side != kOutputSide) return 0;
    return writeCount_[side].load(std::memory_order_acquire);
}

void SpectrumAnalyzer::tick(std::uint32_t sampleRateHz) {
    const int back = 1 - front_;
    for (int side = 0; side < 2; ++side) {
        const std::uint32_t count = writeCount_[side].load(std::memory_order_acquire);
        if (count != lastSeen_[side] && sampleRateHz > 0) {
            lastSeen_[side] = count;
            analyze(side, count, sampleRateHz, bands_[back][side]);
        } else {
            bands_[back][side].fill(kSilentDb);  // no new audio since the last tick
        }
    }
    front_ = back;
}

const SpectrumAnalyzer::Bands& SpectrumAnalyzer::bands(int side) const noexcept {
    return bands_[front_][side == kOutputSide ? kOutputSide : kInputSide];
}

void SpectrumAnalyzer::analyze(int side, std::uint32_t writeCount, std::uint32_t sampleRateHz,
                               Bands& out) {
    if ((side != kInputSide && side != kOutputSide) || sampleRateHz == 0) {
        out.fill(kSilentDb);
        return;
    }
    if (sampleRateHz != tableRateHz_ || !table_) {
        table_ = bandTableFor(sampleRateHz);
        tableRateHz_ = sampleRateHz;
    }

    // The latest 8192 samples, oldest first, windowed.
    const HannWindow& window = hannWindow();
    const std::array<std::atomic<float>, kRingSamples>& ring = rings_[side];
    const std::uint32_t start = writeCount - static_cast<std::uint32_t>(kFftSize);
    for (std::uint32_t i = 0; i < kFftSize; ++i) {
        fftIn_[i] = ring[(start + i) & kRingMask].load(std::memory_order_relaxed) * window.w[i];
    }
    kiss_fftr(fft_->cfg, fftIn_.data(), fft_->bins.data());

    // |X[k]|^2 of the unnormalised DFT, scaled so that a full-scale sine sums to 1.
    const double scale = std::ldexp(1.0, -11) / window.power;
    for (std::size_t k = 0; k < kBins; ++k) {
        const double re = fft_->bins[k].r;
        const double im = fft_->bins[k].i;
        power_[k] = static_cast<float>((re * re + im * im) * scale);
    }

    for (std::size_t b = 0; b < kBands; ++b) {
        const BandTable::Band& band = table_->bands[b];
        double sum = 0.0;
        const double* weight = table_->weights.data() + band.offset;
        for (std::uint32_t j = 0; j < band.binCount; ++j) {
            sum += static_cast<double>(power_[band.firstBin + j]) * weight[j];
        }
        out[b] = sum > kPowerFloor ? static_cast<float>(std::max(10.0 * std::log10(sum), -120.0))
                                   : kSilentDb;
    }
}

}  // namespace vantorell::hushwarden
