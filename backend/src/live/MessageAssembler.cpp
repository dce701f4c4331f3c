/*
 * Joins WebSocket frames into whole messages. add() checks a frame's header bits and size, gathers
 * fragments in message_ and puts a finished message or a control payload into ready_, from where
 * take() moves it out. The caller takes the result before the next add(), which may overwrite
 * ready_. The first refused frame sets failed_ for good.
 */
#include "live/MessageAssembler.h"

#include <algorithm>

namespace vantorell::hushwarden {

namespace {
constexpr int kFin = 0x80;
constexpr int kReservedBits = 0x70;
constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;
}  // namespace

MessageAssembler::MessageAssembler(std::size_t maxMessageBytes) : maxBytes_(maxMessageBytes) {}

MessageAssembler::Step MessageAssembler::add(int flags, const char* payload, std::size_t size) {
    if (failed_) return Step::ProtocolError;
    const int opcode = flags & 0x0F;
    const bool fin = (flags & kFin) != 0;
    const auto fail = [this](Step step) {
        failed_ = true;
        message_.clear();
        message_.shrink_to_fit();
        pending_ = Pending::None;
        return step;
    };
    // No extension is negotiated, so a reserved bit set is a protocol error.
    if ((flags & kReservedBits) != 0) return fail(Step::ProtocolError);

    if (opcode >= kOpClose) {
        if (!fin || size > kMaxControlBytes) return fail(Step::ProtocolError);
        // Control payloads bypass message_, so a ping between two fragments leaves the gathered
        // text untouched.
        ready_.assign(payload, size);
        switch (opcode) {
            case kOpClose:
                return Step::Close;
            case kOpPing:
                return Step::Ping;
            case kOpPong:
                return Step::Pong;
            default:
                return fail(Step::ProtocolError);
        }
    }

    if (opcode == kOpText || opcode == kOpBinary) {
        if (pending_ != Pending::None) return fail(Step::ProtocolError);
        if (size > maxBytes_) return fail(Step::TooBig);
        if (fin) {
            ready_.assign(payload, size);
            return opcode == kOpText ? Step::Text : Step::Binary;
        }
        pending_ = opcode == kOpText ? Pending::Text : Pending::Binary;
        message_.assign(payload, size);
        return Step::Incomplete;
    }

    // The unassigned data opcodes 0x3 to 0x7 are refused here too.
    if (opcode != kOpContinuation || pending_ == Pending::None) return fail(Step::ProtocolError);
    // message_ stays within maxBytes_, so the subtraction cannot wrap: with a limit of 1000 and
    // 900 gathered, 100 more bytes fit and 101 give TooBig.
    if (size > maxBytes_ - message_.size()) return fail(Step::TooBig);
    message_.append(payload, size);
    if (!fin) return Step::Incomplete;
    const Step done = pending_ == Pending::Text ? Step::Text : Step::Binary;
    pending_ = Pending::None;
    ready_ = std::move(message_);
    message_.clear();
    return done;
}

std::string MessageAssembler::take() {
    std::string out = std::move(ready_);
    ready_.clear();
    return out;
}

std::size_t MessageAssembler::roomLeft() const {
    return std::max(maxBytes_ - message_.size(), kMaxControlBytes);
}

}  // namespace vantorell::hushwarden
