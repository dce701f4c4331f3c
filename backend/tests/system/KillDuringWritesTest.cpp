// The service killed with SIGKILL at random moments while four writers keep it busy: a REST
// client changing the instance count (written to the configuration file), one changing the UI
// password (the password file), a browser saving presets and one applying a preset (rows in the
// database's kv and param_audit tables). After every kill the files and the database must hold
// the last acknowledged state or the one in flight when the service died: never a torn file,
// never an acknowledged change lost.
//
// The ctest form kills 20 times; HUSHWARDEN_FAULT_KILLS=<n> (scripts/fault-kill) asks for more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Poco/Data/Session.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Net/HTTPClientSession.h"
#include "store/DatabaseFile.h"
#include "support/HttpCall.h"
#include "support/LiveSocket.h"
#include "support/ServiceProcess.h"

namespace vantorell::hushwarden {
namespace {

using namespace std::chrono_literals;
using namespace Poco::Data::Keywords;
using test::ExeFolder;
using test::ServiceProcess;
namespace fs = std::filesystem;

int killCount() {
    const char* text = std::getenv("HUSHWARDEN_FAULT_KILLS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 20;
}

std::string configText(Poco::UInt16 port, int instances) {
    return "# written by the fault test; this comment must survive every rewrite\n"
           "port = " +
           std::to_string(port) +
           "\nhushwarden.enabled = false\nhushwarden.instances = " + std::to_string(instances) +
           "\nhttp.threads = 32\n";
}

test::HttpReply post(Poco::UInt16 port, const std::string& uri, const std::string& body) {
    Poco::Net::HTTPClientSession http("127.0.0.1", port);
    http.setTimeout(Poco::Timespan(10, 0));
    return test::httpCall(http, "POST", uri, body);
}

// One writer's view of its store: the last change the service acknowledged and the change it
// was sending when the service died, if any.
template <typename T>
struct Tracked {
    std::mutex mutex;
    T acked{};
    std::optional<T> inFlight;
    int acks = 0;  // changes acknowledged over the whole test

    void begin(const T& value) {
        std::lock_guard<std::mutex> lock(mutex);
        inFlight = value;
    }
    void done() {
        std::lock_guard<std::mutex> lock(mutex);
        acked = *inFlight;
        inFlight.reset();
        ++acks;
    }
    // After the check: what the store holds is the acknowledged state from now on.
    void settle(const T& value) {
        acked = value;
        inFlight.reset();
    }
};

struct Counts {
    int runs = 0;
    int kills = 0;
    int statesChecked = 0;
    int losses = 0;
};

class KillDuringWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = test::freeLoopbackPort();
        test::writeText(folder_.configFile(), configText(port_, 1));
    }

    // Starts the service and waits until it serves.
    std::unique_ptr<ServiceProcess> start() {
        auto service = std::make_unique<ServiceProcess>(folder_);
        EXPECT_TRUE(service->waitForLine("hushwarden ready")) << service->log();
        ++counts_.runs;
        return service;
    }

    // The four writers, until the service dies under them.
    void runWriters(int round, const std::atomic<bool>& stop) {
        std::vector<std::thread> writers;
        writers.emplace_back([&] {  // configuration file through setKey
            for (int i = 0; !stop; ++i) {
                const int count = (instances_.acked % 8) + 1;
                instances_.begin(count);
                try {
                    const auto reply =
                        post(port_, "/api/instances", R"({"count":)" + std::to_string(count) + "}");
                    if (reply.status != 200) return;
                } catch (const Poco::Exception&) {
                    return;
                }
                instances_.done();
            }
        });
        writers.emplace_back([&] {  // password file
            for (int i = 0; !stop; ++i) {
                const std::string password =
                    "password-" + std::to_string(round) + "-" + std::to_string(i);
                password_.begin(password);
                try {
                    const auto reply =
                        post(port_, "/api/password", R"({"password":")" + password + "\"}");
                    if (reply.status != 200) return;
                } catch (const Poco::Exception&) {
                    return;
                }
                password_.done();
            }
        });
        writers.emplace_back([&] {  // preset saves: kv rows
            try {
                test::LiveSocket live(port_);
                for (int i = 0; !stop; ++i) {
                    const std::string name = "p" + std::to_string(round) + "-" + std::to_string(i);
                    presets_.begin(name);
                    live.roundTrip(R"({"type":"hushwarden.preset.save","instance":1,"name":")" +
                                   name + "\"}");
                    savedPresets_.push_back(name);  // only this thread writes it until the join
                    presets_.done();
                }
            } catch (const Poco::Exception&) {
            }
        });
        writers.emplace_back([&] {  // preset applies: param_audit rows
            try {
                test::LiveSocket live(port_);
                for (int i = 0; !stop; ++i) {
                    audits_.begin(audits_.acked + 1);
                    live.roundTrip(
                        R"({"type":"hushwarden.preset.apply","instance":1,"id":"base"})");
                    audits_.done();
                }
            } catch (const Poco::Exception&) {
            }
        });
        for (auto& writer : writers) writer.join();
    }

    // Checks the files and the database of the dead service against what was acknowledged.
    void checkStoredState(int round) {
        SCOPED_TRACE("after kill " + std::to_string(round));
        // Configuration file: exactly the old or the new text, every other line kept.
        const std::string text = test::readText(folder_.configFile());
        const bool oldConfig = text == configText(port_, instances_.acked);
        const bool newConfig =
            instances_.inFlight && text == configText(port_, *instances_.inFlight);
        ++counts_.statesChecked;
        if (!oldConfig && !newConfig) {
            ++counts_.losses;
            ADD_FAILURE() << "configuration file is neither old nor new:\n" << text;
        } else {
            instances_.settle(newConfig ? *instances_.inFlight : instances_.acked);
        }

        // Database: intact, every acknowledged preset present and readable, the audit rows
        // those acknowledged plus at most the one in flight.
        auto db = openDatabase(folder_.database().string());
        std::string integrity;
        *db << "PRAGMA integrity_check", into(integrity), now;
        ++counts_.statesChecked;
        EXPECT_EQ(integrity, "ok");
        int missing = 0;
        for (const std::string& name : savedPresets_) {
            if (presets_.inFlight && name == *presets_.inFlight) continue;
            std::string value;
            std::string key = "preset." + name;
            *db << "SELECT value FROM kv WHERE key = ?", use(key), into(value), now;
            try {
                Poco::JSON::Parser().parse(value);
            } catch (const Poco::Exception&) {
                ++missing;
                ADD_FAILURE() << "preset '" << name << "' lost or torn: '" << value << "'";
            }
        }
        ++counts_.statesChecked;
        counts_.losses += missing;
        int rows = 0;
        // The applies' rows; saving "base" is audited too, under its own reason.
        *db << "SELECT COUNT(*) FROM param_audit WHERE new_value = 'base' AND reason = 'preset "
               "applied'",
            into(rows), now;
        ++counts_.statesChecked;
        const bool rowsOk =
            rows == audits_.acked || (audits_.inFlight && rows == *audits_.inFlight);
        if (!rowsOk) {
            ++counts_.losses;
            ADD_FAILURE() << rows << " audit rows, acknowledged " << audits_.acked;
        }
        audits_.settle(rows);
        presets_.settle({});
        db.reset();
    }

    // The password file after the restart: the old or the new password logs in.
    void checkPassword(ServiceProcess& service, int round) {
        SCOPED_TRACE("after kill " + std::to_string(round));
        ++counts_.statesChecked;
        EXPECT_FALSE(service.hasLine("malformed")) << service.log();
        std::vector<std::string> candidates{password_.acked};
        if (password_.inFlight) candidates.push_back(*password_.inFlight);
        for (const std::string& candidate : candidates) {
            if (candidate.empty()) continue;
            if (post(port_, "/api/login", R"({"password":")" + candidate + "\"}").status == 200) {
                password_.settle(candidate);
                return;
            }
        }
        if (password_.acked.empty() && !fs::exists(folder_.dir() / "data" / "ui_password.dat")) {
            password_.settle({});
            return;
        }
        ++counts_.losses;
        ADD_FAILURE() << "neither '" << password_.acked << "' nor the one in flight logs in";
    }

    ExeFolder folder_{"killwrites"};
    Poco::UInt16 port_ = 0;
    Tracked<int> instances_;
    Tracked<std::string> password_;
    Tracked<std::string> presets_;
    Tracked<int> audits_;
    std::vector<std::string> savedPresets_;
    Counts counts_;
};

TEST_F(KillDuringWrites, FilesAndDatabaseHoldTheOldOrTheNewStateAfterEveryKill) {
    instances_.acked = 1;
    {
        auto service = start();
        test::LiveSocket live(port_);
        live.roundTrip(R"({"type":"hushwarden.preset.save","instance":1,"name":"base"})");
        savedPresets_.push_back("base");
        ASSERT_EQ(service->interrupt(), 0) << service->log();
    }
    std::mt19937 random(std::random_device{}());
    // Most kills come within the first writes after the start; every fourth waits long enough
    // for password changes (a 200000-round derivation each) to be acknowledged and rewritten.
    std::uniform_int_distribution<int> shortDelayMs(0, 700);
    std::uniform_int_distribution<int> longDelayMs(1000, 3000);
    const int kills = killCount();
    for (int round = 1; round <= kills; ++round) {
        auto service = start();
        if (round > 1) checkPassword(*service, round - 1);
        std::atomic<bool> stop{false};
        std::thread writers([&] { runWriters(round, stop); });
        const int delay = round % 4 == 0 ? longDelayMs(random) : shortDelayMs(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        service->killHard();
        ++counts_.kills;
        stop = true;
        writers.join();
        checkStoredState(round);
        if (HasFailure()) break;
    }
    {
        auto service = start();
        checkPassword(*service, kills);
        EXPECT_EQ(service->interrupt(), 0) << service->log();
    }
    std::cout << "kill -9 faults: runs " << counts_.runs << ", faults injected " << counts_.kills
              << ", states checked " << counts_.statesChecked
              << " (acknowledged writes: configuration " << instances_.acks << ", password "
              << password_.acks << ", preset saves " << presets_.acks << ", audit inserts "
              << audits_.acks << "), losses " << counts_.losses << "\n";
    EXPECT_EQ(counts_.losses, 0);
}

}  // namespace
}  // namespace vantorell::hushwarden
