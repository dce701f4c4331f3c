// Certificates made at test time with OpenSSL, for TLS servers on 127.0.0.1: a test CA that
// a test trusts through its own CA-file setting (never the system store), a server certificate
// it signed for 127.0.0.1, one it signed for another address, and one from a CA nobody trusts.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vantorell::hushwarden::test {

struct TestCertificates {
    std::string caFile;      // PEM of the trusted test CA
    std::string serverCert;  // for 127.0.0.1, signed by the test CA
    std::string serverKey;
    std::string otherNameCert;  // for 127.0.0.2, signed by the test CA
    std::string otherNameKey;
    std::string untrustedCert;  // for 127.0.0.1, signed by a CA that is not trusted
    std::string untrustedKey;
};

namespace detail {

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`; self-signed when issuer is null.
inline X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                             EVP_PKEY* issuerKey, bool isCa, const char* altNames, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
    if (isCa) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert, signer, NID_subject_alt_name, altNames);
        addExtension(cert, signer, NID_authority_key_identifier, "keyid");
    }
    if (X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign test certificate");
    }
    return cert;
}

inline void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("cannot write " + path);
    if (cert) PEM_write_X509(out, cert);
    if (key) PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
}

}  // namespace detail

// Writes the certificates and keys as PEM files into `dir`.
inline TestCertificates makeTestCertificates(const std::string& dir) {
    using namespace detail;
    TestCertificates files;
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    X509* ca = makeCertificate(caKey, "Hushwarden Test CA", nullptr, nullptr, true, nullptr, 1);
    EVP_PKEY* rogueKey = EVP_EC_gen("P-256");
    X509* rogue =
        makeCertificate(rogueKey, "Untrusted Test CA", nullptr, nullptr, true, nullptr, 2);

    struct Leaf {
        std::string* cert;
        std::string* key;
        const char* stem;
        const char* name;
        const char* alt;
        X509* issuer;
        EVP_PKEY* issuerKey;
    };
    const Leaf leaves[] = {
        {&files.serverCert, &files.serverKey, "server", "127.0.0.1", "DNS:127.0.0.1,IP:127.0.0.1",
         ca, caKey},
        {&files.otherNameCert, &files.otherNameKey, "other", "127.0.0.2",
         "DNS:127.0.0.2,IP:127.0.0.2", ca, caKey},
        {&files.untrustedCert, &files.untrustedKey, "untrusted", "127.0.0.1",
         "DNS:127.0.0.1,IP:127.0.0.1", rogue, rogueKey},
    };
    long serial = 10;
    for (const Leaf& leaf : leaves) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert =
            makeCertificate(key, leaf.name, leaf.issuer, leaf.issuerKey, false, leaf.alt, serial++);
        *leaf.cert = dir + "/" + leaf.stem + ".crt";
        *leaf.key = dir + "/" + leaf.stem + ".key";
        writePem(*leaf.cert, cert, nullptr);
        writePem(*leaf.key, nullptr, key);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    files.caFile = dir + "/ca.crt";
    writePem(files.caFile, ca, nullptr);
    X509_free(ca);
    X509_free(rogue);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(rogueKey);
    return files;
}

}  // namespace vantorell::hushwarden::test
