// The JACK fixtures on their own, so that a failure of the RtAudio test over JACK can be told
// apart from a fixture that does not work on this machine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/Eventually.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"

namespace vantorell::hushwarden {
namespace {

using namespace std::chrono_literals;

using test::eventually;

TEST(JackFixture, ATestClientsSineReachesTheClientsConnectedToIt) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    JackServer server;
    JackTestClient source("hwsource", 2, 0);
    JackTestClient viaInputs("hwsinkA", 0, 1);
    JackTestClient viaOutputs("hwsinkB", 0, 1);
    EXPECT_EQ(source.sampleRate(), 48000u);

    EXPECT_EQ(viaInputs.connectInputsFrom("^hwsource:"), 1u);
    EXPECT_EQ(source.connectOutputsTo("^hwsinkB:"), 1u);
    EXPECT_EQ(source.connectOutputsTo("^nobody:"), 0u);

    for (const JackTestClient* sink : {&viaInputs, &viaOutputs}) {
        EXPECT_TRUE(eventually(
            [&] {
                return sink->recordedTone(0, JackTestClient::frequencyHz(0),
                                          JackTestClient::frequencyHz(1));
            },
            10s))
            << sink->name() << " did not record the first sine alone";
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
