// Test fixture: a private JACK server with the dummy backend, for real audio streams in tests.
//
// Starts `jackd -n <name> -r -t 5000 -d dummy -r <rate> -p <frames>` (no real-time scheduling, a
// client timeout that a sanitizer build under load stays within, no sound card) under a name
// unique to this process and fixture ("hwtest<pid>_<n>"), and points JACK_DEFAULT_SERVER at it,
// so that every JACK client of this process (RtAudio's included) connects to it. The constructor
// returns once the server accepts clients, or throws std::runtime_error with jackd's output.
// kill() takes the server away with SIGKILL, as a crash would; restart() brings it back under the
// same name. The destructor stops it (SIGTERM, then SIGKILL after a deadline), restores
// JACK_DEFAULT_SERVER and removes jackd's log file and the files the server left in /dev/shm.
// A server that was killed is started once more and stopped cleanly there, because JACK frees a
// killed server's registration (of at most eight per machine) only when a server of the same
// name stops.
//
// JACK servers of one user are not independent: they share a registry of servers and a metadata
// database in /dev/shm, which a server deletes when it stops. So JackServer fixtures of different
// test processes (ctest -j) take turns: each holds an exclusive lock on a file in the temporary
// folder from construction to destruction; the kernel drops it if the process dies.
//
// jackd gets PR_SET_PDEATHSIG, so it dies with the thread that started it if the test crashes.
// libjack's error and info printing is switched off for the process, so waiting for the server
// (and a server that went away) does not flood the test output.
//
// Threads: control-thread only, one thread at a time. Owns the jackd child process.
//
// REQUIRES: installed() is true (check it and GTEST_SKIP otherwise).
// REQUIRES: one JackServer at a time per process (the environment variable is process-wide).
// REQUIRES: every JACK client of this process is closed before restart() and before destruction:
//           libjack keeps shared state of the old server while any client of it is open.
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantorell::hushwarden {

class JackServer {
  public:
    // The path of jackd on PATH, or empty.
    static std::string jackdPath() {
        const char* path = std::getenv("PATH");
        std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            if (dir.empty()) continue;
            const std::string candidate = dir + "/jackd";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return {};
    }

    static bool installed() { return !jackdPath().empty(); }

    explicit JackServer(std::uint32_t sampleRate = 48000, std::uint32_t periodFrames = 256)
        : sampleRate_(sampleRate), periodFrames_(periodFrames) {
        lockFd_ = takeTurn();
        static std::atomic<int> counter{0};
        name_ = "hwtest" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        logPath_ = (std::filesystem::temp_directory_path() / (name_ + ".jackd.log")).string();
        jack_set_error_function(+[](const char*) {});
        jack_set_info_function(+[](const char*) {});
        if (const char* previous = std::getenv("JACK_DEFAULT_SERVER")) previousServer_ = previous;
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        try {
            start();
        } catch (...) {
            removeLeftovers();
            restoreEnvironment();
            ::close(lockFd_);
            throw;
        }
    }

    ~JackServer() {
        // A killed server keeps its slot in JACK's registry of servers (eight in all) until a
        // server of the same name stops cleanly, so a killed one is brought back to be stopped.
        if (killed_) {
            try {
                start();
            } catch (...) {
            }
        }
        stop();
        removeLeftovers();
        restoreEnvironment();
        ::close(lockFd_);  // releases the turn
    }

    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    const std::string& name() const { return name_; }
    std::uint32_t sampleRate() const { return sampleRate_; }
    std::uint32_t periodFrames() const { return periodFrames_; }
    bool running() const { return pid_ > 0; }

    // SIGKILL: the server vanishes under its clients without a word.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap();
        killed_ = true;
    }

    // Kills a running server and starts a new one under the same name.
    void restart() {
        kill();
        start();
    }

  private:
    // Waits for this process's turn among the test processes that run JACK servers.
    static int takeTurn() {
        const std::string path =
            (std::filesystem::temp_directory_path() / "hushwarden-jack-tests.lock").string();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) throw std::runtime_error("JackServer: cannot open " + path);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd);
                throw std::runtime_error("JackServer: cannot lock " + path);
            }
        }
        return fd;
    }

    void start() {
        const std::string jackd = jackdPath();
        if (jackd.empty()) throw std::runtime_error("JackServer: jackd is not installed");
        const std::vector<std::string> args = {jackd, "-n",
                                               name_, "-r",
                                               "-t",  "5000",
                                               "-d",  "dummy",
                                               "-r",  std::to_string(sampleRate_),
                                               "-p",  std::to_string(periodFrames_)};
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);

        // Everything the child needs is prepared above: between fork and exec it makes only
        // async-signal-safe calls.
        const int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) throw std::runtime_error("JackServer: cannot open " + logPath_);
        const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            if (nullFd >= 0) ::dup2(nullFd, STDIN_FILENO);
            ::dup2(logFd, STDOUT_FILENO);
            ::dup2(logFd, STDERR_FILENO);
            ::close_range(3, ~0U, 0);  // no descriptor of the test process (JACK sockets) leaks in
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(logFd);
        if (nullFd >= 0) ::close(nullFd);
        if (pid < 0) throw std::runtime_error("JackServer: fork failed");
        pid_ = pid;
        killed_ = false;
        waitUntilReady();
    }

    // Polls with a probe client until the server accepts clients.
    void waitUntilReady() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("JackServer: jackd exited while starting:\n" + log());
            }
            jack_status_t jackStatus{};
            jack_client_t* probe = jack_client_open(
                "hwprobe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                &jackStatus, name_.c_str());
            if (probe != nullptr) {
                jack_client_close(probe);
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("JackServer: jackd did not accept clients in time:\n" +
                                         log());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        reap();
    }

    void reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // jackd's files of this server name in /dev/shm (sockets, semaphores of its clients) that a
    // killed server or its clients leave behind, and the log. The name is unique to this fixture.
    void removeLeftovers() {
        std::error_code ignored;
        std::filesystem::remove(logPath_, ignored);
        const std::string socketPrefix = "jack_" + name_ + "_";
        const std::string semaphoreInfix = "_" + name_ + "_";
        std::vector<std::filesystem::path> stale;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
            const std::string file = entry.path().filename().string();
            if (file.rfind(socketPrefix, 0) == 0 ||
                (file.rfind("jack_sem.", 0) == 0 &&
                 file.find(semaphoreInfix) != std::string::npos)) {
                stale.push_back(entry.path());
            }
        }
        for (const auto& path : stale) std::filesystem::remove(path, ignored);
    }

    void restoreEnvironment() {
        if (previousServer_) {
            ::setenv("JACK_DEFAULT_SERVER", previousServer_->c_str(), 1);
        } else {
            ::unsetenv("JACK_DEFAULT_SERVER");
        }
    }

    std::string log() const {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::uint32_t sampleRate_;
    std::uint32_t periodFrames_;
    std::string name_;
    std::string logPath_;
    std::optional<std::string> previousServer_;
    int lockFd_ = -1;
    pid_t pid_ = -1;
    bool killed_ = false;  // killed by kill() and not started since
};

}  // namespace vantorell::hushwarden
