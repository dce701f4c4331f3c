// The TLS client context shared by the update client and the feedback mail.
//
// Made once per process and trust setting, on first use, and shared afterwards: peer
// certificates are verified (chain to a trusted root, depth 9, and the host name, also for loopback
// peers), against OpenSSL's default locations, the operating system's root store and, when a
// deployment names one, an extra file of trusted authorities. Anonymous, null, weak and export
// cipher suites are excluded.
//
// Thread-safe: concurrent first calls create one context. Never on an audio thread.
#pragma once

#include <string>

#include "Poco/Net/Context.h"

namespace vantorell::hushwarden {

// The client cipher list.
inline constexpr const char* kTlsClientCiphers = "ALL:!ADH:!aNULL:!eNULL:!LOW:!EXP:!MD5:@STRENGTH";

// The shared context that also trusts the PEM file `extraCaFile` (empty: none). Logs
// "TLS client context ready, " + n + " Windows root certificates imported" on "TlsClient" when
// it creates one. Throws a Poco exception when the context cannot be made (e.g. an unreadable
// `extraCaFile`).
Poco::Net::Context::Ptr tlsClientContext(const std::string& extraCaFile);

// Drops the shared contexts (at service stop); users holding one keep it alive until done.
void releaseTlsClientContexts();

}  // namespace vantorell::hushwarden
