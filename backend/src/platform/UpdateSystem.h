// The operating-system side of an update: fetching over HTTP(S) where the system has its own
// client, the private download folder, the installer file, and starting the verified installer.
//
// The update logic (api/UpdateClient.h) is platform-free and reaches the machine only through
// the three small interfaces below, so that tests can put a recording fake in their place.
//
// The installer file is the safety point: what is hashed must be what is started. An
// InstallerFile is written once, then sealed: from then on nobody can write the bytes (POSIX:
// the writer is closed and the file made read-only inside a folder only the service's user may
// write; Windows: a read handle that denies writers is held until the launch), and the launch
// starts the sealed file itself (POSIX: from the held descriptor) rather than a name someone
// could have swapped.
//
// Objects are used by one request thread at a time; the factories may be called from any
// thread. Never on an audio thread (network and file I/O).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vantorell::hushwarden {

// Receives one response: `begin` first, with the Content-Length when the reply carries one (-1
// when not), then the body in chunks. A non-empty text returned by either stops the transfer
// and becomes the result of UpdateTransport::get.
struct HttpBodySink {
    std::function<std::string(std::int64_t contentLength)> begin;
    std::function<std::string(const char* data, std::size_t size)> chunk;
};

// An HTTP(S) GET client.
class UpdateTransport {
  public:
    virtual ~UpdateTransport() = default;
    // Fetches `url` (http or https) with the user agent "Vantorell-MIDI/1.0" and `timeoutMs`
    // for each of name resolution, connect, send and receive, reading at most `chunkBytes` at
    // a time. Returns empty on success; else "invalid URL", "HTTP " + status for a status
    // outside 200-299, the text the sink returned, or the client's own failure text.
    virtual std::string get(const std::string& url, int timeoutMs, std::size_t chunkBytes,
                            const HttpBodySink& sink) = 0;
};

// One downloaded installer, from creation to launch. Deleted together with its object unless
// it was sealed (a sealed file stays until the next run's clean-up).
class InstallerFile {
  public:
    virtual ~InstallerFile() = default;
    InstallerFile() = default;
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // Full path, for messages.
    virtual const std::string& path() const = 0;
    // Appends bytes; empty on success, else the reason.
    // REQUIRES: not sealed.
    virtual std::string write(const char* data, std::size_t size) = 0;
    // Ends writing for good. Empty on success, else the reason.
    virtual std::string seal() = 0;
    // Reads the sealed file from its start, `size` bytes at most per call; the count read, 0 at
    // the end, -1 on failure.
    // REQUIRES: sealed.
    virtual long long read(char* data, std::size_t size) = 0;
};

// The download folder and the launch.
class InstallerLauncher {
  public:
    virtual ~InstallerLauncher() = default;
    // Makes sure the download folder exists and is private (refused when another user owns
    // it or when it is a link or reparse point), deletes earlier installers in it, and creates
    // a new, empty installer file there. Null with `error` set on failure:
    // "cannot create " + path + " (" + platform error code + ")", or the folder's refusal.
    virtual std::unique_ptr<InstallerFile> create(std::string& error) = 0;
    // Starts the sealed file as the installer, detached from the service, and returns at once.
    // Empty on success, else the reason.
    // REQUIRES: `file` came from this launcher's create and is sealed.
    virtual std::string launch(InstallerFile& file) = 0;
};

// The system's own HTTP client when it has one (Windows: WinHTTP, which verifies servers
// against the system's certificate store); null otherwise, and the caller uses its portable
// client.
std::shared_ptr<UpdateTransport> makeSystemUpdateTransport();

// The system's launcher.
// POSIX: installers land in `downloadDir` (created with mode 0700; must be a real folder owned
// by the service's user) and start as a detached process in a session of their own, with
// standard streams on /dev/null, working folder "/" and only PATH and LANG in the environment.
// Windows: `downloadDir` is ignored; the folder is "Quillbrand\Vantorell\Hushwarden" under
// the program-data folder (refused unless SYSTEM or the administrators own it and it is no
// reparse point; its access rules are set to: SYSTEM and administrators full, users read and
// execute), and the installer starts as the user of the first active session (else the
// console's) on "winsta0\default", with that user's environment.
std::shared_ptr<InstallerLauncher> makeSystemInstallerLauncher(const std::string& downloadDir);

}  // namespace vantorell::hushwarden
