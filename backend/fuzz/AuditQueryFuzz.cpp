// The query string of GET /api/param-audit: any request URI gives filters within their rules.
// fuzz-links: hw_api

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/ParamAuditApiHandler.h"

namespace hw = vantorell::hushwarden;

// Parses the raw input bytes as a request URI and aborts, which libFuzzer reports as a crash, when
// the resulting filters break one of three rules.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string uri(reinterpret_cast<const char*>(data), size);
    const hw::AuditQuery query = hw::parseAuditQuery(uri);
    const bool limitInRange = query.limit >= 1 && query.limit <= hw::kAuditMaxLimit;
    // An unset filter passes; one that is set but empty fails.
    const bool noEmptyFilter = !(query.kind && query.kind->empty()) &&
                               !(query.user && query.user->empty()) &&
                               !(query.prefix && query.prefix->empty());
    // A '?' anywhere satisfies this rule at once; without one, as in "/api/param-audit", every
    // filter must be unset and the limit the default.
    const bool noQueryNoFilter =
        uri.find('?') != std::string::npos ||
        (!query.kind && !query.user && !query.prefix && query.limit == hw::kAuditDefaultLimit);
    if (!limitInRange || !noEmptyFilter || !noQueryNoFilter) {
        std::fprintf(stderr, "AuditQueryFuzz: filters out of their rules\n");
        std::abort();
    }
    return 0;
}
