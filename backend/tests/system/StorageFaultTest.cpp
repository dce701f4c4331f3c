// The service's files under faults of the machine: the disk fills up while it writes its
// configuration file, its password file and its database, and another process holds the
// database locked. Each write must fail with a clear error in the reply and the log, within
// seconds, and leave the old state; the service keeps serving and writes again once the fault
// is gone.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "Poco/Net/HTTPClientSession.h"
#include "support/HttpCall.h"
#include "support/LiveSocket.h"
#include "support/ServiceProcess.h"

namespace vantorell::hushwarden {
namespace {

using namespace std::chrono_literals;
using test::ExeFolder;
using test::ServiceProcess;
namespace fs = std::filesystem;

std::string configText(Poco::UInt16 port) {
    return "# kept\nport = " + std::to_string(port) +
           "\nhushwarden.enabled = false\nhushwarden.instances = 1\nhttp.threads = 32\n";
}

test::HttpReply call(Poco::UInt16 port, const std::string& method, const std::string& uri,
                     const std::string& body = {}) {
    Poco::Net::HTTPClientSession http("127.0.0.1", port);
    http.setTimeout(Poco::Timespan(30, 0));
    test::HttpCallOptions options;
    options.headers = {{"X-Vantorell-Role", "admin"}};
    return test::httpCall(http, method, uri, body, options);
}

// A small tmpfs mounted on a folder for the life of the object; mounted() is false where the
// test may not mount (no root, no mount namespace).
class SmallDisk {
  public:
    SmallDisk(const fs::path& folder, const std::string& size) : folder_(folder) {
        fs::create_directories(folder);
        const std::string options = "size=" + size + ",mode=0755";
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }

    // Writes a filler file until the file system refuses more.
    void fill() {
        std::FILE* file = std::fopen((folder_ / "filler").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
        }
        std::fclose(file);
    }
    void free() { fs::remove(folder_ / "filler"); }

  private:
    fs::path folder_;
    bool mounted_ = false;
};

TEST(StorageFault, AFullDiskFailsEachWriteClearlyAndKeepsTheOldState) {
    ExeFolder folder("diskfull");
    SmallDisk configDisk(folder.dir() / "config", "256k");
    SmallDisk dataDisk(folder.dir() / "data", "4m");
    if (!configDisk.mounted() || !dataDisk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    const Poco::UInt16 port = test::freeLoopbackPort();
    test::writeText(folder.configFile(), configText(port));
    ServiceProcess service(folder);
    ASSERT_TRUE(service.waitForLine("hushwarden ready")) << service.log();
    ASSERT_EQ(call(port, "POST", "/api/password", R"({"password":"old-password"})").status, 200);
    ASSERT_EQ(call(port, "PUT", "/api/config", R"({"probe":"old"})").body,
              R"({"ok":true,"updated":1})");
    const fs::path passwordFile = folder.dir() / "data" / "ui_password.dat";
    const std::string passwordBefore = test::readText(passwordFile);

    configDisk.fill();
    dataDisk.fill();

    // Configuration file: the change runs, the reply says it was not saved, the file is as it was.
    const auto instances = call(port, "POST", "/api/instances", R"({"count":3})");
    EXPECT_EQ(instances.body, R"({"ok":true,"count":3,"saved":false})");
    EXPECT_EQ(test::readText(folder.configFile()), configText(port));
    EXPECT_TRUE(
        service.waitForLine("setKey: write to '" + folder.configFile().string() + ".tmp' failed"))
        << service.log();
    EXPECT_FALSE(fs::exists(folder.configFile().string() + ".tmp"));

    // Password file: refused, the old password still logs in after the failed change.
    const auto password = call(port, "POST", "/api/password", R"({"password":"new-password"})");
    EXPECT_EQ(password.status, 500);
    EXPECT_EQ(password.body, R"({"ok":false,"error":"could not persist password"})");
    EXPECT_TRUE(service.waitForLine("write failed: " + passwordFile.string() + ".tmp"))
        << service.log();
    EXPECT_EQ(test::readText(passwordFile), passwordBefore);
    EXPECT_EQ(call(port, "POST", "/api/login", R"({"password":"old-password"})").status, 200);
    EXPECT_EQ(call(port, "POST", "/api/login", R"({"password":"new-password"})").status, 401);

    // Database: a value larger than the free space is not stored; the reply counts no update.
    const std::string large(512 * 1024, 'v');
    const auto config = call(port, "PUT", "/api/config", R"({"probe":")" + large + "\"}");
    EXPECT_EQ(config.body, R"({"ok":true,"updated":0})");
    EXPECT_TRUE(service.waitForLine("set('probe') failed: ")) << service.log();
    EXPECT_EQ(call(port, "GET", "/api/config").body, R"({"probe":"old"})");

    // Space again: the next writes succeed.
    configDisk.free();
    dataDisk.free();
    EXPECT_EQ(call(port, "POST", "/api/instances", R"({"count":3})").body,
              R"({"ok":true,"count":3})");
    EXPECT_NE(test::readText(folder.configFile()).find("hushwarden.instances = 3"),
              std::string::npos);
    EXPECT_EQ(call(port, "POST", "/api/password", R"({"password":"new-password"})").status, 200);
    EXPECT_EQ(call(port, "PUT", "/api/config", R"({"probe":"new"})").body,
              R"({"ok":true,"updated":1})");
    EXPECT_EQ(service.interrupt(), 0) << service.log();
}

// Another process holds the database file locked: each write fails after the busy timeout of a
// few seconds with its error in the log, readers are not blocked, and writes work again once
// the lock is released.
TEST(StorageFault, ADatabaseLockedByAnotherProcessFailsWritesWithinSeconds) {
    ExeFolder folder("dblock");
    const Poco::UInt16 port = test::freeLoopbackPort();
    test::writeText(folder.configFile(), configText(port));
    ServiceProcess service(folder);
    ASSERT_TRUE(service.waitForLine("hushwarden ready")) << service.log();
    ASSERT_EQ(call(port, "PUT", "/api/config", R"({"probe":"old"})").body,
              R"({"ok":true,"updated":1})");

    // The test is the other process: its connection takes the write lock and keeps it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(folder.database().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; UPDATE kv SET value = 'held' WHERE key = 'x'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    const auto started = std::chrono::steady_clock::now();
    const auto config = call(port, "PUT", "/api/config", R"({"probe":"new"})");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(config.body, R"({"ok":true,"updated":0})");
    EXPECT_LT(waited, 15s);  // the busy timeout, not a hang
    EXPECT_TRUE(service.waitForLine("set('probe') failed: ")) << service.log();
    std::cout << "locked database: a write failed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";

    // The live channel's writers meet the same lock: a preset save and the audit row of a
    // preset applied are refused and logged, the connection keeps working.
    {
        test::LiveSocket live(port, 30);
        live.roundTrip(R"({"type":"hushwarden.preset.save","instance":1,"name":"mine"})");
        live.roundTrip(R"({"type":"hushwarden.preset.apply","instance":1,"id":"studio"})");
    }
    EXPECT_TRUE(service.waitForLine("set('preset.mine') failed: ")) << service.log();
    EXPECT_TRUE(service.waitForLine("logChange failed: ")) << service.log();
    // Readers go on: write-ahead logging lets them read past the lock.
    EXPECT_EQ(call(port, "GET", "/api/config").body, R"({"probe":"old"})");

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(call(port, "PUT", "/api/config", R"({"probe":"new"})").body,
              R"({"ok":true,"updated":1})");
    EXPECT_EQ(service.interrupt(), 0) << service.log();
}

}  // namespace
}  // namespace vantorell::hushwarden
