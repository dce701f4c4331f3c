/*
 * Fetches one URL with a GET and hands the body to the caller's sink piece by piece, so the full
 * response is not collected here. The result is a text: empty for success, otherwise the reason,
 * whether it came from the URL, the status, the sink or an exception. The sink's begin can veto
 * the transfer before the first chunk, and it is reached only after a 2xx status.
 */
#include "api/HttpsTransport.h"

#include <istream>
#include <memory>
#include <vector>

#include "Poco/Exception.h"
#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/Net/HTTPSClientSession.h"
#include "Poco/URI.h"
#include "api/TlsClientContext.h"
#include "api/UpdateManifest.h"
#include "common/ErrorText.h"

namespace vantorell::hushwarden {

std::string HttpsTransport::get(const std::string& url, int timeoutMs, std::size_t chunkBytes,
                                const HttpBodySink& sink) {
    Poco::URI uri;
    try {
        uri = Poco::URI(url);
    } catch (const Poco::Exception&) {
        return "invalid URL";
    }
    const std::string scheme = uri.getScheme();
    if ((scheme != "https" && scheme != "http") || uri.getHost().empty()) return "invalid URL";

    try {
        std::unique_ptr<Poco::Net::HTTPClientSession> session;
        if (scheme == "https") {
            session = std::make_unique<Poco::Net::HTTPSClientSession>(
                uri.getHost(), uri.getPort(), tlsClientContext(extraCaFile_));
        } else {
            session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
        }
        // Timespan counts microseconds, so 5000 ms becomes 5,000,000. Widening before the
        // multiplication keeps values above 2,147,483 ms from overflowing an int.
        const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(timeoutMs) * 1000);
        session->setTimeout(timeout, timeout, timeout);
        session->setKeepAlive(false);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("User-Agent", kUpdateUserAgent);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        const int status = static_cast<int>(response.getStatus());
        if (status < 200 || status > 299) return "HTTP " + std::to_string(status);

        const std::int64_t length =
            response.hasContentLength() ? response.getContentLength64() : -1;
        if (std::string why = sink.begin ? sink.begin(length) : std::string(); !why.empty()) {
            return why;
        }
        std::vector<char> buffer(chunkBytes);
        std::int64_t total = 0;
        // The last read usually comes up short and sets eof and fail, yet it still holds bytes to
        // pass on, so gcount is what counts here.
        while (body) {
            body.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto got = static_cast<std::size_t>(body.gcount());
            if (got == 0) break;
            total += static_cast<std::int64_t>(got);
            if (std::string why = sink.chunk(buffer.data(), got); !why.empty()) return why;
        }
        // An ended stream does not prove a full body: with a Content-Length of 1000 and 900 bytes
        // received this reports a failure, although the sink has already had the 900.
        if (body.bad() || (length >= 0 && total != length)) {
            return "the response ended before its Content-Length";
        }
        return {};
    } catch (...) {
        return currentExceptionText();
    }
}

}  // namespace vantorell::hushwarden
