/*
 * Keeps one salted password record and a set of login tokens in memory, and decides from them
 * whether a request may pass. The record is loaded from disk once, then changes only through a
 * password change that must reach the disk first; a successful change also empties the token set.
 * A login calls for a password check followed by a new token, which travels back in a cookie and
 * is looked up on later requests. Requests from the machine itself skip that path. The *Locked
 * methods expect the mutex to be held, while the public ones take it themselves, so none of those
 * may be called with it held.
 */
#include "web/UiAuth.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Poco/DigestEngine.h"
#include "Poco/Exception.h"
#include "Poco/File.h"
#include "Poco/HMACEngine.h"
#include "Poco/Logger.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/IPAddress.h"
#include "Poco/Net/NameValueCollection.h"
#include "Poco/PBKDF2Engine.h"
#include "Poco/SHA2Engine.h"
#include "Poco/UUIDGenerator.h"
#include "platform/DurableFile.h"
#include "platform/PrivateFile.h"
#include "web/HostCheck.h"

namespace vantorell::hushwarden {

namespace {

// HMACEngine needs the block and digest sizes as constants of the hash engine.
class Sha256Engine : public Poco::SHA2Engine {
  public:
    enum { BLOCK_SIZE = 64, DIGEST_SIZE = 32 };
    // HMACEngine creates its hash engine without arguments, so the SHA-256 variant has to be fixed
    // in a default constructor.
    Sha256Engine() : Poco::SHA2Engine(Poco::SHA2Engine::SHA_256) {}
};

using Pbkdf2Sha256 = Poco::PBKDF2Engine<Poco::HMACEngine<Sha256Engine>>;

// Shared by the writer and the parser of records: with another prefix here, password files already
// on disk would be rejected as malformed.
constexpr const char* kScheme = "pbkdf2$";

Poco::Logger& authLog() {
    return Poco::Logger::get("UiAuth");
}

// Lets a file holding only blanks or line ends count as empty instead of malformed, and drops a
// final newline from a valid record.
std::string trimTrailing(std::string text) {
    while (!text.empty()) {
        const char c = text.back();
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') break;
        text.pop_back();
    }
    return text;
}

// Runs on paths that have already logged their failure and return false, so a second error here
// must not change the outcome.
void removeQuietly(const std::string& path) {
    try {
        Poco::File(path).remove();
    } catch (...) {
        // A leftover temporary file is overwritten by the next write.
    }
}

}  // namespace

// Splits at the first two '$' after the prefix. For "pbkdf2$200000$ab12$ff00" the rest is
// "200000$ab12$ff00", d1 is 6 and d2 is 11, giving 200000, "ab12" and "ff00". The salt and hash
// arguments may already be overwritten when it returns false, so callers use them only after true.
bool UiAuth::parseRecord(const std::string& record, int& iterations, std::string& salt,
                         std::string& hash) {
    const std::string scheme(kScheme);
    // compare() clamps the length, so a record shorter than the prefix is simply unequal and does
    // not throw.
    if (record.compare(0, scheme.size(), scheme) != 0) return false;
    const std::string rest = record.substr(scheme.size());
    const auto d1 = rest.find('$');
    if (d1 == std::string::npos) return false;
    const auto d2 = rest.find('$', d1 + 1);
    if (d2 == std::string::npos) return false;
    const std::string iter = rest.substr(0, d1);
    salt = rest.substr(d1 + 1, d2 - d1 - 1);
    hash = rest.substr(d2 + 1);
    const auto lf = hash.find('\n');
    // Only the first line counts; text after it in the file is not part of the hash.
    if (lf != std::string::npos) hash.erase(lf);
    if (iter.empty() || salt.empty() || hash.empty()) return false;
    // A leading integer with optional blanks and sign; trailing characters are ignored.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(iter.c_str(), &end, 10);
    // ERANGE catches what does not fit a long, and the INT_MAX test what fits a 64-bit long but
    // not the int result. Zero and negative counts are refused before checkPassword casts the
    // value to unsigned.
    if (end == iter.c_str() || errno == ERANGE || value < 1 || value > INT_MAX) return false;
    iterations = static_cast<int>(value);
    return true;
}

// Yields the derived key alone, as 64 lowercase hex digits for 32 bytes; setPasswordLocked puts
// the prefix, count and salt in front. The same three inputs must give the same text, as
// checkPassword relies on repeating the derivation.
std::string UiAuth::deriveHex(const std::string& password, const std::string& salt,
                              unsigned iterations) {
    Pbkdf2Sha256 engine(salt, iterations, 32);
    engine.update(password);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

void UiAuth::initialise(const std::string& passwordFile) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = passwordFile;
    // Cleared before reading, so each failure below ends with no password set. A missing or empty
    // file gets there without a warning.
    stored_.clear();
    try {
        std::ifstream in(passwordFile, std::ios::binary);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            const std::string record = trimTrailing(text.str());
            int iterations = 0;
            std::string salt, hash;
            if (parseRecord(record, iterations, salt, hash)) {
                stored_ = record;
            } else if (!record.empty()) {
                poco_warning(authLog(),
                             "ui_password.dat is malformed -- ignoring it, login stays disabled");
            }
        }
    } catch (const std::exception& e) {
        poco_warning(authLog(), std::string("reading password file failed: ") + e.what());
    }
    if (!stored_.empty()) {
        poco_information(authLog(),
                         "UI password is set -- remote access requires login (loopback stays "
                         "exempt)");
    } else {
        poco_information(authLog(),
                         "No UI password set -- network access is REFUSED (loopback only). Set "
                         "one from the machine itself to enable LAN/WAN access.");
    }
}

bool UiAuth::hasPassword() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !stored_.empty();
}

bool UiAuth::checkPassword(const std::string& password) const {
    std::string record;
    {
        // The lock ends with this block because the derivation below is slow on purpose and would
        // otherwise hold up every request that looks up a session.
        std::lock_guard<std::mutex> lock(mutex_);
        record = stored_;
    }
    if (record.empty()) return false;
    int iterations = 0;
    std::string salt, hash;
    if (!parseRecord(record, iterations, salt, hash)) return false;
    try {
        // Uses the iteration count from the record, not kIterations, so records written with
        // another count still verify.
        const std::string candidate = deriveHex(password, salt, static_cast<unsigned>(iterations));
        if (candidate.size() != hash.size()) return false;
        unsigned char diff = 0;
        for (std::size_t i = 0; i < hash.size(); ++i) {
            // Collects the differences of all positions instead of stopping at the first, so the
            // time taken does not tell how many leading digits matched. The comparison is by
            // character: uppercase hex in a record would not match.
            diff |= static_cast<unsigned char>(candidate[i] ^ hash[i]);
        }
        return diff == 0;
    } catch (const Poco::Exception& e) {
        poco_warning(authLog(), "password check failed: " + e.displayText());
        return false;
    }
}

bool UiAuth::longEnough(const std::string& password) {
    std::size_t chars = 0;
    for (const char c : password) {
        // Every byte but a UTF-8 continuation byte (10xxxxxx) starts a character.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    }
    return chars >= kMinPasswordChars;
}

bool UiAuth::setPassword(const std::string& password) {
    SessionsEnded listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!setPasswordLocked(password)) return false;
        // Copied under the lock and called after it is released: the mutex is not recursive, so a
        // listener that asks this object about a session would deadlock otherwise.
        listener = sessionsEnded_;
    }
    // Every session ended: what they opened closes now, not at its next request.
    if (listener) listener(std::string());
    return true;
}

bool UiAuth::setPasswordLocked(const std::string& password) {
    std::string record;
    if (!password.empty()) {
        // A fresh salt for each change makes the same password give a different record. The record
        // is complete before stored_ is touched, so a failure up to here leaves the old one in
        // force.
        const std::string salt = randomToken();
        if (salt.empty()) return false;
        record = std::string(kScheme) + std::to_string(kIterations) + "$" + salt + "$" +
                 deriveHex(password, salt, kIterations);
    }
    // A change that cannot be written (a full disk, a folder gone) is not made at all: the
    // caller is told it failed, so the old password and its sessions stay in force rather than
    // a new password that would silently turn back into the old one at the next start.
    std::string previous = std::move(stored_);
    stored_ = std::move(record);
    if (!persistLocked()) {
        stored_ = std::move(previous);
        return false;
    }
    // Must follow the successful write; cleared earlier, a failed change would log everybody out
    // while the old password stayed valid.
    sessions_.clear();
    if (!stored_.empty()) {
        poco_information(authLog(), "UI password set -- remote access now requires login");
    } else {
        poco_information(authLog(), "UI password cleared -- login disabled");
    }
    return true;
}

// Brings the file in line with stored_: a record is written, an empty one removes the file. Before
// initialise has given a path it returns false, which makes every password change fail.
bool UiAuth::persistLocked() {
    if (path_.empty()) return false;
    if (!stored_.empty()) {
        const std::string tmp = path_ + ".tmp";
        try {
            // Owner-only from its creation: the record lets anyone who reads it try passwords
            // offline.
            switch (writePrivateFile(tmp, stored_)) {
                case PrivateFileResult::Written:
                    break;
                case PrivateFileResult::CannotOpen:
                    poco_error(authLog(), "cannot open " + tmp);
                    return false;
                case PrivateFileResult::WriteFailed:
                    poco_error(authLog(), "write failed: " + tmp);
                    removeQuietly(tmp);  // a disk that filled up keeps no fragment of the record
                    return false;
            }
            // Returns an empty text on success, otherwise the reason.
            const std::string failure = replaceFileDurably(tmp, path_);
            if (!failure.empty()) {
                poco_error(authLog(), "persisting password failed: " + failure);
                removeQuietly(tmp);
                return false;
            }
            return true;
        } catch (const Poco::Exception& e) {
            poco_error(authLog(), "persisting password failed: " + e.displayText());
        } catch (const std::exception& e) {
            poco_error(authLog(), std::string("persisting password failed: ") + e.what());
        }
        return false;
    }
    try {
        Poco::File file(path_);
        // A file that is already absent counts as success, so clearing a password that was never
        // set works.
        if (file.exists()) {
            file.remove();
            syncFolderOf(path_);  // the removal survives a power loss like a rewrite does
        }
        return true;
    } catch (const Poco::Exception& e) {
        poco_warning(authLog(), "could not remove password file: " + e.displayText());
        return false;
    }
}

std::string UiAuth::randomToken() {
    try {
        std::string text = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        std::string out;
        out.reserve(32);
        for (char c : text) {
            // The 36 characters of a UUID text less its 4 hyphens leave 32 hex digits.
            if (c != '-') out.push_back(c);
        }
        return out;
    } catch (const Poco::Exception& e) {
        poco_error(authLog(), "random generation failed: " + e.displayText());
        return {};
    }
}

std::string UiAuth::newSession() {
    std::string token = randomToken();
    const std::string second = randomToken();
    // Either half failing gives no token at all, so a session never rests on a shorter one. Both
    // are made before the lock is taken.
    if (token.empty() || second.empty()) return {};
    token += second;
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.insert(token);
    return token;
}

void UiAuth::setSessionsEndedListener(SessionsEnded listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionsEnded_ = std::move(listener);
}

void UiAuth::revokeSession(const std::string& token) {
    if (token.empty()) return;
    SessionsEnded listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unknown token erases nothing, yet the listener is still told.
        sessions_.erase(token);
        listener = sessionsEnded_;
    }
    if (listener) listener(token);
}

std::string UiAuth::sessionToken(const Poco::Net::HTTPServerRequest& request) {
    try {
        Poco::Net::NameValueCollection cookies;
        request.getCookies(cookies);
        return cookies.get(kCookieName, "");
    } catch (const Poco::Exception&) {
        // Unreadable cookies count as none, so hasValidSession answers false instead of throwing.
        return {};
    }
}

bool UiAuth::hasValidSession(const Poco::Net::HTTPServerRequest& request) const {
    const std::string token = sessionToken(request);
    if (token.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.count(token) != 0;
}

bool UiAuth::isLoopbackAddress(const Poco::Net::IPAddress& address) {
    if (address.isLoopback()) return true;
    if (address.family() == Poco::Net::IPAddress::IPv6 && address.isIPv4Mapped()) {
        const std::string text = address.toString();
        const auto colon = text.rfind(':');
        Poco::Net::IPAddress inner;
        if (colon != std::string::npos &&
            Poco::Net::IPAddress::tryParse(text.substr(colon + 1), inner)) {
            return inner.isLoopback();
        }
    }
    return false;
}

bool UiAuth::isLoopbackPeer(const Poco::Net::HTTPServerRequest& request) {
    try {
        return isLoopbackAddress(request.clientAddress().host());
    } catch (const Poco::Exception& e) {
        poco_warning(authLog(), "clientAddress() failed: " + e.displayText());
        // A peer whose address cannot be read is treated as remote, so it has to log in.
        return false;
    }
}

void UiAuth::setHostNames(std::vector<std::string> names) {
    hostNames_ = std::move(names);
}

bool UiAuth::isLocal(const Poco::Net::HTTPServerRequest& request) const {
    return isLoopbackPeer(request) && hostNamesThisService(request, hostNames_);
}

bool UiAuth::isAuthorized(const Poco::Net::HTTPServerRequest& request) const {
    // A local request passes without touching the mutex; otherwise both calls lock it in turn.
    return isLocal(request) || (hasPassword() && hasValidSession(request));
}

bool UiAuth::needsPassword(const Poco::Net::HTTPServerRequest& request) const {
    // True only for a remote caller with no password to log in with. Once one is set this is false
    // even without a session, which tells "log in" apart from "set a password first".
    return !isLocal(request) && !hasPassword();
}

Poco::Net::HTTPCookie UiAuth::makeSessionCookie(const std::string& token) {
    Poco::Net::HTTPCookie cookie(kCookieName, token);
    cookie.setPath("/");
    // Page scripts cannot read the token, and with Lax below browsers leave it off cross-site POST
    // requests.
    cookie.setHttpOnly(true);
    cookie.setSameSite(Poco::Net::HTTPCookie::SAME_SITE_LAX);
    cookie.setMaxAge(kCookieMaxAgeS);
    return cookie;
}

Poco::Net::HTTPCookie UiAuth::makeClearingCookie() {
    Poco::Net::HTTPCookie cookie(kCookieName, "");
    // Name and path must equal those of makeSessionCookie, or the browser keeps the old cookie;
    // the age of 0 deletes it. The token itself stays valid until revokeSession.
    cookie.setPath("/");
    cookie.setMaxAge(0);
    return cookie;
}

}  // namespace vantorell::hushwarden
