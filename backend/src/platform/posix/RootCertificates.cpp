/*
 * Supplies an empty list of root certificates on this platform.
 */
#include "platform/RootCertificates.h"

namespace vantorell::hushwarden {

std::vector<std::string> systemRootCertificates() {
    return {};
}

}  // namespace vantorell::hushwarden
