/*
 * Blocks the termination signals in the calling thread; threads created later inherit the mask, so
 * this must run before them.
 */
#include "platform/Signals.h"

#include <signal.h>

namespace vantorell::hushwarden {

void prepareProcessSignals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace vantorell::hushwarden
