// What the DeepFilterNet tests share: where the build put the runtime and the standard model,
// one factory on the real runtime for the whole program, temporary folders, and running a
// ProcessingChain over a whole signal.
//
// The runtime and the model reach the executable folder (build/bin, where the test programs
// live too) only after scripts/setup fetched them; tests that need them skip with a message
// saying so when they are not there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chain/ProcessingChain.h"
#include "dfnet/DeepFilterNetFactory.h"
#include "dfnet/DfRuntimeLibrary.h"

namespace vantorell::hushwarden::dftest {

namespace fs = std::filesystem;

inline fs::path exeDir() {
    return fs::path(HUSHWARDEN_EXE).parent_path();
}
inline fs::path modelDir() {
    return exeDir() / "model";
}
inline constexpr const char* kStandardModel = "DeepFilterNet3_onnx";
inline fs::path standardArchive() {
    return modelDir() / (std::string(kStandardModel) + ".tar.gz");
}
inline fs::path runtimeFile() {
    return exeDir() / DfRuntimeLibrary::fileNames().front();
}

// The factory on the runtime beside the test programs, or null (and `skip` says why) when the
// set-up's files are missing.
inline std::shared_ptr<DeepFilterNetFactory> realFactory(std::string& skip) {
    if (!fs::exists(runtimeFile()) || !fs::exists(standardArchive())) {
        skip = "the DeepFilterNet runtime or model is not in " + exeDir().string() +
               " (run scripts/setup, then build)";
        return nullptr;
    }
    static std::shared_ptr<DeepFilterNetFactory> factory;
    static std::string whyNot;
    if (!factory && whyNot.empty()) {
        auto runtime = DfRuntimeLibrary::load(runtimeFile().string(), whyNot);
        if (runtime) factory = std::make_shared<DeepFilterNetFactory>(runtime);
    }
    if (!factory) skip = "the DeepFilterNet runtime does not load: " + whyNot;
    return factory;
}

#define HW_REAL_DEEPFILTERNET_OR_SKIP(factory)                                        \
    std::string factory##Skip;                                                        \
    const auto factory = ::vantorell::hushwarden::dftest::realFactory(factory##Skip); \
    if (!factory) GTEST_SKIP() << factory##Skip

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
  public:
    explicit TempDir(const std::string& tag) {
        path_ = fs::temp_directory_path() / ("hw-df-" + tag + "-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(counter()++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path path_;
};

// Runs `chain` (instance index 0, mono in and out) over `input` in blocks of `frames`; the tail
// that does not fill a block is left out.
inline std::vector<float> runChain(ProcessingChain& chain, const std::vector<float>& input,
                                   std::uint32_t frames) {
    std::vector<float> output(input.size(), 0.0f);
    for (std::size_t pos = 0; pos + frames <= input.size(); pos += frames) {
        chain.processBlock(0, input.data() + pos, 1, output.data() + pos, 1, frames);
    }
    return output;
}

// The lag in [-maxLag, maxLag] at which sum a[n] * b[n - lag] is largest: how much later `a`
// runs than `b`.
inline long bestLag(const std::vector<float>& a, const std::vector<float>& b, long maxLag) {
    long best = 0;
    double bestValue = -1e300;
    const long n = static_cast<long>(std::min(a.size(), b.size()));
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (long i = std::max(0L, lag); i < std::min(n, n + lag); ++i) {
            sum += static_cast<double>(a[i]) * b[i - lag];
        }
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

}  // namespace vantorell::hushwarden::dftest
