// The operating system's own trusted root certificates, for TLS clients that also trust what
// the system trusts.
//
// Free function without shared state; any thread except an audio thread.
#pragma once

#include <string>
#include <vector>

namespace vantorell::hushwarden {

// Every certificate of the system's root store, each DER-encoded.
// Windows: the "ROOT" system store (empty when it cannot be opened).
// POSIX: empty; the system's trust store is read by OpenSSL's default locations instead.
std::vector<std::string> systemRootCertificates();

}  // namespace vantorell::hushwarden
