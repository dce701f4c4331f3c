/*
 * Measures a chain's input and output loudness block by block and swaps in fresh meters on
 * request. A meter goes from requestReset through a pending word into measure, which makes it
 * current, and a later swap sends it over the retired list to releaseRetired. measure looks at the
 * pending words only when the flag is up, so they are filled before it is raised.
 */
#include "chain/LoudnessMeasurement.h"

#include <cmath>

#include "chain/MeterReadout.h"
#include "common/AudioLimits.h"

namespace vantorell::hushwarden {
namespace {

std::unique_ptr<LoudnessMeter> chainMeter(std::uint32_t sampleRateHz) {
    return LoudnessMeter::create(1, effectiveRateHz(sampleRateHz));
}

// Stores `lufs` into `word` when it is a finite reading (libebur128 gives -infinity until
// enough audio has been added).
void storeFinite(std::atomic<float>& word, const std::optional<double>& lufs) noexcept {
    // Otherwise the word keeps its previous reading.
    if (lufs && std::isfinite(*lufs)) {
        word.store(static_cast<float>(*lufs), std::memory_order_release);
    }
}

}  // namespace

LoudnessMeasurement::~LoudnessMeasurement() {
    // The pending and retired meters hang on raw atomic pointers, which free nothing by
    // themselves.
    destroyAll();
}

void LoudnessMeasurement::prepare(std::uint32_t sampleRateHz) {
    destroyAll();
    input_ = chainMeter(sampleRateHz);
    output_ = chainMeter(sampleRateHz);
}

void LoudnessMeasurement::destroyAll() {
    resetRequested_.store(0, std::memory_order_relaxed);
    dropPending();
    releaseRetired();
    input_.reset();
    output_.reset();
}

void LoudnessMeasurement::dropPending() noexcept {
    delete pendingInput_.exchange(nullptr, std::memory_order_acq_rel);
    delete pendingOutput_.exchange(nullptr, std::memory_order_acq_rel);
}

bool LoudnessMeasurement::requestReset(std::uint32_t sampleRateHz) {
    std::unique_ptr<LoudnessMeter> in = chainMeter(sampleRateHz);
    std::unique_ptr<LoudnessMeter> out = chainMeter(sampleRateHz);
    // Checked before any pending word is touched, so a failure leaves an earlier request intact;
    // the unique_ptrs free whichever meter was made.
    if (!in || !out) return false;
    // Meters the audio thread has not taken yet are replaced and destroyed here.
    delete pendingInput_.exchange(in.release(), std::memory_order_acq_rel);
    delete pendingOutput_.exchange(out.release(), std::memory_order_acq_rel);
    releaseRetired();
    // Pairs with the acquire exchange in measure: a block that sees the flag also sees the meters
    // stored above.
    resetRequested_.store(1, std::memory_order_release);
    return true;
}

void LoudnessMeasurement::resetNow(std::uint32_t sampleRateHz, MeterWords& words) {
    prepare(sampleRateHz);
    words.inIntegratedLufs.store(MeterWords::kNoLoudnessLufs, std::memory_order_release);
    words.outIntegratedLufs.store(MeterWords::kNoLoudnessLufs, std::memory_order_release);
}

void LoudnessMeasurement::retire(LoudnessMeter* meter) noexcept {
    // Null arrives when a side had no current meter, or when an earlier swap already emptied a
    // pending word.
    if (meter == nullptr) return;
    meter->nextRetired_ = retired_.load(std::memory_order_relaxed);
    // A failed exchange writes the present head into nextRetired_, so the empty body just retries.
    // If the list was taken meanwhile, that head is null and this meter starts a new list.
    while (!retired_.compare_exchange_weak(meter->nextRetired_, meter, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    }
}

std::size_t LoudnessMeasurement::destroyList(LoudnessMeter* head) noexcept {
    std::size_t count = 0;
    while (head != nullptr) {
        // The link lives inside the meter, so it is read before the delete.
        LoudnessMeter* next = head->nextRetired_;
        delete head;
        head = next;
        ++count;
    }
    return count;
}

std::size_t LoudnessMeasurement::releaseRetired() noexcept {
    // Detaches the whole list in one exchange, so a concurrent retire simply pushes onto an empty
    // one.
    return destroyList(retired_.exchange(nullptr, std::memory_order_acquire));
}

void LoudnessMeasurement::measure(const float* input, const float* output, std::uint32_t frames,
                                  MeterWords& words) noexcept {
    // 1. Reset hand-over.
    if (resetRequested_.exchange(0, std::memory_order_acquire) != 0) {
        LoudnessMeter* in = pendingInput_.exchange(nullptr, std::memory_order_acquire);
        LoudnessMeter* out = pendingOutput_.exchange(nullptr, std::memory_order_acquire);
        if (in != nullptr && out != nullptr) {
            retire(input_.release());
            retire(output_.release());
            input_.reset(in);  // both were released just above: nothing is freed here
            output_.reset(out);
        } else {
            // The partner was taken by an earlier swap while a later reset was under way;
            // that swap already restarted both sides.
            retire(in);
            retire(out);
        }
        // storeFinite skips a new meter's -infinity, so without these stores the old integrated
        // readings would stay on show.
        words.inIntegratedLufs.store(MeterWords::kNoLoudnessLufs, std::memory_order_release);
        words.outIntegratedLufs.store(MeterWords::kNoLoudnessLufs, std::memory_order_release);
    }

    // 2.-3. Feed both sides; store the finite readings.
    if (input_) {
        input_->addFrames(input, frames);
        storeFinite(words.inMomentaryLufs, input_->momentaryLufs());
        storeFinite(words.inIntegratedLufs, input_->integratedLufs());
    }
    if (output_) {
        output_->addFrames(output, frames);
        storeFinite(words.outMomentaryLufs, output_->momentaryLufs());
        storeFinite(words.outIntegratedLufs, output_->integratedLufs());
    }
}

double LoudnessMeasurement::outputShortTermLufs() const noexcept {
    if (!output_) return -1000.0;
    const std::optional<double> lufs = output_->shortTermLufs();
    // -1000 equals LoudnessControl::kNoMeasurementLufs, on which the controller holds its trim; a
    // -infinity reading passes through and is held there as not finite.
    return lufs ? *lufs : -1000.0;
}

}  // namespace vantorell::hushwarden
