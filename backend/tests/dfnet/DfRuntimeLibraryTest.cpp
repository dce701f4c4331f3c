// Finding and loading the DeepFilterNet runtime: the copy beside the executable, and the files
// that must not be taken for it.
#include "dfnet/DfRuntimeLibrary.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "dfnet/DfTestSupport.h"

namespace vantorell::hushwarden {
namespace {

using dftest::TempDir;
namespace fs = std::filesystem;

// Once the runtime is in the process, the dynamic loader hands it out for its own name ("libdf.so")
// from anywhere, so a search that should come back empty can only be tested before that.
bool runtimeAlreadyLoaded() {
    for (const std::string& name : DfRuntimeLibrary::fileNames()) {
#ifdef _WIN32
        if (::GetModuleHandleA(name.c_str()) != nullptr) return true;
#else
        if (void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            ::dlclose(handle);
            return true;
        }
#endif
    }
    return false;
}

// A real shared library that is not the runtime: the C runtime (Windows) or the C maths library
// this program uses.
fs::path someOtherLibrary() {
#ifdef _WIN32
    HMODULE crt = ::GetModuleHandleW(L"msvcrt.dll");
    wchar_t path[MAX_PATH];
    if (crt == nullptr || ::GetModuleFileNameW(crt, path, MAX_PATH) == 0) return {};
    return path;
#else
    Dl_info info{};
    double (*cubeRoot)(double) = &::cbrt;
    if (::dladdr(reinterpret_cast<void*>(cubeRoot), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return info.dli_fname;
#endif
}

// The runtime's first file name ("libdeepfilter.so", "deepfilter.dll").
const std::string kName = DfRuntimeLibrary::fileNames().front();

TEST(DfRuntimeLibrary, FindsTheRuntimeBesideTheExecutableWithItsSixFunctions) {
    if (!fs::exists(dftest::runtimeFile())) {
        GTEST_SKIP() << "no DeepFilterNet runtime in " << dftest::exeDir()
                     << " (run scripts/setup, then build)";
    }
    std::string whyNot;
    const auto runtime = DfRuntimeLibrary::find(dftest::exeDir().string(), whyNot);
    ASSERT_TRUE(runtime) << whyNot;
    EXPECT_TRUE(fs::equivalent(runtime->path(), dftest::runtimeFile()));
    const DfRuntimeApi& api = runtime->api();
    EXPECT_TRUE(api.create && api.getFrameLength && api.processFrame && api.setAttenLim &&
                api.setPostFilterBeta && api.free);
}

TEST(DfRuntimeLibrary, RefusesFilesThatAreNotTheRuntime) {
    TempDir dir("notruntime");
    const fs::path other = someOtherLibrary();
    ASSERT_FALSE(other.empty());
    const std::string text = dir.file("text/" + kName);
    fs::create_directories(dir.path() / "text");
    std::ofstream(text) << "not a shared library\n";
    const std::string maths = dir.file("maths/" + kName);
    fs::create_directories(dir.path() / "maths");
    fs::copy_file(other, maths);

    const struct {
        const char* name;
        std::string path;
        std::string reason;
    } cases[] = {
        {"a text file", text, text + ": "},
        {"another library", maths,
         maths + ": not the DeepFilterNet runtime (does not export df_create, df_get_frame_length, "
                 "df_process_frame, df_set_atten_lim, df_set_post_filter_beta, df_free)"},
        {"nothing there", dir.file("absent/" + kName), dir.file("absent/" + kName + ": ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whyNot;
        EXPECT_FALSE(DfRuntimeLibrary::load(c.path, whyNot));
        EXPECT_EQ(whyNot.rfind(c.reason, 0), 0u) << whyNot;
    }
}

TEST(DfRuntimeLibrary, AFolderWithoutTheRuntimeSaysWhatWasTried) {
    if (runtimeAlreadyLoaded()) {
        GTEST_SKIP() << "the runtime is already loaded in this process; ctest runs this test alone";
    }
    TempDir dir("noruntime");
    std::ofstream(dir.file(kName)) << "not a shared library\n";
    std::string whyNot;
    EXPECT_FALSE(DfRuntimeLibrary::find(dir.path().string(), whyNot));
    EXPECT_EQ(whyNot.rfind("no usable " + kName + " or " + DfRuntimeLibrary::fileNames().back() +
                               " in " + dir.path().string() + " or on the library search path (" +
                               dir.file(kName) + ": ",
                           0),
              0u)
        << whyNot;
}

}  // namespace
}  // namespace vantorell::hushwarden
