// The portable HTTP(S) client of the update check and the download, on Poco's client
// sessions: https peers are verified with the shared TLS client context (chain and host name,
// api/TlsClientContext.h). Redirects are not followed (a 3xx status is a failure).
//
// Stateless between calls; one object may serve concurrent requests.
#pragma once

#include <string>

#include "platform/UpdateSystem.h"

namespace vantorell::hushwarden {

class HttpsTransport : public UpdateTransport {
  public:
    // `extraCaFile`: PEM file of additional trusted authorities (empty: the system's alone).
    explicit HttpsTransport(std::string extraCaFile) : extraCaFile_(std::move(extraCaFile)) {}

    std::string get(const std::string& url, int timeoutMs, std::size_t chunkBytes,
                    const HttpBodySink& sink) override;

  private:
    std::string extraCaFile_;
};

}  // namespace vantorell::hushwarden
