#include "platform/AudioThread.h"

// windows.h before the multimedia class scheduler's header, which uses its types.
// clang-format off
#include <windows.h>
#include <avrt.h>
// clang-format on
#include <xmmintrin.h>

namespace vantorell::hushwarden {

void setFlushDenormalsToZero() noexcept {
    // FTZ is bit 15 and DAZ bit 6 of MXCSR.
    _mm_setcsr(_mm_getcsr() | 0x8040u);
}

AudioThreadElevation elevateAudioThread() noexcept {
    setFlushDenormalsToZero();

    const DWORD priorityClass = ::GetPriorityClass(::GetCurrentProcess());
    if (priorityClass != HIGH_PRIORITY_CLASS && priorityClass != REALTIME_PRIORITY_CLASS) {
        ::SetPriorityClass(::GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    }
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);

    AudioThreadElevation result;
    DWORD taskIndex = 0;
    HANDLE task = ::AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    if (task == nullptr) {
        taskIndex = 0;
        task = ::AvSetMmThreadCharacteristicsW(L"Audio", &taskIndex);
    }
    if (task == nullptr) {
        result.mmcss = MmcssState::Unavailable;
    } else if (::AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL)) {
        result.mmcss = MmcssState::JoinedCritical;
    } else {
        result.mmcss = MmcssState::Joined;
    }

    // Keep the machine out of sleep while audio runs.
    ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED);
    result.threadId = static_cast<std::uint32_t>(::GetCurrentThreadId());
    return result;
}

}  // namespace vantorell::hushwarden
