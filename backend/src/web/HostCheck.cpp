/*
 * Decides whether a Host header names this service by splitting it into name and port and
 * comparing both with what the connection really used. The request overload collects the header
 * and the local address and passes them to the text overload, which does the matching. The port is
 * tested first, then the loopback names, the local address and the configured names.
 */
#include "web/HostCheck.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>

#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/String.h"

namespace vantorell::hushwarden {

namespace {

// The length test must come first, since std::equal reads as many characters from `b` as `a` has.
// The casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Splits "name[:port]" or "[v6][:port]" into the name (brackets removed) and the port (80 when
// none is written). False for anything else.
bool splitHost(std::string_view value, std::string_view& name, unsigned& port) {
    std::string_view rest;
    if (!value.empty() && value.front() == '[') {
        const auto close = value.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:8080" the bracket closes at index 4, so the name is "::1" and the rest
        // ":8080".
        name = value.substr(1, close - 1);
        rest = value.substr(close + 1);
    } else {
        // Without brackets the first colon ends the name, so a bare "::1" yields an empty name and
        // is refused below.
        const auto colon = value.find(':');
        name = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    }
    if (name.empty()) return false;
    port = 80;
    if (rest.empty()) return true;
    // A colon and one to five digits: ":" alone and ":123456" both fail here.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    const char* begin = rest.data() + 1;
    const char* end = rest.data() + rest.size();
    const auto [at, error] = std::from_chars(begin, end, port);
    // from_chars stops at the first character that is no digit, so ":80a" is caught by `at ==
    // end`; ":99999" parses and is caught by the range test.
    return error == std::errc() && at == end && port <= 65535;
}

}  // namespace

bool hostNamesThisService(const std::string& hostHeader, const std::string& serverAddress,
                          unsigned serverPort, const std::vector<std::string>& extraNames) {
    std::string_view name;
    unsigned port = 0;
    // A missing port counts as 80, so plain "localhost" is refused when the service listens on
    // 8080.
    if (!splitHost(hostHeader, name, port) || port != serverPort) return false;
    constexpr std::array<std::string_view, 3> kLoopbackNames{"localhost", "127.0.0.1", "::1"};
    for (std::string_view known : kLoopbackNames) {
        if (sameName(name, known)) return true;
    }
    if (!serverAddress.empty() && sameName(name, serverAddress)) return true;
    return std::any_of(extraNames.begin(), extraNames.end(),
                       [&](const std::string& extra) { return sameName(name, extra); });
}

bool hostNamesThisService(const Poco::Net::HTTPServerRequest& request,
                          const std::vector<std::string>& extraNames) {
    if (!request.has("Host")) return false;
    const Poco::Net::SocketAddress local = request.serverAddress();
    // The trimmed text is a temporary that lives until the call returns, long enough for the views
    // splitHost makes into it.
    return hostNamesThisService(Poco::trim(request.get("Host")), local.host().toString(),
                                local.port(), extraNames);
}

}  // namespace vantorell::hushwarden
