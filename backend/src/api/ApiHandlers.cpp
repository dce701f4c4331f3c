#include "api/ApiHandlers.h"

#include "api/AudioApiHandler.h"
#include "api/StreamingHandler.h"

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
        default:
            return nullptr;
    }
}

}  // namespace vantorell::hushwarden
