#include "api/ApiHandlers.h"

#include "api/AudioApiHandler.h"
#include "api/FeedbackHandler.h"
#include "api/StreamingHandler.h"
#include "api/UpdateHandlers.h"

namespace vantorell::hushwarden {

Poco::Net::HTTPRequestHandler* makeApiHandler(const Route& route,
                                              const Poco::Net::HTTPServerRequest& request,
                                              const WebServices& services) {
    (void)request;
    switch (route.kind) {
        case RouteKind::AudioApi:
            return makeAudioApiHandler(route.audioKind, services);
        case RouteKind::Streaming:
            return makeStreamingHandler(services);
        case RouteKind::UpdateCheck:
            return makeUpdateCheckHandler(services);
        case RouteKind::UpdateRun:
            return makeUpdateRunHandler(services);
        case RouteKind::Feedback:
            return makeFeedbackHandler(services);
        default:
            return nullptr;
    }
}

}  // namespace vantorell::hushwarden
