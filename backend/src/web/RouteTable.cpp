/*
 * Maps a path and method to a Route and tells which paths need access or renew a session.
 * resolveRoute tries the plain rows, then the audio rows, then the client paths and "/"; whatever
 * is left keeps the default NotFound. The path predicates do not consult the tables, so a new
 * route outside "/api/" is open until isProtectedPath names it.
 */
#include "web/RouteTable.h"

#include <array>
#include <string_view>

namespace vantorell::hushwarden {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test guards the subtraction, which would wrap around for a text shorter than the
    // suffix and make substr throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Has no method column: resolveRoute accepts any method for these paths and passes `kind` on as
// `audioKind`.
struct AudioRow {
    std::string_view path;
    int kind;
};

constexpr std::array<AudioRow, 10> kAudioRows{{
    {"/api/devices", kAudioDevices},
    {"/api/models", kAudioModels},
    {"/api/device", kAudioSetDevice},
    {"/api/model", kAudioSetModel},
    {"/api/instances", kAudioInstances},
    {"/api/buffer", kAudioBuffer},
    {"/api/asrc", kAudioAsrc},
    {"/api/loudness/reset", kAudioLoudnessReset},
    {"/api/audio/api", kAudioHostApi},
    {"/api/api", kAudioHostApi},
}};

struct PlainRow {
    std::string_view path;
    std::string_view method;  // empty: any method
    RouteKind kind;
};

// The array size must equal the number of rows. A larger one would add rows with an empty path and
// method, and those would match an empty request path.
constexpr std::array<PlainRow, 15> kPlainRows{{
    {"/api/me", "", RouteKind::Me},
    {"/api/login", "POST", RouteKind::Login},
    {"/api/logout", "POST", RouteKind::Logout},
    {"/api/password", "POST", RouteKind::Password},
    {"/admin", "", RouteKind::Admin},
    {"/admin/", "", RouteKind::Admin},
    {"/api/manifest", "", RouteKind::Manifest},
    {"/api/config", "", RouteKind::ConfigApi},
    {"/api/presets", "", RouteKind::PresetExport},
    {"/api/update/check", "", RouteKind::UpdateCheck},
    {"/api/update/run", "", RouteKind::UpdateRun},
    {"/ws", "", RouteKind::LiveChannel},
    {"/api/param-audit", "", RouteKind::ParamAudit},
    {"/api/feedback", "POST", RouteKind::Feedback},
    {"/api/streaming", "", RouteKind::Streaming},
}};

}  // namespace

std::string requestPath(const std::string& uri) {
    return uri.substr(0, uri.find('?'));
}

Route resolveRoute(const std::string& path, const std::string& method) {
    Route route;
    for (const auto& row : kPlainRows) {
        // A wrong method is treated as no match: GET "/api/login" falls through the remaining
        // checks and ends as NotFound.
        if (path == row.path && (row.method.empty() || method == row.method)) {
            route.kind = row.kind;
            return route;
        }
    }
    for (const auto& row : kAudioRows) {
        if (path == row.path) {
            route.kind = RouteKind::AudioApi;
            route.audioKind = row.kind;
            return route;
        }
    }
    if (path == "/api/clients") {
        route.kind = RouteKind::Clients;
        return route;
    }
    constexpr std::string_view clientsPrefix = "/api/clients/";
    constexpr std::string_view disconnect = "/disconnect";
    // The length test stops prefix and suffix from sharing a slash. "/api/clients/disconnect" has
    // 23 characters and passes both text tests, but 13 + 11 = 24 are needed; without the test the
    // id length below would wrap around.
    if (startsWith(path, clientsPrefix) && endsWith(path, disconnect) &&
        path.size() >= clientsPrefix.size() + disconnect.size()) {
        // For "/api/clients/42/disconnect" this takes 26 - 13 - 11 = 2 characters from index 13,
        // giving "42".
        std::string id = path.substr(clientsPrefix.size(),
                                     path.size() - clientsPrefix.size() - disconnect.size());
        // An id is a single path segment, so "/api/clients/a/b/disconnect" stays NotFound.
        if (id.find('/') == std::string::npos) {
            route.kind = RouteKind::Clients;
            route.clientId = std::move(id);
            return route;
        }
    }
    if (path == "/") route.kind = RouteKind::Index;
    return route;
}

bool isProtectedPath(const std::string& path) {
    const bool api = startsWith(path, "/api/");
    const bool live = path == "/ws";
    const bool admin = path == "/admin" || path == "/admin/";
    // The exemption is exact: "/api/me/" with a trailing slash remains protected.
    const bool openApi = path == "/api/me" || path == "/api/login";
    return (api || live || admin) && !openApi;
}

// Logout is left out because renewal would refresh the cookie of the very session being ended.
bool isRenewablePath(const std::string& path) {
    return (startsWith(path, "/api/") || path == "/ws") && path != "/api/logout";
}

}  // namespace vantorell::hushwarden
