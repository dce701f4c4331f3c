// Whole-process test of the denoiser set-up: the shipped example configuration with the standard
// model in model/ on its default native engine, the official runtime chosen with and without its
// library beside the executable, and eight instances on the native engine without the runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <sstream>

#include "support/JackServer.h"
#include "support/ServiceProcess.h"

namespace vantorell::hushwarden {
namespace {

using test::ExeFolder;
using test::freeLoopbackPort;
using test::ServiceProcess;
namespace fs = std::filesystem;

// The shipped example (native engine by default) with no runtime anywhere, and the runtime
// chosen as the engine with and without its library beside the executable.
TEST(DenoiserProcess, TheShippedExampleDenoisesInstanceOneWithEitherEngine) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    const fs::path bin = fs::path(HUSHWARDEN_EXE).parent_path();
    const fs::path runtime = bin / "libdeepfilter.so";
    const fs::path archive = bin / "model" / "DeepFilterNet3_onnx.tar.gz";
    if (!fs::exists(runtime) || !fs::exists(archive)) {
        GTEST_SKIP() << "the DeepFilterNet runtime or model is not in " << bin
                     << " (run scripts/setup, then build)";
    }
    JackServer jack(48000, 256);  // the service inherits JACK_DEFAULT_SERVER

    enum class Outcome { Native, Runtime, PassThrough };
    const struct {
        const char* name;
        const char* engineLine;  // added to the example; empty = as shipped
        bool copyRuntime;
        Outcome outcome;
    } cases[] = {
        {"as shipped, no runtime", "", false, Outcome::Native},
        {"runtime chosen and present", "hushwarden.dfEngine = runtime\n", true, Outcome::Runtime},
        {"runtime chosen, absent", "hushwarden.dfEngine = runtime\n", false, Outcome::PassThrough},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExeFolder folder(std::string("df-") + (c.copyRuntime ? "runtime-" : "none-") +
                         (c.engineLine[0] != 0 ? "rt" : "shipped"));
        fs::create_directories(folder.dir() / "model");
        fs::copy_file(archive, folder.dir() / "model" / archive.filename());
        if (c.copyRuntime) fs::copy_file(runtime, folder.dir() / runtime.filename());
        const Poco::UInt16 port = freeLoopbackPort();
        // The example as shipped; only audio is switched on, on the JACK test server.
        folder.installExample("port = " + std::to_string(port) +
                              "\nhushwarden.enabled = true\nhushwarden.api = jack\n" +
                              c.engineLine);

        ServiceProcess service(folder);
        ASSERT_TRUE(service.waitForLine("hushwarden ready")) << service.log();
        const std::string log = service.log();
        // The service names the archive as its model folder + "/" + model + ".tar.gz".
        const std::string modelDir = (folder.dir() / "model").string();
        const std::regex loading("DeepFilterNet: instance 1 loading " + modelDir +
                                 "/DeepFilterNet3_onnx\\.tar\\.gz");
        // Without any engine the start-up line says it all: no open names the archive.
        EXPECT_EQ(std::regex_search(log, loading), c.outcome != Outcome::PassThrough) << log;
        EXPECT_TRUE(service.hasLine("HushwardenEngine: 1 of 1 instance(s) streaming")) << log;
        const std::regex running(R"(DeepFilterNet: instance 1 hop 480 samples, delay \d+ )"
                                 R"(samples \(\d+\.\d ms\))");
        switch (c.outcome) {
            case Outcome::Native:
                EXPECT_TRUE(
                    service.hasLine("DeepFilterNet: native engine (hushwarden.dfEngine = native)"))
                    << log;
                EXPECT_FALSE(service.hasLine("DeepFilterNet runtime")) << log;
                EXPECT_TRUE(std::regex_search(log, running)) << log;
                break;
            case Outcome::Runtime:
                EXPECT_TRUE(service.hasLine("DeepFilterNet runtime loaded from " +
                                            (folder.dir() / runtime.filename()).string()))
                    << log;
                EXPECT_TRUE(std::regex_search(log, running)) << log;
                break;
            case Outcome::PassThrough: {
                const std::string notAvailable =
                    "DeepFilterNet runtime not available -- every denoiser runs pass-through: "
                    "no usable libdeepfilter.so or libdf.so in " +
                    folder.dir().string();
                EXPECT_TRUE(service.hasLine(notAvailable)) << log;
                int said = 0;
                std::istringstream lines(log);
                for (std::string line; std::getline(lines, line);) {
                    said += line.find("DeepFilterNet runtime not available") != std::string::npos;
                }
                EXPECT_EQ(said, 1);
                const std::regex failed("DeepFilterNet: df_create failed for instance 1 \\('" +
                                        modelDir +
                                        "/DeepFilterNet3_onnx\\.tar\\.gz'\\) -- instance runs "
                                        "pass-through");
                // Said once at start, not again at every open of every instance.
                EXPECT_FALSE(std::regex_search(log, failed)) << log;
                EXPECT_FALSE(std::regex_search(log, running)) << log;
                break;
            }
        }
        EXPECT_EQ(service.interrupt(), 0) << service.log();
    }
}

// hushwarden.dfEngine = native: no runtime anywhere, yet all eight instances load the standard
// model, measure their delay and stream on the JACK test server. The time from the start of the
// process to the streaming line is printed as a figure, not asserted.
TEST(DenoiserProcess, EightInstancesStreamOnTheNativeEngineWithoutTheRuntime) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    const fs::path bin = fs::path(HUSHWARDEN_EXE).parent_path();
    const fs::path archive = bin / "model" / "DeepFilterNet3_onnx.tar.gz";
    if (!fs::exists(archive)) GTEST_SKIP() << "no standard model in " << bin;
    JackServer jack(48000, 256);
    ExeFolder folder("df-native");
    fs::create_directories(folder.dir() / "model");
    fs::copy_file(archive, folder.dir() / "model" / archive.filename());
    const Poco::UInt16 port = freeLoopbackPort();
    folder.installExample("port = " + std::to_string(port) +
                          "\nhushwarden.enabled = true\nhushwarden.api = jack\n"
                          "hushwarden.instances = 8\nhushwarden.model = DeepFilterNet3_onnx\n"
                          "hushwarden.dfEngine = native\n");
    const auto started = std::chrono::steady_clock::now();
    ServiceProcess service(folder);
    ASSERT_TRUE(service.waitForLine("HushwardenEngine: 8 of 8 instance(s) streaming"))
        << service.log();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    std::cout << "[ figures  ] eight native instances streaming " << ms << " ms after start"
              << std::endl;
    ASSERT_TRUE(service.waitForLine("hushwarden ready")) << service.log();
    const std::string log = service.log();
    EXPECT_TRUE(service.hasLine("DeepFilterNet: native engine (hushwarden.dfEngine = native)"))
        << log;
    EXPECT_FALSE(service.hasLine("DeepFilterNet runtime")) << log;
    for (int n = 1; n <= 8; ++n) {
        EXPECT_TRUE(std::regex_search(
            log, std::regex("DeepFilterNet: instance " + std::to_string(n) +
                            R"( hop 480 samples, delay \d+ samples \(\d+\.\d ms\))")))
            << "instance " << n << "\n"
            << log;
    }
    EXPECT_EQ(service.interrupt(), 0) << service.log();
}

}  // namespace
}  // namespace vantorell::hushwarden
