// Handles from the real runtime, and every way an instance's model can fail to load: the
// instance still streams, passes its audio through and the log says why.
#include "dfnet/DeepFilterNetFactory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dfnet/DfTestSupport.h"
#include "engine/HushwardenEngine.h"
#include "support/LogCapture.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden {
namespace {

using dftest::kStandardModel;
using dftest::TempDir;
using test::LogCapture;
namespace fs = std::filesystem;

TEST(DeepFilterNetFactory, GivesHandlesForTheStandardModelAndNoneForOtherFiles) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(factory);
    auto engine = factory->create(dftest::standardArchive().string(), 100.0f);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->frameLength(), 480u);

    TempDir dir("factory");
    const std::string text = dir.file("text.tar.gz");
    std::ofstream(text) << "not a real archive";
    LogCapture log("hushwarden.engine");
    for (const std::string& path : {text, dir.file("absent.tar.gz")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(factory->create(path, 100.0f));  // and the process is still here
    }
    EXPECT_TRUE(log.has("DeepFilterNet: " + text + " is not a gzip file"));
    EXPECT_TRUE(log.has("DeepFilterNet: " + dir.file("absent.tar.gz") + " cannot be opened"));
}

VirtualCard card(const char* name, std::uint32_t in, std::uint32_t out) {
    VirtualCard c;
    c.name = name;
    c.inputChannels = in;
    c.outputChannels = out;
    c.isDefaultInput = in > 0;
    c.isDefaultOutput = out > 0;
    return c;
}

TEST(DeepFilterNetFactory, EveryLoadFailureLeavesTheInstanceStreamingPassThrough) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(factory);
    TempDir models("models");
    fs::copy_file(dftest::standardArchive(),
                  models.path() / (std::string(kStandardModel) + ".tar.gz"));
    std::ofstream(models.file("broken.tar.gz")) << "not a real archive";
    const std::string dir = models.path().string();
    const std::string broken = dir + "/broken.tar.gz";
    const std::string standard = dir + "/" + kStandardModel + ".tar.gz";

    const struct {
        const char* name;
        std::string model;
        bool withRuntime;
        std::vector<std::string> lines;  // each must be logged; no denoiser line when empty
        std::string loaded;
    } cases[] = {
        {"no model name", "", true, {}, ""},
        {"no archive",
         "absent",
         true,
         {"DeepFilterNet: instance 1 -- model 'absent' not found in " + dir +
          " -- instance runs pass-through. Pick an available model under Audio & Modell."},
         ""},
        {"not a model",
         "broken",
         true,
         {"DeepFilterNet: " + broken + " is not a gzip file",
          "DeepFilterNet: df_create failed for instance 1 ('" + broken +
              "') -- instance runs pass-through"},
         ""},
        // Without a runtime the start-up line says so once for every instance; an open of
        // one says nothing more.
        {"no runtime", kStandardModel, false, {}, ""},
        {"the standard model",
         kStandardModel,
         true,
         {"DeepFilterNet: instance 1 loading " + standard,
          "DeepFilterNet: instance 1 hop 480 samples, delay "},
         kStandardModel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto audio = std::make_shared<VirtualAudioBackend>();
        audio->addCard(card("Microphone (USB Audio)", 2, 0));
        audio->addCard(card("Speakers (USB Audio)", 0, 2));
        EngineConfig config;
        config.modelDir = dir;
        config.instances.assign(1, InstanceConfig{});  // denoiser on, other stages off
        config.instances[0].model = c.model;

        LogCapture log("hushwarden.engine");
        HushwardenEngine engine(config, audio, c.withRuntime ? factory : nullptr);
        engine.start();
        const auto status = engine.instanceStatus(0);
        EXPECT_TRUE(status.running);
        EXPECT_EQ(status.modelLoaded, c.loaded);
        if (c.lines.empty()) {
            EXPECT_EQ(log.count("DeepFilterNet:"), 0) << log.text();
        }
        for (const std::string& line : c.lines)
            EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();

        // Stereo in, 256 frames: the mono sum comes out on both channels, untouched, when the
        // denoiser passes through; the model's output (after its priming zeros) otherwise.
        std::vector<float> input(2 * 256);
        for (std::size_t i = 0; i < input.size(); ++i)
            input[i] = 0.001f * static_cast<float>(i % 97);
        std::optional<std::vector<float>> output;
        for (int block = 0; block < 40; ++block) {
            output = audio->runCallback("vantorell.hushwarden.1", 256, 0, input);
            ASSERT_TRUE(output);
        }
        if (c.loaded.empty()) {
            // The same block again and again, late by the output limiter's fixed delay (84
            // samples at 48 kHz with the default look-ahead, on or off).
            constexpr std::size_t kChainDelay = 84;
            for (std::size_t i = 0; i < 256; ++i) {
                const std::size_t j = (i + 256 - kChainDelay) % 256;
                const float mono = 0.5f * (input[2 * j] + input[2 * j + 1]);
                ASSERT_EQ((*output)[2 * i], mono) << i;
                ASSERT_EQ((*output)[2 * i + 1], mono) << i;
            }
        } else {
            EXPECT_NE(*output, std::vector<float>(2 * 256, 0.0f));
        }
        engine.stop();
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
