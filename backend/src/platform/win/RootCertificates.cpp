#include "platform/RootCertificates.h"

// windows.h before the crypto API's header, which uses its types.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

namespace vantorell::hushwarden {

std::vector<std::string> systemRootCertificates() {
    std::vector<std::string> der;
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return der;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
        der.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded),
                         static_cast<std::size_t>(cert->cbCertEncoded));
    }
    ::CertCloseStore(store, 0);
    return der;
}

}  // namespace vantorell::hushwarden
