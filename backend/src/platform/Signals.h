// How the process receives its termination request.
//
// The service waits for Ctrl-C or a stop request on its main thread. On POSIX a signal goes to
// any thread that does not block it, so the termination signals are blocked before the first
// thread starts: every thread inherits the mask and only the main thread's wait takes them.
// A peer that closes its socket early must not kill the process either (SIGPIPE).
// Called once, first thing in the process entry, before any thread exists.
#pragma once

namespace vantorell::hushwarden {

void prepareProcessSignals() noexcept;

}  // namespace vantorell::hushwarden
