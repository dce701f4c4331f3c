// Several native denoiser instances at once, as the engine runs them (one audio thread each):
// handles created concurrently from one factory share one read-only copy of the weights, and
// every instance, fed the same sound, produces exactly what a lone instance produces. Runs under
// ThreadSanitizer with the other engine tests.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "dfnet/DfTestSupport.h"
#include "dfnet/NativeDfFactory.h"

namespace vantorell::hushwarden {
namespace {

std::vector<float> run(DfEngine& engine, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    for (std::size_t pos = 0; pos + 480 <= in.size(); pos += 480) {
        engine.processFrame(in.data() + pos, out.data() + pos);
    }
    return out;
}

TEST(NativeDenoiserParallel, InstancesOnOneSharedModelMatchALoneInstance) {
    if (!std::filesystem::exists(dftest::standardArchive())) {
        GTEST_SKIP() << "no standard model (run scripts/setup)";
    }
    const std::string path = dftest::standardArchive().string();
    std::vector<float> in(480 * 30);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = 0.2f * std::sin(0.021f * i) * std::sin(0.0007f * i) + 0.02f * std::sin(2.1f * i);
    }
    std::vector<float> lone;
    {
        NativeDfFactory factory;
        auto engine = factory.create(path, 100.0f);
        ASSERT_TRUE(engine);
        lone = run(*engine, in);
    }
    NativeDfFactory shared;
    constexpr int kInstances = 4;
    std::vector<std::vector<float>> outputs(kInstances);
    std::vector<std::thread> threads;
    for (int k = 0; k < kInstances; ++k) {
        threads.emplace_back([&, k] {
            auto engine = shared.create(path, 100.0f);
            if (engine) outputs[k] = run(*engine, in);
        });
    }
    for (auto& t : threads) t.join();
    for (int k = 0; k < kInstances; ++k) EXPECT_EQ(outputs[k], lone) << "instance " << k;
}

}  // namespace
}  // namespace vantorell::hushwarden
