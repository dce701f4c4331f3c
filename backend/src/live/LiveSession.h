// One live-channel session after its handshake: the receive loop with its keep-alive rules,
// the hand-over of each complete text message to the dispatch, and the clean-up.
//
// The loop waits for data with a short poll, then reads one whole frame under a longer
// timeout of its own, so a quiet client never interrupts a frame half-read, and a client that
// stalls inside a frame ends its session. Messages are reassembled from fragments up to 1 MiB
// (MessageAssembler); a larger one is refused with close status 1009 before its payload is
// read. The service pings every `pingInterval`, answers the client's pings, and drops a client
// from which nothing has arrived for `silenceLimit`. The clock is injectable, so these rules
// can be tested in simulated time.
//
// run() is the body of the connection's session thread (ClientConnection::start).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vantorell::hushwarden {

class ClientConnection;
class ClientRegistry;

struct SessionTimings {
    std::chrono::milliseconds poll{1000};           // wait for the next frame's first byte
    std::chrono::milliseconds frameTimeout{10000};  // to read the rest of a started frame
    std::chrono::milliseconds pingInterval{20000};
    std::chrono::milliseconds silenceLimit{60000};
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Handles one complete text message of the client named `user`; `reply` sends a text to that
// client alone. Runs on the session thread, one message at a time.
using LiveDispatch = std::function<void(const std::string& text, const std::string& user,
                                        const std::function<void(const std::string&)>& reply)>;

class LiveSession {
  public:
    // `now` empty: the steady clock. `dispatch` empty: messages are dropped. `connectedAt`
    // (on the clock `now`) is when the handshake was read: the silence and ping intervals
    // count from there.
    LiveSession(ClientRegistry& registry, std::shared_ptr<ClientConnection> client,
                std::string user, LiveDispatch dispatch, SessionTimings timings, SteadyNow now,
                std::chrono::steady_clock::time_point connectedAt);

    // The loop, then the clean-up; never throws.
    void run() noexcept;

  private:
    void loop();
    void cleanUp() noexcept;

    ClientRegistry& registry_;
    std::shared_ptr<ClientConnection> client_;
    std::string user_;
    LiveDispatch dispatch_;
    SessionTimings timings_;
    SteadyNow now_;
    std::chrono::steady_clock::time_point connectedAt_;
    bool dropped_ = false;
    // The close status the client gets; 0: none (the connection is cut).
    int closeStatus_ = 1000;
};

}  // namespace vantorell::hushwarden
