/*
 * Turns a matched route into the handler object that serves it. One switch on `route.kind` calls
 * the endpoint's factory and passes on the parts of `services` it takes, together with the route's
 * own data, such as `audioKind` or `clientId`, where there is any. No method, role or body is
 * checked here.
 */
#include "api/ApiHandlers.h"

#include "api/AudioApiHandler.h"
#include "api/ClientsHandler.h"
#include "api/ConfigApiHandler.h"
#include "api/FeedbackHandler.h"
#include "api/FeedbackMail.h"
#include "api/ManifestHandler.h"
#include "api/ParamAuditApiHandler.h"
#include "api/PresetExportHandler.h"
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
        case RouteKind::Clients:
            return makeClientsHandler(services.registry, route.clientId, services.auth);
        case RouteKind::Manifest: {
            // The same test the feedback endpoint makes before it sends.
            const FeedbackMail mail(services.feedback, services.tlsCaFile);
            // The local `mail` is gone once this function returns, while the handler can run the
            // test later, so the lambda holds its own copy; a capture by reference would dangle.
            return makeManifestHandler(readMachineInfo, [mail] { return mail.ready(); });
        }
        case RouteKind::ConfigApi:
            return makeConfigApiHandler(services.config);
        case RouteKind::PresetExport:
            return makePresetExportHandler(services.config);
        case RouteKind::ParamAudit:
            return makeParamAuditApiHandler(services.storage);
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
