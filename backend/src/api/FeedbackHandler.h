// The feedback endpoint, POST "/api/feedback": the user's message as a mail to the maker's
// feedback mailbox (api/FeedbackMail.h).
//
// Replies: 413 for a body above 8 MiB (by Content-Length before reading, or while reading),
// 415 for a Content-Type that is not JSON (so that a foreign web page cannot post here from a
// browser on this machine), 400 for a body that is not a JSON object or has no htmlBody, 503
// when no mail server, mailbox or login is configured, 502 when the mail server cannot be
// reached, secured, logged in to or refuses the mail.
//
// Each handler object serves one request on one request thread and keeps nothing after it.
#pragma once

#include "web/WebServices.h"

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

// Largest feedback request body, in bytes ("8 MB" in the refusal).
inline constexpr std::size_t kFeedbackMaxBytes = 8388608;

Poco::Net::HTTPRequestHandler* makeFeedbackHandler(const WebServices& services);

}  // namespace vantorell::hushwarden
