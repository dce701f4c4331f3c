// Which handler serves a path, and whether the access gate protects it.
//
// Paths are compared exactly, byte for byte, after the query string is cut off; no
// percent-decoding or case folding. The method is checked here only for login, logout,
// password and feedback; every other handler checks the method itself. Pure functions:
// callable from any thread.
#pragma once

#include <string>

namespace vantorell::hushwarden {

enum class RouteKind {
    Me,
    Login,
    Logout,
    Password,
    Admin,
    Manifest,
    ConfigApi,
    PresetExport,
    AudioApi,  // `audioKind` tells which endpoint
    UpdateCheck,
    UpdateRun,
    Clients,  // `clientId` is empty for the list
    LiveChannel,
    ParamAudit,
    Streaming,  // "/api/streaming": the engine on or off
    Feedback,
    Index,  // "/" serves the embedded "/index.html"
    NotFound,
};

// Endpoint numbers of the audio handler.
enum AudioApiKind : int {
    kAudioDevices = 0,
    kAudioModels = 1,
    kAudioSetDevice = 2,
    kAudioSetModel = 3,
    kAudioInstances = 4,
    kAudioBuffer = 5,
    kAudioAsrc = 6,
    kAudioLoudnessReset = 7,
    kAudioHostApi = 8,
};

struct Route {
    RouteKind kind = RouteKind::NotFound;
    int audioKind = -1;
    std::string clientId;
};

// The path part of a request URI: everything before the first "?".
std::string requestPath(const std::string& uri);

// First matching row of the route table for a path (query already removed) and method.
// Embedded UI files are not known here: a path that names none of the rows is NotFound.
Route resolveRoute(const std::string& path, const std::string& method);

// True for paths the gate protects: "/api/..." except "/api/me" and "/api/login", "/ws",
// "/admin" and "/admin/". Everything else (UI files, unknown paths) is open.
bool isProtectedPath(const std::string& path);

// True for paths whose protected requests refresh the session cookie: API paths and the
// live channel, except "/api/logout".
bool isRenewablePath(const std::string& path);

}  // namespace vantorell::hushwarden
