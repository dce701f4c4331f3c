// The UI password and the browser sessions that guard the API, admin page and live channel.
//
// Requests from the machine itself are always authorised: a loopback peer whose Host header
// names this service (web/HostCheck.h; a page of a foreign site that rebinds its name to
// 127.0.0.1 does not count). Requests from any other machine, and such rebound ones, need a UI
// password to be set and a valid session cookie; while no password is set they are refused
// outright. The password is kept only as a PBKDF2-HMAC-SHA256 record in the password file; sessions
// live in memory and are dropped on every password change.
//
// Thread safety: every member may be called from any request thread. One mutex guards the
// path, the stored record and the session set (the host names are set before serving and only
// read afterwards); checkPassword holds it only to copy the record,
// setPassword holds it through the derivation and the file write.
// Owned by the host for the whole run; handlers hold plain references.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Poco/Net/HTTPCookie.h"
#include "web/LoginThrottle.h"

namespace Poco::Net {
class HTTPServerRequest;
class IPAddress;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

class UiAuth {
  public:
    static constexpr const char* kCookieName = "hushwarden_session";
    static constexpr int kCookieMaxAgeS = 604800;  // 7 days
    static constexpr unsigned kIterations = 200000;
    // The shortest password the password endpoint takes, in characters (Unicode code points
    // of its UTF-8 text). A password of a few letters falls to guessing from the network.
    static constexpr std::size_t kMinPasswordChars = 8;

    // `loginPolicy`: how failed logins from the network are slowed down.
    explicit UiAuth(LoginThrottle::Policy loginPolicy = {}) : throttle_(loginPolicy) {}
    UiAuth(const UiAuth&) = delete;
    UiAuth& operator=(const UiAuth&) = delete;

    // Remembers the password file and loads its record; a malformed or unreadable file leaves
    // no password set (remote access refused). Logs which of the two states is active.
    void initialise(const std::string& passwordFile);

    // Further names and addresses this machine answers to (the configured bind address, a
    // public name), accepted in the Host header of a local request beside the loopback names.
    // REQUIRES: called before the server starts serving requests.
    void setHostNames(std::vector<std::string> names);

    bool hasPassword() const;
    // True when `password` derives to the stored record; false when none is set.
    bool checkPassword(const std::string& password) const;
    // Sets the password (empty text clears it), drops every session and writes the file
    // through a temporary file that only the service's account can read (0600 on POSIX),
    // flushed to disk and moved over the old one. Returns true when the file is up to date.
    // When it cannot be written, nothing changes: the old password, file and sessions stay.
    bool setPassword(const std::string& password);
    // True when `password` (UTF-8) has at least kMinPasswordChars characters.
    static bool longEnough(const std::string& password);

    // Told that login sessions ended: with the one token that ended (a logout, a disconnect),
    // or with an empty text when every session ended (the password was set or cleared). Called
    // on the thread that ended them, with no lock of UiAuth held.
    using SessionsEnded = std::function<void(const std::string& token)>;
    // Whoever holds what a session opened (the live channel) closes it here. Empty: nobody.
    void setSessionsEndedListener(SessionsEnded listener);

    // Registers and returns a fresh 64-hex-digit token, or an empty text when the random
    // source fails.
    std::string newSession();
    // Ends the session `token` and tells the listener; an empty token does nothing.
    void revokeSession(const std::string& token);

    bool hasValidSession(const Poco::Net::HTTPServerRequest& request) const;
    // The one test of "this request comes from this machine": a loopback peer (forwarding
    // headers are not consulted) that names this service in its Host header. Everything that
    // exempts a caller from login asks this.
    bool isLocal(const Poco::Net::HTTPServerRequest& request) const;
    bool isAuthorized(const Poco::Net::HTTPServerRequest& request) const;
    bool needsPassword(const Poco::Net::HTTPServerRequest& request) const;

    // Login attempts from the network, per peer (see web/LoginThrottle.h).
    LoginThrottle& loginThrottle() { return throttle_; }

    // Value of the session cookie, or empty when absent or unreadable.
    static std::string sessionToken(const Poco::Net::HTTPServerRequest& request);
    // 127.0.0.0/8, ::1, or an IPv4-mapped IPv6 address of 127.0.0.0/8.
    static bool isLoopbackAddress(const Poco::Net::IPAddress& address);
    // 32 lowercase hex digits from a random (version 4) UUID; empty on failure.
    static std::string randomToken();
    static Poco::Net::HTTPCookie makeSessionCookie(const std::string& token);
    static Poco::Net::HTTPCookie makeClearingCookie();

    // "pbkdf2$<iterations>$<salt>$<hex>" for the given inputs (salt used as text, not decoded).
    static std::string deriveHex(const std::string& password, const std::string& salt,
                                 unsigned iterations);
    // Parses a stored record; false when it is not a valid record.
    static bool parseRecord(const std::string& record, int& iterations, std::string& salt,
                            std::string& hash);

  private:
    // True when the TCP peer is a loopback address; on its own no reason to trust a request.
    static bool isLoopbackPeer(const Poco::Net::HTTPServerRequest& request);
    bool setPasswordLocked(const std::string& password);  // REQUIRES: mutex_ held
    bool persistLocked();                                 // REQUIRES: mutex_ held

    mutable std::mutex mutex_;
    std::string path_;
    std::string stored_;
    std::set<std::string> sessions_;
    std::vector<std::string> hostNames_;
    SessionsEnded sessionsEnded_;
    LoginThrottle throttle_;
};

}  // namespace vantorell::hushwarden
