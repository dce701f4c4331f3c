#include "platform/AudioThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace vantorell::hushwarden {

void setFlushDenormalsToZero() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // FTZ is bit 15 and DAZ bit 6 of MXCSR.
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    __asm__ volatile("msr fpcr, %0" : : "r"(fpcr | (1u << 24)));
#endif
}

AudioThreadElevation elevateAudioThread() noexcept {
    setFlushDenormalsToZero();
    // There is no multimedia class scheduler here; the stream asked the audio API for
    // real-time scheduling when it was opened.
    AudioThreadElevation result;
    result.mmcss = MmcssState::Unavailable;
    result.threadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return result;
}

}  // namespace vantorell::hushwarden
