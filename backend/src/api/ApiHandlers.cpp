#include "api/ApiHandlers.h"

#include "api/ConfigApiHandler.h"
#include "api/ManifestHandler.h"
#include "api/ParamAuditApiHandler.h"
#include "api/PresetExportHandler.h"

namespace vantorell::hushwarden {

Poco::Net::HTTPRequestHandler* makeApiHandler(const Route& route,
                                              const Poco::Net::HTTPServerRequest& request,
                                              const WebServices& services) {
    (void)request;
    switch (route.kind) {
        case RouteKind::Manifest:
            return makeManifestHandler();
        case RouteKind::ConfigApi:
            return makeConfigApiHandler(services.config);
        case RouteKind::PresetExport:
            return makePresetExportHandler(services.config);
        case RouteKind::ParamAudit:
            return makeParamAuditApiHandler(services.storage);
        default:
            return nullptr;
    }
}

}  // namespace vantorell::hushwarden
