// Reassembles the live channel's received WebSocket frames into whole messages, within a
// fixed size limit.
//
// A client may split one message into a first frame and continuation frames; the message is
// handed on only when its final frame has arrived, never cut short. Control frames (ping,
// pong, close) may arrive between the fragments and are reported on their own. A message
// above the limit is refused as soon as its size is known to pass it, so the caller can read
// each frame with at most roomLeft() bytes of payload and never holds more than the limit.
//
// Pure bookkeeping over frames, no I/O: one assembler per connection, used by the thread that
// reads that connection.
#pragma once

#include <cstddef>
#include <string>

namespace vantorell::hushwarden {

class MessageAssembler {
  public:
    static constexpr std::size_t kMaxMessageBytes = 1u << 20;  // 1 MiB
    static constexpr std::size_t kMaxControlBytes = 125;       // RFC 6455, 5.5

    enum class Step {
        Incomplete,  // a fragment was taken; the message goes on
        Text,        // a whole text message is ready: take()
        Binary,      // a whole binary message is ready (the live channel ignores it)
        Ping,        // control frames: take() holds the payload
        Pong,
        Close,
        TooBig,         // the message passes the limit: close with 1009
        ProtocolError,  // a frame the protocol forbids here: close with 1002
    };

    explicit MessageAssembler(std::size_t maxMessageBytes = kMaxMessageBytes);

    // Takes one received frame: `flags` is the frame's first header byte (FIN 0x80, opcode in
    // the low four bits), `payload` its unmasked payload. After TooBig or ProtocolError the
    // connection is to be closed; further frames keep giving ProtocolError.
    Step add(int flags, const char* payload, std::size_t size);

    // The completed message or control payload of the last add(); empties it.
    std::string take();

    // Payload bytes the next frame may carry without passing the limit; never below the
    // control-frame maximum, so pings and pongs still arrive while a message is under way.
    std::size_t roomLeft() const;

  private:
    enum class Pending { None, Text, Binary };

    std::size_t maxBytes_;
    Pending pending_ = Pending::None;
    bool failed_ = false;
    std::string message_;  // fragments of the message under way
    std::string ready_;    // what take() hands out
};

}  // namespace vantorell::hushwarden
