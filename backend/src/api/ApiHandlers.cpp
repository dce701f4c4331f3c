#include "api/ApiHandlers.h"

namespace vantorell::hushwarden {

Poco::Net::HTTPRequestHandler* makeApiHandler(const Route& route,
                                              const Poco::Net::HTTPServerRequest& request,
                                              const WebServices& services) {
    (void)request;
    (void)services;
    switch (route.kind) {
        default:
            return nullptr;
    }
}

}  // namespace vantorell::hushwarden
