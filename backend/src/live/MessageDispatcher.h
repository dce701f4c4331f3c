// The live channel's message dispatch: one received text message of one client, parsed and
// carried out (engine change, persisted setting, audit row, preset or layout command), with
// its reply to the sender and its broadcasts to every client.
//
// One dispatcher per connection; dispatch runs on the thread that serves that connection, one
// message at a time. Several dispatchers run at once on their own threads; they share only the
// services, which serialise themselves.
#pragma once

#include <functional>
#include <string>

#include "web/WebServices.h"

namespace vantorell::hushwarden {

class MessageDispatcher {
  public:
    // Sends one text message to the sending client only.
    using Reply = std::function<void(const std::string& text)>;

    // `services` is copied; what it points to outlives the dispatcher.
    explicit MessageDispatcher(WebServices services);

    // Handles one complete text message from the client whose user name is `user`. Never
    // throws: every failure is logged on "hushwarden.ws" and the message is dropped.
    void dispatch(const std::string& text, const std::string& user, const Reply& reply);

  private:
    WebServices services_;
};

}  // namespace vantorell::hushwarden
