// Cost of the password check a login pays (one PBKDF2 run of 200000 HMAC-SHA-256 rounds) and
// of the session lookup every protected request pays.

#include <benchmark/benchmark.h>

#include "web/RouteTable.h"
#include "web/UiAuth.h"

namespace vantorell::hushwarden {
namespace {

void BM_PasswordDerivation(benchmark::State& state) {
    const std::string salt = UiAuth::randomToken();
    for (auto _ : state) {
        benchmark::DoNotOptimize(UiAuth::deriveHex("correct horse", salt, UiAuth::kIterations));
    }
}
BENCHMARK(BM_PasswordDerivation)->Unit(benchmark::kMillisecond);

void BM_RouteResolution(benchmark::State& state) {
    const char* uris[] = {"/api/me?x=1", "/api/devices", "/api/clients/abc/disconnect",
                          "/assets/app.js"};
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string path = requestPath(uris[i++ % 4]);
        benchmark::DoNotOptimize(isProtectedPath(path));
        benchmark::DoNotOptimize(resolveRoute(path, "GET"));
    }
}
BENCHMARK(BM_RouteResolution);

}  // namespace
}  // namespace vantorell::hushwarden
