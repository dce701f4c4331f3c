/*
 * Turns an entry of the embedded asset table into an HTTP reply. makeEmbeddedFileHandler wraps the
 * asset in a fresh handler, and handleRequest drops the request body, unscrambles a private copy
 * of the stored bytes and sends it under headers derived from the asset's fields.
 */
#include "web/EmbeddedFileHandler.h"

#include <vector>

#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

namespace {

class EmbeddedFileHandler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit EmbeddedFileHandler(const EmbeddedAsset& asset) : asset_(asset) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        discardBody(request);

        // Unscrambling works in place, and the table is constant and read by many threads at once,
        // so it must run on a copy.
        std::vector<unsigned char> body(asset_.bytes, asset_.bytes + asset_.size);
        scrambleAssetBytes(body.data(), body.size());

        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
        response.setContentType(asset_.mimeType);
        response.setContentLength64(static_cast<Poco::Int64>(body.size()));
        if (asset_.gzip) response.set("Content-Encoding", "gzip");
        response.set("Cache-Control", asset_.immutable ? "public, max-age=31536000, immutable"
                                                       : "no-cache, must-revalidate");
        response.sendBuffer(body.data(), body.size());
    }

  private:
    // Copies the small record only: `bytes` still points into the table, which therefore has to
    // outlive the handler.
    EmbeddedAsset asset_;
};

}  // namespace

Poco::Net::HTTPRequestHandler* makeEmbeddedFileHandler(const EmbeddedAsset& asset) {
    return new EmbeddedFileHandler(asset);
}

}  // namespace vantorell::hushwarden
