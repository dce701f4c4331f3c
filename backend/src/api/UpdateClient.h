// The update check and the verified installer launch, independent of the platform.
//
// checkForUpdate fetches the manifest afresh on every call (nothing is cached) and reports
// failures in UpdateInfo::error, never as an exception. downloadAndRun downloads the installer
// into a new file of the launcher's private folder, hashes the very bytes that will be started
// (the file is sealed before hashing, platform/UpdateSystem.h), and starts it only when the
// SHA-256 equals the manifest's; it returns the failure as text, empty on success.
//
// Holds no mutable state: any number of request threads may use one object at once.
#pragma once

#include <memory>
#include <string>

#include "api/UpdateManifest.h"
#include "platform/UpdateSystem.h"

namespace vantorell::hushwarden {

class UpdateClient {
  public:
    // `host`: the update server's host name (optionally ":port"); empty = not configured.
    // REQUIRES: transport and launcher are not null.
    UpdateClient(std::string host, std::shared_ptr<UpdateTransport> transport,
                 std::shared_ptr<InstallerLauncher> launcher);

    UpdateInfo checkForUpdate() const;

    // Downloads, verifies and starts; the texts are those of the update run's 500 reply
    // ("download failed: ...", "SHA-256 mismatch: expected ... got ...", the launcher's).
    std::string downloadAndRun(const std::string& url, const std::string& sha256) const;

    // The fetch alone: the manifest text within the size limit, or `error`.
    std::string fetchManifest(std::string& error) const;

  private:
    std::string host_;
    std::shared_ptr<UpdateTransport> transport_;
    std::shared_ptr<InstallerLauncher> launcher_;
};

// Lower-case hexadecimal SHA-256 of everything the sealed file reads, in 64 KiB pieces; empty
// when it cannot be read.
std::string sha256OfFile(InstallerFile& file);

}  // namespace vantorell::hushwarden
