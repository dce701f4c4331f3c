// Scheduling of a helper thread that works for an audio thread (the denoiser's worker).
//
// The helper must get CPU time soon, but its wake-up must never take the CPU away from the
// audio thread that woke it: woken with a small scheduling debt, an ordinary thread preempts its
// waker at once, and when the audio thread itself runs without real-time priority (a JACK
// server started without it) that stalls the callback for the whole of the helper's work. On
// Linux and other POSIX systems the helper therefore runs as SCHED_BATCH, which the kernel
// never lets preempt on wake-up but otherwise shares CPU time with normal threads; on Windows,
// where the audio thread runs TIME_CRITICAL in a multimedia class task, the helper runs at
// ABOVE_NORMAL, above the rest of the machine's ordinary work and far below the audio thread.
//
// Threads: called by the helper thread on itself, once, when it starts. Never throws, never
// logs; a refused change leaves the thread as it was.
#pragma once

namespace vantorell::hushwarden {

// Applies the helper scheduling described above to the calling thread, and sets flush-to-zero
// and denormals-are-zero for it.
void becomeAudioHelperThread() noexcept;

}  // namespace vantorell::hushwarden
