// /api/manifest: what this service is, for the about box and support requests.
//
//   GET    200 {"feedbackReady":true,"label":"Vantorell Hushwarden","ok":true,
//          "product":"hushwarden","serial":"HUSH…","target":"<os> <architecture>",
//          "version":"35.1106"}; "serial" is left out when the machine gives nothing to derive
//          it from; "feedbackReady" says whether /api/feedback can send at all (mail server,
//          mailbox and login configured), so that the page can say so before the form is
//          filled in
//   other  405 {"ok":false,"error":"GET only"}
//
// The hardware is read afresh for every request (api/MachineSerial.h). One handler object per
// request on an HTTP worker thread.
#pragma once

#include <functional>

#include "platform/MachineInfo.h"

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

// Where the handler gets the hardware readings; readMachineInfo in the service.
using MachineReader = std::function<MachineInfo()>;

// Whether feedback can be sent from this installation; none reports false.
using FeedbackCheck = std::function<bool()>;

Poco::Net::HTTPRequestHandler* makeManifestHandler(MachineReader reader = readMachineInfo,
                                                   FeedbackCheck feedbackReady = {});

}  // namespace vantorell::hushwarden
