// A stand-in for the DeepFilterNet engine with a known, exact behaviour: output = gain x input
// delayed by `delaySamples`, a fixed signal-to-noise value per frame, every setter call
// recorded, a failed frame on request, and frames held back (late) while a test says so.
//
// The record lives in a shared FakeDfRecord so that a test can still read it after the chain
// (or the engine's instance close) has destroyed the engine. Counters and last values are
// atomics, readable from a test thread while an audio thread runs frames; the value histories
// are plain vectors, read them only while no frame runs. Recording allocates nothing for the
// first kHistoryReserve setter calls, so the fake can sit in allocation-counting tests.
//
// Header-only; include as "chain/FakeDfEngine.h" (the tests folder is on the include path).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dfnet/DfEngine.h"

namespace vantorell::hushwarden::testing {

struct FakeDfRecord {
    static constexpr std::size_t kHistoryReserve = 4096;

    FakeDfRecord() {
        attenLimValues.reserve(kHistoryReserve);
        betaValues.reserve(kHistoryReserve);
    }

    std::atomic<std::uint64_t> frames{0};  // processFrame calls that returned
    std::atomic<int> attenLimCalls{0};
    std::atomic<int> betaCalls{0};
    std::atomic<float> lastAttenLim{0.0f};
    std::atomic<float> lastBeta{0.0f};
    std::atomic<bool> failOnProcess{false};  // processFrame reports failure while set
    std::atomic<bool> hold{false};           // processFrame waits while set (late frames)
    std::atomic<int> alive{0};               // engines of this record not yet destroyed
    std::vector<float> attenLimValues;       // every value handed over, in order
    std::vector<float> betaValues;
};

struct FakeDfSettings {
    std::uint32_t hopSamples = 480;
    std::uint32_t delaySamples = 0;
    float gain = 1.0f;    // applied to the delayed input
    float snrDb = 17.5f;  // what every processFrame returns
    std::uint32_t modelRateHz = 48000;
    bool knowsDelay = true;  // framingDelaySamples gives delaySamples; else the caller measures
};

class FakeDfEngine final : public DfEngine {
  public:
    explicit FakeDfEngine(FakeDfSettings settings,
                          std::shared_ptr<FakeDfRecord> record = std::make_shared<FakeDfRecord>())
        : settings_(settings), record_(std::move(record)), line_(settings.delaySamples, 0.0f) {
        record_->alive.fetch_add(1, std::memory_order_relaxed);
    }
    ~FakeDfEngine() override { record_->alive.fetch_sub(1, std::memory_order_relaxed); }
    FakeDfEngine(const FakeDfEngine&) = delete;
    FakeDfEngine& operator=(const FakeDfEngine&) = delete;

    const std::shared_ptr<FakeDfRecord>& record() const { return record_; }

    std::uint32_t frameLength() const override { return settings_.hopSamples; }

    std::uint32_t modelSampleRateHz() const noexcept override { return settings_.modelRateHz; }
    std::optional<std::uint32_t> framingDelaySamples() const noexcept override {
        if (!settings_.knowsDelay) return std::nullopt;
        return settings_.delaySamples;
    }

    DfFrameResult processFrame(const float* in, float* out) noexcept override {
        // Polls rather than std::atomic::wait, whose mingw-w64 form loses wake-ups (the
        // engine's own worker sleeps on platform/AddressWait for the same reason).
        while (record_->hold.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (record_->failOnProcess.load(std::memory_order_acquire)) {
            std::fill(out, out + settings_.hopSamples, 0.0f);
            record_->frames.fetch_add(1, std::memory_order_release);
            return {false, 0.0f};
        }
        for (std::uint32_t i = 0; i < settings_.hopSamples; ++i) {
            float delayed = in[i];
            if (!line_.empty()) {
                delayed = line_[pos_];
                line_[pos_] = in[i];
                pos_ = (pos_ + 1) % line_.size();
            }
            out[i] = settings_.gain * delayed;
        }
        record_->frames.fetch_add(1, std::memory_order_release);
        return {true, settings_.snrDb};
    }

    void setAttenLim(float db) noexcept override {
        if (record_->attenLimValues.size() < record_->attenLimValues.capacity()) {
            record_->attenLimValues.push_back(db);
        }
        record_->lastAttenLim.store(db, std::memory_order_release);
        record_->attenLimCalls.fetch_add(1, std::memory_order_release);
    }

    void setPostFilterBeta(float beta) noexcept override {
        if (record_->betaValues.size() < record_->betaValues.capacity()) {
            record_->betaValues.push_back(beta);
        }
        record_->lastBeta.store(beta, std::memory_order_release);
        record_->betaCalls.fetch_add(1, std::memory_order_release);
    }

  private:
    FakeDfSettings settings_;
    std::shared_ptr<FakeDfRecord> record_;
    std::vector<float> line_;  // the last delaySamples inputs, oldest at pos_
    std::size_t pos_ = 0;
};

// Hands out fake engines for any model path, all sharing one record, or none while
// `failCreate` is set (the "df_create failed" case).
class FakeDfEngineFactory final : public DfEngineFactory {
  public:
    explicit FakeDfEngineFactory(FakeDfSettings settings = {}) : settings_(settings) {}

    std::unique_ptr<DfEngine> create(const std::string& modelPath, float attenLimDb) override {
        lastModelPath = modelPath;
        lastCreateAttenLim = attenLimDb;
        createCalls.fetch_add(1, std::memory_order_relaxed);
        if (failCreate.load(std::memory_order_acquire)) {
            return nullptr;
        }
        return std::make_unique<FakeDfEngine>(settings_, record);
    }

    std::shared_ptr<FakeDfRecord> record = std::make_shared<FakeDfRecord>();
    std::atomic<bool> failCreate{false};
    std::atomic<int> createCalls{0};
    std::string lastModelPath;  // read while no create runs
    float lastCreateAttenLim = 0.0f;

  private:
    FakeDfSettings settings_;
};

}  // namespace vantorell::hushwarden::testing
