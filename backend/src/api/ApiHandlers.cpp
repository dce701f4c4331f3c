#include "api/ApiHandlers.h"

#include "api/AudioApiHandler.h"
#include "api/ClientsHandler.h"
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
        case RouteKind::Clients:
            return makeClientsHandler(services.registry, route.clientId);
        default:
            return nullptr;
    }
}

}  // namespace vantorell::hushwarden
