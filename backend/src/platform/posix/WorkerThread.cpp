/*
 * Prepares the calling thread for audio helper work: denormals are flushed to zero, then batch
 * scheduling is requested where available.
 */
#include "platform/WorkerThread.h"

#include <pthread.h>
#include <sched.h>

#include "platform/AudioThread.h"

namespace vantorell::hushwarden {

void becomeAudioHelperThread() noexcept {
    setFlushDenormalsToZero();
#if defined(SCHED_BATCH)
    sched_param param{};
    // SCHED_BATCH takes no other static priority than 0.
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
}

}  // namespace vantorell::hushwarden
