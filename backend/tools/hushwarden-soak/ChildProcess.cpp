/*
 * Forks and execs one program, then follows it with waitpid until its exit status is reaped.
 * exitCode_ is the state the methods share: once noteStatus() fills it the pid is no longer the
 * child's, so running() returns before using it, and signalAndWait() asks running() before it
 * sends anything. stop() builds on signalAndWait(), and the destructor on stop().
 */
#include "hushwarden-soak/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace vantorell::hushwarden {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workDir,
                           const std::string& logPath, int stopSignal)
    : stopSignal_(stopSignal) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Everything the child needs is prepared here: between fork and exec it makes only
    // async-signal-safe calls.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) throw std::runtime_error("cannot open log file " + logPath);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died between fork and prctl would never trigger the death signal; the
        // changed parent pid reveals that case.
        if (::getppid() != parent) ::_exit(127);
        if (nullFd >= 0) ::dup2(nullFd, STDIN_FILENO);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        ::close_range(3, ~0U, 0);
        // The constructor does not report a failed chdir or exec; it shows up later as exit code
        // 127.
        if (::chdir(workDir.c_str()) != 0) ::_exit(127);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    if (pid < 0) throw std::runtime_error("cannot start " + argv.front());
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exitCode_) stop(stopSignal_, std::chrono::seconds(10));
}

void ChildProcess::noteStatus(int status) {
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ChildProcess::running() {
    if (pid_ <= 0 || exitCode_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        noteStatus(status);
        return false;
    }
    return true;
}

bool ChildProcess::signalAndWait(int signal, std::chrono::milliseconds timeout) {
    if (!running()) return true;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
    // After a false return the child is still unreaped, so even if it has just ended, its pid
    // cannot have passed to another process before the SIGKILL.
    if (signalAndWait(signal, grace)) return exitCode_.value_or(-1);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    noteStatus(status);
    return *exitCode_;
}

}  // namespace vantorell::hushwarden
