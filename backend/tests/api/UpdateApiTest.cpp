// The update endpoints against a real HTTPS update server on 127.0.0.1 whose certificate comes
// from a CA made at test time and trusted through the CA-file setting; installers are real
// shell scripts, downloaded into a private folder and started detached.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "Poco/DigestEngine.h"
#include "Poco/Net/HTTPClientSession.h"
#include "Poco/SHA2Engine.h"
#include "Poco/String.h"
#include "api/ApiHandlers.h"
#include "api/UpdateClient.h"
#include "api/UpdateHandlers.h"
#include "api/UpdateManifest.h"
#include "platform/UpdateSystem.h"
#include "support/Eventually.h"
#include "support/HttpCall.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "support/TestHttpsServer.h"
#include "web/UiAuth.h"
#include "web/WebServer.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;
using test::HttpsReply;

// Exercises update checking and installing from end to end. A test publishes a three-line manifest
// and an installer on a local HTTPS server, then calls the API, which fetches the manifest,
// compares versions and, for a run, downloads, hashes and launches the file. The installer is a
// shell script that leaves a marker file, so its presence and content tell whether it ran and in
// what surroundings. A counting launcher shows how far a refused or failed run got. Some tests
// skip HTTP and use the update client or the launcher directly.
std::string sha256Hex(const std::string& bytes) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Gives an empty string when the file cannot be opened.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An installer that writes `text` into `marker` (through a temporary name, so that a reader
// never sees half of it), with its own session id after it.
std::string markerInstaller(const std::string& marker, const std::string& text) {
    // The script also lists its environment, so a test can see which variables reached it. The
    // path and the text stand in single quotes and must not contain one themselves.
    return "#!/bin/sh\n"
           "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
           "{ echo '" +
           text + "'; echo \"sid=$sid\"; env; } > '" + marker +
           ".tmp'\n"
           "mv '" +
           marker + ".tmp' '" + marker + "'\n";
}

// Passes everything to the system's launcher and counts the launches.
class CountingLauncher : public InstallerLauncher {
  public:
    explicit CountingLauncher(std::shared_ptr<InstallerLauncher> real) : real_(std::move(real)) {}
    std::unique_ptr<InstallerFile> create(std::string& error) override {
        // Counted before the real call, so an attempt that fails counts too.
        ++created;
        return real_->create(error);
    }
    std::string launch(InstallerFile& file) override {
        ++launched;
        return real_->launch(file);
    }
    // Atomic because the server's threads count while the test thread reads.
    std::atomic<int> created{0};
    std::atomic<int> launched{0};

  private:
    std::shared_ptr<InstallerLauncher> real_;
};

// Holds the update server, the API under test and the marker installer. The API server starts with
// the first call, so a test can first change what it needs to.
class UpdateApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        certs_ = test::makeTestCertificates(dir_.path().string());
        updates_ = std::make_unique<test::TestHttpsServer>(certs_.serverCert, certs_.serverKey);
        // The download folder is only named here, not created, so tests can prepare one or leave
        // it to the launcher.
        launcher_ = std::make_shared<CountingLauncher>(makeSystemInstallerLauncher(downloadDir()));
        auth_.initialise(dir_.file("ui_password.dat"));
        services_.auth = &auth_;
        services_.handlerFor = &makeApiHandler;
        // Without this setting the client would not trust the certificate of the test server.
        services_.tlsCaFile = certs_.caFile;
        services_.update.host = updates_->host();
        services_.update.launcher = launcher_;
        installer_ = markerInstaller(marker(), "installed");
    }
    void TearDown() override {
        // Tests that never use the API have no server to stop.
        if (server_) server_->stop();
    }

    void serveApi() {
        server_ = std::make_unique<WebServer>("127.0.0.1", 0, 0, 0, services_);
        server_->start();
    }
    test::HttpReply call(const std::string& method, const std::string& uri,
                         const std::string& body = {}, test::HttpCallOptions options = {}) {
        if (!server_) serveApi();
        Poco::Net::HTTPClientSession session("127.0.0.1", server_->boundPort());
        // A run answers only after the installer was downloaded and checked, so the client has to
        // wait that long.
        session.setTimeout(Poco::Timespan(60, 0));
        return test::httpCall(session, method, uri, body, options);
    }

    std::string downloadDir() const { return dir_.file("updates"); }
    std::string marker() const { return dir_.file("marker"); }
    std::string installerUrl() const { return updates_->url("/files/setup.run"); }

    // A manifest naming `version`, the installer URL and `sha256` (default: the installer's).
    void publish(const std::string& version, std::string sha256 = {}) {
        // The default digest is taken from installer_ at this moment, so a test that changes the
        // installer must do it before publishing.
        if (sha256.empty()) sha256 = sha256Hex(installer_);
        updates_->serve(kManifestPath,
                        {200, version + "\n" + installerUrl() + "\n" + sha256 + "\n"});
        // Served again each time, which also undoes a replacement made for an earlier table row.
        updates_->serve("/files/setup.run", {200, installer_});
    }

    // Installer files left in the download folder.
    int installersOnDisk() const {
        int n = 0;
        // A missing folder counts as no installers; iterating over it would throw.
        if (!fs::exists(downloadDir())) return 0;
        for (const auto& entry : fs::directory_iterator(downloadDir())) {
            // The comparison adds 1 for a matching name and 0 for another file.
            n += entry.path().filename().string().rfind("vantorell_hushwarden_update_", 0) == 0;
        }
        return n;
    }

    // Declared first and so destroyed last, after the servers that use files in it.
    test::TempDir dir_{"update"};
    test::TestCertificates certs_;
    std::unique_ptr<test::TestHttpsServer> updates_;
    std::shared_ptr<CountingLauncher> launcher_;
    std::string installer_;
    UiAuth auth_;
    WebServices services_;
    std::unique_ptr<WebServer> server_;
};

TEST_F(UpdateApiTest, CheckTellsWhetherTheManifestNamesANewerVersion) {
    const std::string sha = sha256Hex(installer_);
    struct Case {
        const char* version;
        bool available;
    };
    // The part after the dot compares as a number: 12 is less than 1106, so 35.12 is older than
    // 35.1106, although it would sort after it as text.
    for (const Case c : {Case{"35.1107", true}, Case{"35.1106", false}, Case{"35.12", false}}) {
        publish(c.version);
        const auto reply = call("GET", "/api/update/check");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, std::string(R"({"available":)") + (c.available ? "true" : "false") +
                                  R"(,"current":"35.1106","error":"","latest":")" + c.version +
                                  R"(","sha256":")" + sha + R"(","url":")" + installerUrl() +
                                  R"("})");
    }
    // The first request shows which path the client asks for on this platform.
    EXPECT_EQ(updates_->requests().front(), "/updates/hushwarden/linux_version.txt");
    EXPECT_EQ(updates_->userAgents().front(), "Vantorell-MIDI/1.0");
    EXPECT_EQ(call("POST", "/api/update/check").body, R"({"ok":false,"error":"GET only"})");
    // Checking must not create an installer file, not even when a newer version is found.
    EXPECT_EQ(launcher_->created.load(), 0);
}

TEST_F(UpdateApiTest, CheckReportsEveryManifestFailureAsAnErrorWithStatus200) {
    const std::string sha = sha256Hex(installer_);
    const std::string huge(kManifestMaxBytes + 1, 'x');
    // Exactly at the limit: a valid manifest padded with further lines.
    std::string atLimit = "36.0101\nhttps://u.test/i\n" + sha + "\n";
    // The three lines take 8 + 17 + 65 = 90 bytes, and the padding fills the rest up to the limit.
    // This row must succeed, which shows that the limit itself is allowed and that lines after the
    // third are ignored.
    atLimit += std::string(kManifestMaxBytes - atLimit.size(), '#');
    struct Case {
        const char* name;
        HttpsReply manifest;
        std::string error;
    };
    // The oversized rows test two paths: one sends too many bytes without announcing a length, the
    // other announces a length that is too large and sends no body.
    const Case cases[] = {
        {"not found", {404, "gone"}, "HTTP 404"},
        {"server error", {500, "oops"}, "HTTP 500"},
        {"only two lines", {200, "36.0101\nhttps://u.test/i\n"}, "manifest: missing sha256"},
        {"only one line", {200, "36.0101\n"}, "manifest: missing url"},
        {"empty", {200, ""}, "manifest: missing version"},
        {"blank third line", {200, "36.0101\nhttps://u.test/i\n \t\n"}, "manifest: empty fields"},
        {"oversized, streamed", {200, huge, -1, true}, "response exceeds 1024 KiB manifest limit"},
        {"oversized, declared",
         {200, "", kManifestMaxBytes + 1},
         "response exceeds 1024 KiB manifest limit"},
        {"exactly at the limit", {200, atLimit}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        updates_->serve(kManifestPath, c.manifest);
        const auto reply = call("GET", "/api/update/check");
        EXPECT_EQ(reply.status, 200);
        // The closing quote is part of the search, so the message must match to its end, and an
        // empty error must really be empty.
        EXPECT_NE(reply.body.find(R"("error":")" + c.error + "\""), std::string::npos)
            << reply.body;
        if (!c.error.empty()) {
            EXPECT_NE(reply.body.find(R"("available":false)"), std::string::npos);
            // Nothing of a half-read manifest may get out: the row with two lines has a version
            // and a URL, yet both are empty in the reply.
            EXPECT_NE(reply.body.find(R"("latest":"","sha256":"","url":"")"), std::string::npos);
        }
    }
}

// The update server's certificate must chain to a trusted authority and name the host.
TEST_F(UpdateApiTest, CheckRefusesAnUpdateServerItCannotVerify) {
    publish("36.0101");
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string caFile;
        bool verified;
    };
    // Each failing row changes one thing against the first: the issuer, the name in the
    // certificate or the trusted CA file.
    const Case cases[] = {
        {"trusted, right name", certs_.serverCert, certs_.serverKey, certs_.caFile, true},
        {"unknown authority", certs_.untrustedCert, certs_.untrustedKey, certs_.caFile, false},
        {"another host's certificate", certs_.otherNameCert, certs_.otherNameKey, certs_.caFile,
         false},
        {"test CA not trusted", certs_.serverCert, certs_.serverKey, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server is tied to its certificate, so each row needs its own.
        test::TestHttpsServer server(c.cert, c.key);
        server.serve(kManifestPath, {200, "36.0101\nhttps://u.test/i\n" + std::string(64, 'a')});
        // A copy, so that the host and CA file of one row do not carry over to the next.
        WebServices services = services_;
        services.update.host = server.host();
        services.tlsCaFile = c.caFile;
        const UpdateInfo info = makeUpdateClient(services)->checkForUpdate();
        EXPECT_EQ(info.error.empty(), c.verified) << info.error;
        // The manifest names a newer version, so only a failed verification can make it
        // unavailable.
        EXPECT_EQ(info.available, c.verified);
    }
    services_.update.host = "";
    EXPECT_EQ(makeUpdateClient(services_)->checkForUpdate().error, "no update server configured");
}

// Every way a run can be refused or fail; none of them starts anything.
TEST_F(UpdateApiTest, RunRefusalsAndFailuresStartNothing) {
    const std::string sha = sha256Hex(installer_);
    using Setup = std::function<void()>;
    struct Case {
        const char* name;
        // Prepares the update server for the row, before the request is sent.
        Setup setup;
        std::string body;
        test::HttpCallOptions options;
        int status;
        std::string reply;
    };
    // The default options pass the content type check, as the rows that get beyond it show.
    const test::HttpCallOptions json;
    test::HttpCallOptions viewer;
    viewer.headers = {{"X-Vantorell-Role", "viewer"}};
    test::HttpCallOptions plain;
    plain.contentType = "text/plain";
    const Setup newer = [&] { publish("36.0101"); };
    const std::string bigDeclared =
        "download failed: download exceeds 128 MiB limit (Content-Length: 200000000)";
    // The status tells the stage: 403, 405 and 415 refuse the request itself, 503 means the
    // manifest gave no usable answer, 400 that the request does not fit the manifest, 500 that the
    // download or its check failed. The digest in the body is compared with exact case. The
    // "{oops" row ends in a digest mismatch and not in a 400, which shows that the run went on as
    // if the body were empty.
    const Case cases[] = {
        {"viewer role", newer, "", viewer, 403, R"({"ok":false,"error":"admin role required"})"},
        {"not JSON", newer, "", plain, 415,
         R"({"ok":false,"error":"Content-Type must be application/json"})"},
        {"manifest missing",
         [&] {
             updates_->serve(kManifestPath, {404, ""});
         },
         "", json, 503,
         R"({"error":"cannot confirm update against manifest: HTTP 404","ok":false})"},
        {"manifest broken",
         [&] {
             updates_->serve(kManifestPath, {200, "36.0101\n"});
         },
         "", json, 503,
         R"({"error":"cannot confirm update against manifest: manifest: missing url","ok":false})"},
        {"nothing newer", [&] { publish("35.1106"); }, "", json, 400,
         R"({"ok":false,"error":"there is no newer version to install"})"},
        {"other URL", newer, R"({"url":"https://elsewhere.test/x.run"})", json, 400,
         R"({"ok":false,"error":"URL does not match manifest"})"},
        {"empty URL", newer, R"({"url":""})", json, 400,
         R"({"ok":false,"error":"URL does not match manifest"})"},
        {"other digest", newer, R"({"sha256":")" + std::string(64, '0') + "\"}", json, 400,
         R"({"ok":false,"error":"SHA-256 does not match manifest"})"},
        {"digest in other case", newer, R"({"sha256":")" + Poco::toUpper(sha) + "\"}", json, 400,
         R"({"ok":false,"error":"SHA-256 does not match manifest"})"},
        {"installer differs from the digest", [&] { publish("36.0101", std::string(64, 'b')); }, "",
         json, 500,
         R"({"error":"SHA-256 mismatch: expected )" + std::string(64, 'b') + " got " + sha +
             R"(","ok":false})"},
        {"a body that is no JSON has no members", [&] { publish("36.0101", std::string(64, 'b')); },
         "{oops", json, 500,
         R"({"error":"SHA-256 mismatch: expected )" + std::string(64, 'b') + " got " + sha +
             R"(","ok":false})"},
        {"installer missing",
         [&] {
             // Has to come first, because it serves the real installer under the path that the
             // next line replaces.
             publish("36.0101");
             updates_->serve("/files/setup.run", {404, ""});
         },
         "", json, 500, R"({"error":"download failed: HTTP 404","ok":false})"},
        {"installer declared too large",
         [&] {
             publish("36.0101");
             updates_->serve("/files/setup.run", {200, "", 200000000});
         },
         "", json, 500, R"({"error":")" + bigDeclared + R"(","ok":false})"},
        {"GET", newer, "", json, 405, R"({"ok":false,"error":"POST required"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        // Taken anew for each row, since rows ending in 500 may add to the count.
        const int createdBefore = launcher_->created.load();
        // The row named GET is the only one sent with that method.
        const auto reply = call(std::string(c.name) == "GET" ? "GET" : "POST", "/api/update/run",
                                c.body, c.options);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        // Every other refusal must come before an installer file is created; a 500 can come later,
        // during or after the download.
        if (c.status != 500) {
            EXPECT_EQ(launcher_->created.load(), createdBefore);
        }
    }
    EXPECT_EQ(launcher_->launched.load(), 0);
    EXPECT_FALSE(fs::exists(marker()));
    // Only the installer that failed verification is left, until the next run clears it.
    EXPECT_LE(installersOnDisk(), 1);
}

// The whole road: the manifest's installer is downloaded, verified and started, detached, in a
// session of its own and with none of the service's environment.
TEST_F(UpdateApiTest, RunStartsTheVerifiedInstaller) {
    ::setenv("HUSHWARDEN_TEST_INHERITED", "leak", 1);
    // The manifest may give the digest in capitals; the body's members confirm it.
    publish("36.0101", Poco::toUpper(sha256Hex(installer_)));
    // Set up before the request, so that the line logged during the run is caught.
    test::LogCapture logs("hushwarden.http");
    // An empty digest counts as not given, whereas an empty URL is refused, as the table of
    // refusals shows.
    const std::string body = R"({"url":")" + installerUrl() + R"(","sha256":""})";
    const auto reply = call("POST", "/api/update/run", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_TRUE(logs.has("update installer spawned"));
    // The reply does not wait for the script, so the marker may appear later. It is renamed into
    // place when complete and can be read as soon as it exists.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(marker()); }, std::chrono::seconds(20)));
    const std::string seen = readFile(marker());
    EXPECT_EQ(seen.rfind("installed\n", 0), 0u) << seen;
    // The variable was set in this process, which also runs the API, so the script would list it
    // if the environment were passed on.
    EXPECT_EQ(seen.find("HUSHWARDEN_TEST_INHERITED"), std::string::npos) << seen;
    EXPECT_NE(seen.find("PATH=/usr/local/sbin"), std::string::npos) << seen;
    // Compares with the session of this process. The line break ends the number, so that session
    // 12 does not match 123.
    EXPECT_EQ(seen.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << seen;
    EXPECT_EQ(launcher_->launched.load(), 1);

    // The download folder is private and the started file read-only for its owner.
    struct stat folder {};
    // lstat does not follow a link, so this checks the folder itself.
    ASSERT_EQ(::lstat(downloadDir().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    ASSERT_EQ(installersOnDisk(), 1);
    for (const auto& entry : fs::directory_iterator(downloadDir())) {
        struct stat file {};
        ASSERT_EQ(::stat(entry.path().c_str(), &file), 0);
        // The owner may read and execute the file, and nobody has write permission.
        EXPECT_EQ(file.st_mode & 0777, 0500u);
    }
    ::unsetenv("HUSHWARDEN_TEST_INHERITED");
}

TEST_F(UpdateApiTest, AnOversizedInstallerIsStoppedAndDeleted) {
    publish("36.0101");
    HttpsReply big;
    big.chunked = true;
    // One byte too many, sent in chunks and so without an announced length. The excess shows only
    // while the data arrives, and the message therefore names no Content-Length.
    big.generatedBytes = kInstallerMaxBytes + 1;
    updates_->serve("/files/setup.run", big);
    const auto reply = call("POST", "/api/update/run");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body,
              R"({"error":"download failed: download exceeds 128 MiB limit","ok":false})");
    // Unlike a refusal, this run had already created the file. It must be removed again and never
    // launched.
    EXPECT_EQ(launcher_->created.load(), 1);
    EXPECT_EQ(launcher_->launched.load(), 0);
    EXPECT_EQ(installersOnDisk(), 0);
}

// A verified file the system cannot start is reported, not announced as started.
TEST_F(UpdateApiTest, AnInstallerThatCannotStartIsReported) {
    // Neither a script nor a program, but its digest is published correctly, so download and
    // verification succeed and only the start fails.
    installer_ = std::string(4096, '\x01');
    publish("36.0101");
    test::LogCapture logs("hushwarden.http");
    const auto reply = call("POST", "/api/update/run");
    EXPECT_EQ(reply.status, 500);
    // Only the beginning is compared, because the rest depends on the file and on the system's
    // message.
    EXPECT_NE(reply.body.find(R"({"error":"cannot start installer )"), std::string::npos)
        << reply.body;
    EXPECT_TRUE(logs.has("update run failed: cannot start installer ")) << logs.text();
    EXPECT_FALSE(logs.has("update installer spawned"));
}

// A download folder that someone else could have prepared is not used.
TEST_F(UpdateApiTest, RunRefusesADownloadFolderItDoesNotOwnAlone) {
    publish("36.0101");
    // Target of the symbolic link below; it has to stay empty, or the download has followed the
    // link.
    const std::string elsewhere = dir_.file("elsewhere");
    fs::create_directory(elsewhere);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool refused;
    };
    const Case cases[] = {
        {"a symbolic link", [&] { fs::create_directory_symlink(elsewhere, downloadDir()); }, true},
        {"owned by another user",
         [&] {
             fs::create_directory(downloadDir());
             // Needs the right to change a file's owner, which root has; without it this assertion
             // fails.
             ASSERT_EQ(::chown(downloadDir().c_str(), 65534, 65534), 0);
         },
         true},
        {"not a folder", [&] { std::ofstream(downloadDir()) << "x"; }, true},
        {"group-writable, ours: made private",
         [&] {
             fs::create_directory(downloadDir());
             ASSERT_EQ(::chmod(downloadDir().c_str(), 0777), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous row left, be it a file, folder or link. A link is removed
        // without touching its target, so the other folder survives.
        fs::remove_all(downloadDir());
        // An old marker would end the wait below at once, without a new installer having run.
        fs::remove(marker());
        c.prepare();
        const int launchedBefore = launcher_->launched.load();
        const auto reply = call("POST", "/api/update/run");
        if (c.refused) {
            EXPECT_EQ(reply.status, 500);
            EXPECT_NE(reply.body.find("download failed: "), std::string::npos) << reply.body;
            EXPECT_EQ(launcher_->launched.load(), launchedBefore);
            EXPECT_TRUE(fs::is_empty(elsewhere));
        } else {
            EXPECT_EQ(reply.status, 200) << reply.body;
            struct stat folder {};
            ASSERT_EQ(::lstat(downloadDir().c_str(), &folder), 0);
            // The folder was open to everyone before the run; since it belongs to this user, it is
            // narrowed to 0700 and used.
            EXPECT_EQ(folder.st_mode & 0777, 0700u);
            EXPECT_TRUE(
                test::eventually([&] { return fs::exists(marker()); }, std::chrono::seconds(20)));
        }
    }
}

// What is started is what was hashed: a file put in the installer's place after sealing does
// not run.
TEST_F(UpdateApiTest, ASealedInstallerCannotBeSwappedBeforeItStarts) {
    // Uses the launcher without the API, because the swap has to happen between sealing and
    // launching.
    const auto launcher = makeSystemInstallerLauncher(downloadDir());
    std::string error;
    std::unique_ptr<InstallerFile> file = launcher->create(error);
    ASSERT_TRUE(file) << error;
    ASSERT_EQ(file->write(installer_.data(), installer_.size()), "");
    ASSERT_EQ(file->seal(), "");
    // Hashed after sealing, when the content can no longer change through this object.
    EXPECT_EQ(sha256OfFile(*file), sha256Hex(installer_));
    EXPECT_NE(file->write("x", 1), "");  // sealed: no more writing

    const std::string swapped = file->path() + ".swap";
    std::ofstream(swapped) << markerInstaller(marker(), "swapped");
    // Made executable, so that the swapped script would really run if the launcher picked it.
    ASSERT_EQ(::chmod(swapped.c_str(), 0700), 0);
    // The path now names the other script. A launcher that went by the path would start that one
    // and leave "swapped" in the marker.
    fs::rename(swapped, file->path());

    ASSERT_EQ(launcher->launch(*file), "");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(marker()); }, std::chrono::seconds(20)));
    // The first line of the marker tells which script ran.
    EXPECT_EQ(readFile(marker()).rfind("installed\n", 0), 0u);
}

}  // namespace
}  // namespace vantorell::hushwarden
