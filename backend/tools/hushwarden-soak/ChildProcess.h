// A child program of the soak (jackd, the service) with its output in a log file.
//
// The child gets PR_SET_PDEATHSIG, so it dies with the soak if the soak is killed, and inherits
// no descriptor of the soak beyond standard input (/dev/null), output and error (the log file).
// stop() sends `signal`, waits up to a deadline for the exit and then kills; the destructor
// does the same for a child still running, with the child's own stop signal (jackd must end
// with SIGTERM: a killed server keeps one of JACK's eight server registrations of the machine).
//
// Threads: one control thread. Owns the child process.
// REQUIRES: argv[0] is an absolute path to an executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vantorell::hushwarden {

class ChildProcess {
  public:
    // Starts `argv` in `workDir` with output and error appended to `logPath`. Throws
    // std::runtime_error when it cannot fork.
    ChildProcess(const std::vector<std::string>& argv, const std::string& workDir,
                 const std::string& logPath, int stopSignal);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Whether the child is still running (reaps it when it has ended).
    bool running();
    // The exit status once it ended: exit code, or 128 + signal number.
    std::optional<int> exitCode() const { return exitCode_; }

    // Sends `signal` and waits up to `timeout` for the exit; true when it ended.
    bool signalAndWait(int signal, std::chrono::milliseconds timeout);
    // Sends `signal`, waits up to `grace`, then SIGKILL. Returns the exit code.
    int stop(int signal, std::chrono::milliseconds grace);

  private:
    void noteStatus(int status);

    pid_t pid_ = -1;
    int stopSignal_;
    std::optional<int> exitCode_;
};

}  // namespace vantorell::hushwarden
