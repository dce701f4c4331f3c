// The model archive check that stands before the DeepFilterNet runtime.
//
// The input's first byte picks the framing: even = the rest is a tar stream that is gzipped
// here first (so that the mutations reach the tar headers and config.ini, not just the gzip
// checksum), odd = the rest is the file as it is. Whatever the file, the check must return
// without throwing, name a problem on one line or fill the framing of a usable model (a sample
// rate and a hop size above zero), and give the same verdict with and without `info`.
// fuzz-links: hw_dfnet Poco::Foundation

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Poco/DeflatingStream.h"
#include "dfnet/DfModelArchive.h"

namespace hw = vantorell::hushwarden;

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "ModelArchiveFuzz: %s: %s\n", what, text.c_str());
    std::abort();
}

const std::string& archivePath() {
    static const std::string path =
        "/dev/shm/hushwarden-model-fuzz-" + std::to_string(::getpid()) + ".tar.gz";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool gzipHere = (data[0] & 1) == 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    {
        std::ofstream file(archivePath(), std::ios::binary | std::ios::trunc);
        if (gzipHere) {
            Poco::DeflatingOutputStream gzip(file, Poco::DeflatingStreamBuf::STREAM_GZIP);
            gzip << rest;
            gzip.close();
        } else {
            file << rest;
        }
    }
    hw::DfModelInfo info;
    const std::string withInfo = hw::DfModelArchive::inspect(archivePath(), &info);
    const std::string withoutInfo = hw::DfModelArchive::problem(archivePath());
    if (withInfo != withoutInfo) fail("the verdict depends on the info record", withInfo);
    if (withInfo.find_first_of("\r\n") != std::string::npos)
        fail("a problem of many lines", withInfo);
    if (withInfo.empty() && (info.sampleRateHz == 0 || info.hopSamples == 0)) {
        fail("a usable model without a sample rate or hop size", rest.substr(0, 64));
    }
    return 0;
}
