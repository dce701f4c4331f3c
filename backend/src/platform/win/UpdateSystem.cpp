/*
 * Fetches data over HTTP with WinHTTP, and stores and starts an installer in the session of the
 * logged-on user. The transport streams a response body to the caller's sink; the launcher is
 * independent of it and works on files. An installer file goes through create, write, seal and
 * launch in that order, with read available once it is sealed. Sealing swaps the write handle for
 * a read handle that keeps writers out, and launch accepts only a sealed file. Failures are
 * returned as text, with an empty text for success.
 */
#include "platform/UpdateSystem.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <userenv.h>
#include <winhttp.h>
#include <wtsapi32.h>
// clang-format on

#include <cstdlib>
#include <vector>

#include "Poco/UnicodeConverter.h"

namespace vantorell::hushwarden {

namespace {

constexpr wchar_t kUserAgent[] = L"Vantorell-MIDI/1.0";
constexpr wchar_t kInstallerPrefix[] = L"vantorell_hushwarden_update_";
// SYSTEM and the administrators may do anything, users may read and execute (the installer
// runs as the logged-on user); nothing is inherited from the program-data folder.
constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// The same value WTSGetActiveConsoleSessionId returns when no session is attached to the console,
// so its result needs no translation.
constexpr DWORD kNoSession = 0xFFFFFFFF;

std::string narrow(const std::wstring& wide) {
    std::string text;
    Poco::UnicodeConverter::toUTF8(wide, text);
    return text;
}

std::string code(DWORD error) {
    return std::to_string(error);
}

// Owns one WinHTTP handle. In get the session, connection and request are declared in this order,
// so on each return they are closed in reverse, the request first.
struct InternetHandle {
    HINTERNET h = nullptr;
    ~InternetHandle() {
        if (h != nullptr) ::WinHttpCloseHandle(h);
    }
};

// Owns one kernel handle. Both null and INVALID_HANDLE_VALUE count as empty, because Windows calls
// differ in which one they return on failure. Do not copy it: both copies would close the same
// handle.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() { reset(); }
    void reset(HANDLE next = INVALID_HANDLE_VALUE) {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
        h = next;
    }
    bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

class WinHttpTransport : public UpdateTransport {
  public:
    // Performs one blocking GET and passes the body to the sink piece by piece, so a large
    // download is never held in memory whole. The result is empty on success, otherwise the
    // reason, which may come from the sink itself. Pieces already delivered before a failure are
    // not taken back.
    std::string get(const std::string& url, int timeoutMs, std::size_t chunkBytes,
                    const HttpBodySink& sink) override {
        // Widened byte by byte, as the URL is plain ASCII.
        const std::wstring wideUrl(url.begin(), url.end());
        std::vector<wchar_t> host(513);
        std::vector<wchar_t> path(4097);
        std::vector<wchar_t> extra(4097);
        // With buffers supplied, WinHttpCrackUrl copies each part out with a terminator and
        // replaces the lengths by the real ones. A part that does not fit its buffer makes the
        // call fail, which is reported as an invalid URL.
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.lpszHostName = host.data();
        parts.dwHostNameLength = static_cast<DWORD>(host.size());
        parts.lpszUrlPath = path.data();
        parts.dwUrlPathLength = static_cast<DWORD>(path.size());
        parts.lpszExtraInfo = extra.data();
        parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
        if (!::WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) return "invalid URL";
        const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
        // The request needs the path and the query together: /a/file?x=1 is split into /a/file and
        // ?x=1, and joined again here.
        const std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                                    std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

        // One session per call, so calls share no state and each can have its own timeouts.
        InternetHandle session{::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
        if (session.h == nullptr) return "WinHttpOpen failed";
        ::WinHttpSetTimeouts(session.h, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
        InternetHandle connection{::WinHttpConnect(session.h, host.data(), parts.nPort, 0)};
        if (connection.h == nullptr) return "WinHttpConnect failed";
        InternetHandle request{
            ::WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0)};
        if (request.h == nullptr) return "WinHttpOpenRequest failed";
        if (!::WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
            return "WinHttpSendRequest failed: " + code(::GetLastError());
        }
        if (!::WinHttpReceiveResponse(request.h, nullptr)) {
            return "WinHttpReceiveResponse failed: " + code(::GetLastError());
        }
        // Stays 0 if the status cannot be read, which the range check then refuses as HTTP 0.
        DWORD status = 0;
        DWORD size = sizeof status;
        ::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                              WINHTTP_NO_HEADER_INDEX);
        // Checked before the sink is called, so the body of an error page never reaches it.
        if (status < 200 || status > 299) return "HTTP " + std::to_string(status);

        // -1 tells the sink that the size is unknown, as with a chunked response that has no
        // Content-Length.
        std::int64_t length = -1;
        ULONGLONG declared = 0;
        size = sizeof declared;
        if (::WinHttpQueryHeaders(
                request.h, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER64,
                WINHTTP_HEADER_NAME_BY_INDEX, &declared, &size, WINHTTP_NO_HEADER_INDEX)) {
            length = static_cast<std::int64_t>(declared);
        }
        // `begin` may be left unset, but `chunk` must be set. A non-empty text from either stops
        // the transfer and becomes the result of get.
        if (sink.begin) {
            if (std::string why = sink.begin(length); !why.empty()) return why;
        }
        // Sets the largest piece the sink receives. It must be above zero, since a read of 0 bytes
        // counts as the end of the body.
        std::vector<char> buffer(chunkBytes);
        for (;;) {
            DWORD got = 0;
            if (!::WinHttpReadData(request.h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                   &got)) {
                return "WinHttpReadData failed: " + code(::GetLastError());
            }
            // A successful read of 0 bytes is how WinHTTP marks the end of the response.
            if (got == 0) break;
            if (std::string why = sink.chunk(buffer.data(), got); !why.empty()) return why;
        }
        return {};
    }
};

// Same volume and same file index: the same file.
bool sameFile(HANDLE a, HANDLE b) {
    // If either query fails the answer is false, so a file that cannot be identified counts as a
    // different one.
    BY_HANDLE_FILE_INFORMATION x{};
    BY_HANDLE_FILE_INFORMATION y{};
    return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// Holds the write handle until seal and the read handle after it. An object that was never sealed
// removes its file when destroyed; a sealed file stays on disk for the installer process.
class WinInstallerFile : public InstallerFile {
  public:
    // Takes ownership of `writer`. path_ is converted from widePath_, not from the parameter,
    // which has been moved from by then; this relies on widePath_ being declared first.
    WinInstallerFile(std::wstring path, HANDLE writer)
        : widePath_(std::move(path)), path_(narrow(widePath_)) {
        writer_.reset(writer);
    }
    ~WinInstallerFile() override {
        if (!sealed_) {
            // The writer does not share delete access, so the deletion would fail while it is
            // open.
            writer_.reset();
            ::DeleteFileW(widePath_.c_str());
        }
    }

    const std::string& path() const override { return path_; }
    const std::wstring& widePath() const { return widePath_; }
    bool sealed() const { return sealed_; }

    std::string write(const char* data, std::size_t size) override {
        // seal closes the writer, so a late write is refused here.
        if (!writer_.valid()) return "cannot write " + path_ + ": sealed";
        while (size > 0) {
            DWORD wrote = 0;
            // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 MiB: 2.5 MiB
            // become 1, 1 and 0.5.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
            if (!::WriteFile(writer_.h, data, piece, &wrote, nullptr)) {
                return "cannot write " + path_ + " (" + code(::GetLastError()) + ")";
            }
            // Advances by what was really written, so a short write continues from where it
            // stopped.
            data += wrote;
            size -= wrote;
        }
        return {};
    }

    std::string seal() override {
        // Must come before the writer is closed, as the flush needs a handle with write access.
        if (!::FlushFileBuffers(writer_.h)) {
            return "cannot seal " + path_ + " (" + code(::GetLastError()) + ")";
        }
        // The writer must go before a handle that denies writers can be opened; the reader is
        // then checked to be the very file that was written. From here until the installer has
        // started, nobody can open the file for writing or delete it.
        Handle keptForCheck;
        // Holds on to the identity of the written file across the gap between closing the writer
        // and opening the reader. It asks for attributes only, which does not conflict with the
        // reader's refusal to share writing.
        keptForCheck.reset(::ReOpenFile(writer_.h, FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
        writer_.reset();
        // Sharing only reads keeps writers and deletion out for as long as this handle is open.
        // With the reparse flag a link put in the file's place is opened itself instead of being
        // followed, and so fails the comparison below.
        reader_.reset(::CreateFileW(widePath_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!reader_.valid()) {
            return "cannot reopen " + path_ + " (" + code(::GetLastError()) + ")";
        }
        if (!keptForCheck.valid() || !sameFile(keptForCheck.h, reader_.h)) {
            return path_ + " was replaced while it was written";
        }
        // Set only after the identity check, as launch relies on this flag alone.
        sealed_ = true;
        return {};
    }

    // Valid only after seal. Reads on from the handle's own position, which starts at the
    // beginning of the file; returns the byte count, 0 at the end and -1 on failure.
    long long read(char* data, std::size_t size) override {
        DWORD got = 0;
        if (!::ReadFile(reader_.h, data, static_cast<DWORD>(size), &got, nullptr)) return -1;
        return got;
    }

  private:
    std::wstring widePath_;
    std::string path_;
    Handle writer_;
    Handle reader_;
    // Decides whether the destructor deletes the file and whether launch accepts it.
    bool sealed_ = false;
};

class WinInstallerLauncher : public InstallerLauncher {
  public:
    // Prepares the folder before touching anything in it, then clears old installers and creates
    // an empty file. Returns null with the reason in `error` if the folder is refused or the file
    // cannot be created.
    std::unique_ptr<InstallerFile> create(std::string& error) override {
        const std::wstring dir = downloadFolder();
        if (std::string why = preparePrivateFolder(dir); !why.empty()) {
            error = why;
            return nullptr;
        }
        removeEarlierInstallers(dir);
        // Process 4321 at 98765 ms since system start gives
        // vantorell_hushwarden_update_4321_98765.exe.
        const std::wstring path = dir + L"\\" + kInstallerPrefix +
                                  std::to_wstring(::GetCurrentProcessId()) + L"_" +
                                  std::to_wstring(::GetTickCount64()) + L".exe";
        // CREATE_NEW fails when the name already exists, so an existing file is never taken over
        // with its own owner and access rules.
        HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (writer == INVALID_HANDLE_VALUE) {
            error = "cannot create " + narrow(path) + " (" + code(::GetLastError()) + ")";
            return nullptr;
        }
        return std::make_unique<WinInstallerFile>(path, writer);
    }

    // Starts the installer as the logged-on user, on that user's desktop, and returns without
    // waiting for it to end. WTSQueryUserToken works only for a caller running as LocalSystem, so
    // from another account this ends with the message about the missing session. The file object
    // must stay alive during the call, since its read handle guards the file.
    std::string launch(InstallerFile& base) override {
        auto* file = dynamic_cast<WinInstallerFile*>(&base);
        if (file == nullptr || !file->sealed()) return "installer file is not sealed";

        const DWORD session = activeSession();
        HANDLE userToken = nullptr;
        if (session == kNoSession || !::WTSQueryUserToken(session, &userToken)) {
            return "no interactive user session found to launch the installer in (log in on "
                   "the console or via Remote Desktop, then retry)";
        }
        Handle token;
        token.reset(userToken);
        void* environment = nullptr;
        // On failure the pointer stays null, and the installer then inherits this process's
        // environment instead of the user's own.
        if (!::CreateEnvironmentBlock(&environment, token.h, FALSE)) environment = nullptr;

        // No application name is passed, so Windows takes the program from the command line; the
        // quotes keep a path with spaces in one piece. The string must be writable, as
        // CreateProcessAsUserW may modify it.
        std::wstring commandLine = L"\"" + file->widePath() + L"\"";
        // The interactive desktop has to be named, or the installer's windows might not be visible
        // to the user.
        std::wstring desktop = L"winsta0\\default";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.lpDesktop = desktop.data();
        PROCESS_INFORMATION process{};
        const BOOL started =
            ::CreateProcessAsUserW(token.h, nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE, environment,
                                   nullptr, &startup, &process);
        // Saved at once, because destroying the environment block may overwrite the last error.
        const DWORD failure = started ? 0 : ::GetLastError();
        if (environment != nullptr) ::DestroyEnvironmentBlock(environment);
        if (!started) {
            return "CreateProcessAsUser failed (session " + std::to_string(session) +
                   "): " + code(failure);
        }
        ::CloseHandle(process.hProcess);
        ::CloseHandle(process.hThread);
        return {};
    }

  private:
    // An unset or empty variable falls back to the usual location, so the result is an absolute
    // path either way.
    static std::wstring downloadFolder() {
        const wchar_t* programData = ::_wgetenv(L"PROGRAMDATA");
        const std::wstring base = (programData != nullptr && *programData != L'\0')
                                      ? std::wstring(programData)
                                      : std::wstring(L"C:\\ProgramData");
        return base + L"\\Quillbrand\\Vantorell\\Hushwarden";
    }

    // Creates the folder (and its two parents) and makes sure it is a real folder owned by the
    // system or the administrators, with the access rules above.
    static std::string preparePrivateFolder(const std::wstring& dir) {
        // CreateDirectoryW makes one level per call, so the parents come first: for C:\P\A\B\C
        // these are C:\P\A and then C:\P\A\B. Their results are ignored because the folders may
        // exist already; the checks on `dir` below decide.
        const std::wstring parent = dir.substr(0, dir.rfind(L'\\'));
        ::CreateDirectoryW(parent.substr(0, parent.rfind(L'\\')).c_str(), nullptr);
        ::CreateDirectoryW(parent.c_str(), nullptr);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1,
                                                                    &descriptor, nullptr)) {
            return "cannot build the download folder's access rules (" + code(::GetLastError()) +
                   ")";
        }
        // These rules take effect only if the call creates the folder; one that exists keeps its
        // own until they are set again further down.
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        ::CreateDirectoryW(dir.c_str(), &attributes);

        std::string refusal;
        // Describes a link itself rather than its target, so the reparse check below can see it.
        const DWORD kind = ::GetFileAttributesW(dir.c_str());
        // Points into ownerDescriptor once filled in, so it must not be used after that is freed.
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR ownerDescriptor = nullptr;
        if (kind == INVALID_FILE_ATTRIBUTES || (kind & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            refusal = "not a folder";
        } else if ((kind & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            refusal = "a link or reparse point";
        } else if (::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                           &owner, nullptr, nullptr, nullptr,
                                           &ownerDescriptor) != ERROR_SUCCESS ||
                   !(::IsWellKnownSid(owner, WinLocalSystemSid) ||
                     ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid))) {
            refusal = "owned by another user";
        } else {
            // An existing folder gets the rules again, whatever someone set since.
            BOOL present = FALSE;
            BOOL defaulted = FALSE;
            PACL dacl = nullptr;
            ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
            // SetNamedSecurityInfoW wants a writable, terminated name, hence the copy.
            std::vector<wchar_t> name(dir.begin(), dir.end());
            name.push_back(L'\0');
            // The protected flag cuts off inheritance from the parent folder. `dacl` points into
            // `descriptor`, which is therefore freed only after this call.
            if (::SetNamedSecurityInfoW(
                    name.data(), SE_FILE_OBJECT,
                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                    nullptr, dacl, nullptr) != ERROR_SUCCESS) {
                refusal = "cannot make it private";
            }
        }
        if (ownerDescriptor != nullptr) ::LocalFree(ownerDescriptor);
        ::LocalFree(descriptor);
        return refusal.empty() ? std::string()
                               : "download folder " + narrow(dir) + " refused: " + refusal;
    }

    static void removeEarlierInstallers(const std::wstring& dir) {
        WIN32_FIND_DATAW found{};
        // Goes by the extension alone, not by the name prefix, so no other .exe may be kept in
        // this folder.
        const std::wstring pattern = dir + L"\\*.exe";
        HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            // Deletion is best effort: a file that is still held open stays until a later create.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                ::DeleteFileW((dir + L"\\" + found.cFileName).c_str());
            }
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }

    // The first active session, else the console's; kNoSession when there is none.
    static DWORD activeSession() {
        WTS_SESSION_INFOW* sessions = nullptr;
        DWORD count = 0;
        DWORD chosen = kNoSession;
        if (::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
            // Stops at the first active session, so with several users logged on the order of the
            // list decides.
            for (DWORD i = 0; i < count && chosen == kNoSession; ++i) {
                if (sessions[i].State == WTSActive) chosen = sessions[i].SessionId;
            }
            ::WTSFreeMemory(sessions);
        }
        // Also covers a failed enumeration, and may itself return kNoSession, which launch reports
        // as a missing session.
        if (chosen == kNoSession) chosen = ::WTSGetActiveConsoleSessionId();
        return chosen;
    }
};

}  // namespace

// The object keeps no state between calls, as each get opens its own session.
std::shared_ptr<UpdateTransport> makeSystemUpdateTransport() {
    return std::make_shared<WinHttpTransport>();
}

// Does no work on the folder yet; a refusal shows up in create.
std::shared_ptr<InstallerLauncher> makeSystemInstallerLauncher(const std::string& downloadDir) {
    (void)downloadDir;  // the program-data folder is used
    return std::make_shared<WinInstallerLauncher>();
}

}  // namespace vantorell::hushwarden
