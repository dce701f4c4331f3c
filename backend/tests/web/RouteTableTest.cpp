/*
 * Checks with two tables how a path and method map to a route, and which paths the access gate
 * protects or renews a session for. The first table sends each URI through requestPath, so that a
 * query does not hinder the match, and then through resolveRoute. The second asks the two path
 * predicates directly, with no method and no server involved.
 */
#include "web/RouteTable.h"

#include <gtest/gtest.h>

namespace vantorell::hushwarden {
namespace {

// One expected result: audioKind is -1 for routes other than AudioApi, and clientId is empty
// unless the path carries one.
struct RouteCase {
    const char* uri;
    const char* method;
    RouteKind kind;
    int audioKind;
    const char* clientId;
};

TEST(RouteTable, PicksTheFirstMatchingRow) {
    // The method matters for some rows only: DELETE on /api/me still gives Me, but GET on
    // /api/login gives NotFound. Case counts and percent escapes are not decoded, so /API/ME and
    // /api/%6De match nothing. A client id may be empty but may not contain a slash.
    const RouteCase cases[] = {
        {"/api/me", "GET", RouteKind::Me, -1, ""},
        {"/api/me?x=1", "DELETE", RouteKind::Me, -1, ""},
        {"/api/login", "POST", RouteKind::Login, -1, ""},
        {"/api/login", "GET", RouteKind::NotFound, -1, ""},
        {"/api/logout", "POST", RouteKind::Logout, -1, ""},
        {"/api/logout", "GET", RouteKind::NotFound, -1, ""},
        {"/api/password", "PUT", RouteKind::NotFound, -1, ""},
        {"/api/feedback", "POST", RouteKind::Feedback, -1, ""},
        {"/api/feedback", "GET", RouteKind::NotFound, -1, ""},
        {"/admin", "GET", RouteKind::Admin, -1, ""},
        {"/admin/", "GET", RouteKind::Admin, -1, ""},
        {"/admin/x", "GET", RouteKind::NotFound, -1, ""},
        {"/api/devices", "GET", RouteKind::AudioApi, kAudioDevices, ""},
        {"/api/loudness/reset", "POST", RouteKind::AudioApi, kAudioLoudnessReset, ""},
        {"/api/audio/api", "POST", RouteKind::AudioApi, kAudioHostApi, ""},
        {"/api/api", "GET", RouteKind::AudioApi, kAudioHostApi, ""},
        {"/api/clients", "GET", RouteKind::Clients, -1, ""},
        {"/api/clients/abc/disconnect", "POST", RouteKind::Clients, -1, "abc"},
        {"/api/clients//disconnect", "POST", RouteKind::Clients, -1, ""},
        {"/api/clients/a/b/disconnect", "POST", RouteKind::NotFound, -1, ""},
        {"/api/clients/abc", "GET", RouteKind::NotFound, -1, ""},
        {"/api/clients/disconnect", "POST", RouteKind::NotFound, -1, ""},
        {"/ws", "GET", RouteKind::LiveChannel, -1, ""},
        {"/api/streaming", "GET", RouteKind::Streaming, -1, ""},
        {"/api/streaming", "POST", RouteKind::Streaming, -1, ""},
        {"/", "GET", RouteKind::Index, -1, ""},
        {"/API/ME", "GET", RouteKind::NotFound, -1, ""},
        {"/api/%6De", "GET", RouteKind::NotFound, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.uri);
        const Route route = resolveRoute(requestPath(c.uri), c.method);
        EXPECT_EQ(route.kind, c.kind);
        EXPECT_EQ(route.audioKind, c.audioKind);
        EXPECT_EQ(route.clientId, c.clientId);
    }
}

TEST(RouteTable, GateProtectsApiLiveChannelAndAdminOnly) {
    // The two flags are independent. /api/me and /api/login are open yet renewable, while
    // /api/logout is protected but not renewable, as a renewal would work against the cookie it
    // clears. Unknown paths below /api/ are protected too; /api without the slash is not, and /ws
    // matches exactly.
    const struct {
        const char* path;
        bool isProtected;
        bool renewable;
    } cases[] = {
        {"/api/me", false, true},      {"/api/login", false, true},  {"/api/logout", true, false},
        {"/api/devices", true, true},  {"/api/unknown", true, true}, {"/ws", true, true},
        {"/admin", true, false},       {"/admin/", true, false},     {"/", false, false},
        {"/index.html", false, false}, {"/apix", false, false},      {"/api", false, false},
        {"/ws/", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isProtectedPath(c.path), c.isProtected);
        EXPECT_EQ(isRenewablePath(c.path), c.renewable);
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
