#include "api/TlsClientContext.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "Poco/Logger.h"
#include "Poco/Net/NetSSL.h"
#include "platform/RootCertificates.h"

namespace vantorell::hushwarden {

namespace {

std::mutex& contextsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, Poco::Net::Context::Ptr>& contexts() {
    static std::map<std::string, Poco::Net::Context::Ptr> byCaFile;
    return byCaFile;
}

// Adds every system root certificate to the context's trust store; the count that went in.
int importSystemRoots(SSL_CTX* context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int added = 0;
    for (const std::string& der : systemRootCertificates()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
        if (cert == nullptr) continue;
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    return added;
}

Poco::Net::Context::Ptr makeContext(const std::string& extraCaFile) {
    static std::once_flag sslInit;
    std::call_once(sslInit, [] { Poco::Net::initializeSSL(); });

    Poco::Net::Context::Params params;
    params.caLocation = extraCaFile;
    // Strict: the peer must present a certificate that chains to a trusted root, and its host
    // name is checked for every peer, loopback ones included (the library skips that check
    // for loopback peers in relaxed mode).
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = 9;
    params.loadDefaultCAs = true;
    params.cipherList = kTlsClientCiphers;
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    // Host names are checked against the peer's certificate on every connection.
    context->enableExtendedCertificateVerification(true);
    const int imported = importSystemRoots(context->sslContext());
    Poco::Logger::get("TlsClient")
        .information("TLS client context ready, %d Windows root certificates imported", imported);
    return context;
}

}  // namespace

Poco::Net::Context::Ptr tlsClientContext(const std::string& extraCaFile) {
    std::lock_guard<std::mutex> lock(contextsMutex());
    Poco::Net::Context::Ptr& slot = contexts()[extraCaFile];
    if (slot.isNull()) slot = makeContext(extraCaFile);
    return slot;
}

void releaseTlsClientContexts() {
    std::lock_guard<std::mutex> lock(contextsMutex());
    contexts().clear();
}

}  // namespace vantorell::hushwarden
