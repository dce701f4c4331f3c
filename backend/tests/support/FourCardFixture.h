// A test fixture with four virtual sound cards, as the engine's settings and document tests
// use them: a mono USB headset, the system default, the PulseAudio server (both left out of
// device lists) and playback-only speakers; `config(n)` gives n instances with default settings.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "chain/InstanceConfig.h"
#include "engine/EngineConfig.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden::testing {

inline VirtualCard card(const char* name, std::uint32_t in, std::uint32_t out) {
    VirtualCard c;
    c.name = name;
    c.inputChannels = in;
    c.outputChannels = out;
    return c;
}

class FourCardFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        audio_ = std::make_shared<VirtualAudioBackend>();
        audio_->addCard(card("Headset (USB Audio)", 1, 2));
        audio_->addCard(card("Default Device", 2, 2));
        audio_->addCard(card("PulseAudio Sound Server", 2, 2));
        audio_->addCard(card("Speakers (Realtek Audio)", 0, 2));
    }
    static EngineConfig config(std::size_t instances) {
        EngineConfig c;
        c.instances.assign(instances, InstanceConfig{});
        return c;
    }
    std::shared_ptr<VirtualAudioBackend> audio_;
};

}  // namespace vantorell::hushwarden::testing
