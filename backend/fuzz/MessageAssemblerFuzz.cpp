// Feeds arbitrary frame sequences to the live channel's message reassembly and checks what
// must hold whatever a client sends: no message above the limit ever comes out, a refused
// connection stays refused, and control frames always fit.
//
// Input: repeated (flags byte, length byte, payload of that length); lengths are scaled so
// that small inputs reach the size limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "live/MessageAssembler.h"

using vantorell::hushwarden::MessageAssembler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kLimit = 4096;
    MessageAssembler assembler(kLimit);
    bool failed = false;
    std::string filler;
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        const int flags = data[pos];
        std::size_t length = static_cast<std::size_t>(data[pos + 1]) * 17;
        pos += 2;
        // The payload is the input's next bytes, padded to the scaled length.
        filler.assign(reinterpret_cast<const char*>(data + pos), std::min(length, size - pos));
        pos += std::min(length, size - pos);
        filler.resize(length, 'x');

        if (assembler.roomLeft() < MessageAssembler::kMaxControlBytes) std::abort();
        const auto step = assembler.add(flags, filler.data(), filler.size());
        const std::string out = assembler.take();
        if (failed && step != MessageAssembler::Step::ProtocolError) std::abort();
        if (out.size() > kLimit) std::abort();
        if ((step == MessageAssembler::Step::Ping || step == MessageAssembler::Step::Pong ||
             step == MessageAssembler::Step::Close) &&
            out.size() > MessageAssembler::kMaxControlBytes) {
            std::abort();
        }
        if (step == MessageAssembler::Step::TooBig ||
            step == MessageAssembler::Step::ProtocolError) {
            failed = true;
        }
    }
    return 0;
}
