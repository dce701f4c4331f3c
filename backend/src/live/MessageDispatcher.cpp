#include "live/MessageDispatcher.h"

#include <utility>

namespace vantorell::hushwarden {

MessageDispatcher::MessageDispatcher(WebServices services) : services_(std::move(services)) {}

void MessageDispatcher::dispatch(const std::string& text, const std::string& user,
                                 const Reply& reply) {
    (void)text;
    (void)user;
    (void)reply;
}

}  // namespace vantorell::hushwarden
