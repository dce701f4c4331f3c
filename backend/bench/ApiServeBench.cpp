// The configuration and audit endpoints served for real on 127.0.0.1 over a database filled
// with 100,000 audit rows and a few dozen settings.
//
//   ApiServeBench                     Google Benchmark: one keep-alive client, one request
//                                     per iteration, GET /api/config and the audit listing
//   ApiServeBench --serve=SECONDS     fills the database, prints the base URL and serves it
//                                     that long, for a load generator such as
//                                     wrk -t1 -c8 -d10s --latency <url>/api/config

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/StreamCopier.h"
#include "api/ApiHandlers.h"
#include "store/Config.h"
#include "store/Storage.h"
#include "support/TempDir.h"
#include "web/UiAuth.h"
#include "web/WebServer.h"

namespace vantorell::hushwarden {
namespace {

constexpr int kAuditRows = 100000;
constexpr int kSettings = 40;

// One filled database behind a running server, for the whole program.
class ServedDatabase {
  public:
    ServedDatabase() : dir_("api-bench") {
        const std::string db = dir_.file("hushwarden.db");
        config_ = std::make_shared<Config>(db);
        storage_ = std::make_unique<Storage>(db);
        for (int i = 0; i < kSettings; ++i) {
            config_->set("setting." + std::to_string(i), "value " + std::to_string(i));
        }
        config_->set("preset.Voice", R"({"agc_r128":{"target_lufs":-18},"comp":{"ratio":3}})");
        // Four rows in five are preset applications, the rest two other kinds.
        const char* kinds[] = {"preset", "preset", "layout", "preset", "device"};
        for (int i = 0; i < kAuditRows; ++i) {
            storage_->logChange(i % 3 ? "anna" : "ben", kinds[i % 5],
                                "instance." + std::to_string(i % 8 + 1), "",
                                "preset " + std::to_string(i % 17), "preset applied");
        }
        auth_.initialise(dir_.file("ui_password.dat"));
        WebServices services;
        services.config = config_;
        services.storage = storage_.get();
        services.auth = &auth_;
        services.handlerFor = makeApiHandler;
        server_ = std::make_unique<WebServer>("127.0.0.1", 0, 0, 0, services);
        server_->start();
    }
    ~ServedDatabase() { server_->stop(); }

    Poco::UInt16 port() const { return server_->boundPort(); }
    Storage& storage() { return *storage_; }

  private:
    test::TempDir dir_;
    std::shared_ptr<Config> config_;
    std::unique_ptr<Storage> storage_;
    UiAuth auth_;
    std::unique_ptr<WebServer> server_;
};

ServedDatabase& served() {
    static ServedDatabase database;
    return database;
}

void getLoop(benchmark::State& state, const std::string& uri) {
    Poco::Net::HTTPClientSession session("127.0.0.1", served().port());
    session.setKeepAlive(true);
    std::size_t bytes = 0;
    for (auto _ : state) {
        Poco::Net::HTTPRequest request("GET", uri, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setKeepAlive(true);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        std::ostringstream body;
        Poco::StreamCopier::copyStream(in, body);
        if (response.getStatus() != 200) state.SkipWithError("status not 200");
        bytes += body.str().size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_GetConfig(benchmark::State& state) {
    getLoop(state, "/api/config");
}
BENCHMARK(BM_GetConfig)->Unit(benchmark::kMicrosecond);

void BM_GetAuditPrefix500(benchmark::State& state) {
    getLoop(state, "/api/param-audit?prefix=pre&limit=500");
}
BENCHMARK(BM_GetAuditPrefix500)->Unit(benchmark::kMicrosecond);

// The database's share of the listing above, without HTTP and JSON.
void BM_RecentPrefix500(benchmark::State& state) {
    Storage& storage = served().storage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(storage.recent(500, std::nullopt, std::nullopt, "pre"));
    }
}
BENCHMARK(BM_RecentPrefix500)->Unit(benchmark::kMicrosecond);

void BM_GetAuditUser50(benchmark::State& state) {
    getLoop(state, "/api/param-audit?user=ben");
}
BENCHMARK(BM_GetAuditUser50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantorell::hushwarden

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--serve=", 8) != 0) continue;
        const int seconds = std::atoi(argv[i] + 8);
        auto& served = vantorell::hushwarden::served();
        std::printf("serving http://127.0.0.1:%u for %d s\n", static_cast<unsigned>(served.port()),
                    seconds);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
