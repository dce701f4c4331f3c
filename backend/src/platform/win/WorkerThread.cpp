/*
 * Adjusts the calling thread itself, so each helper must run this on its own thread.
 */
#include "platform/WorkerThread.h"

#include <windows.h>

#include "platform/AudioThread.h"

namespace vantorell::hushwarden {

void becomeAudioHelperThread() noexcept {
    setFlushDenormalsToZero();
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

}  // namespace vantorell::hushwarden
