// Runs the built service executable from a temporary executable folder of its own.
//
// The executable is copied into the folder (it finds config/, data/ and model/ beside its own
// file), started with its log captured, and stopped with the console interrupt.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Poco/Exception.h"
#include "Poco/Net/Net.h"
#include "Poco/Net/ServerSocket.h"
#include "Poco/Pipe.h"
#include "Poco/PipeStream.h"
#include "Poco/Process.h"

namespace vantorell::hushwarden::test {

namespace fs = std::filesystem;

// Starts the socket library for this process once (WSAStartup on Windows; nothing elsewhere).
// The service's process does it in its web server; a test process that only talks to the
// service must do it before its first socket.
inline void startNetworkOnce() {
    static const bool started = (Poco::Net::initializeNetwork(), true);
    (void)started;
}

// A port on 127.0.0.1 that was free a moment ago.
inline Poco::UInt16 freeLoopbackPort() {
    startNetworkOnce();
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExeFolder {
  public:
    explicit ExeFolder(const std::string& tag) {
        dir_ = fs::temp_directory_path() / ("hw-exe-" + std::to_string(::getpid()) + "-" + tag);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy_file(HUSHWARDEN_EXE, exe(), fs::copy_options::overwrite_existing);
    }
    ~ExeFolder() { fs::remove_all(dir_); }
    ExeFolder(const ExeFolder&) = delete;
    ExeFolder& operator=(const ExeFolder&) = delete;

    const fs::path& dir() const { return dir_; }
    fs::path exe() const { return dir_ / "vantorell-hushwarden-svc"; }
    fs::path configFile() const { return dir_ / "config" / "hushwarden.cfg"; }
    fs::path example() const { return dir_ / "config" / "hushwarden.cfg.example"; }
    fs::path database() const { return dir_ / "data" / "hushwarden.db"; }

    // The shipped example, with `extra` lines appended (later keys win).
    void installExample(const std::string& extra = {}) {
        const std::string shipped =
            readText(fs::path(HUSHWARDEN_SOURCE_DIR) / "config" / "hushwarden.cfg.example");
        writeText(example(), shipped + "\n" + extra);
    }

  private:
    fs::path dir_;
};

// The service's output (stdout and stderr through one pipe), read line by line on a thread of
// its own. The reader normally ends at the end of the output, once the process has ended. A
// process the service started may still hold the pipe's write end after the service died (under
// Wine the desktop process it brings up inherits the service's stderr), and a blocked read cannot
// be cancelled portably; so the reader's state is shared with its thread, and a reader that has
// not seen the end a few seconds after the process ended is left to run out with the test
// program.
class ServiceOutput {
  public:
    explicit ServiceOutput(Poco::Pipe pipe) : state_(std::make_shared<State>()) {
        state_->pipe = std::move(pipe);
        reader_ = std::thread([state = state_] { read(*state); });
    }
    ~ServiceOutput() { finish(std::chrono::seconds(5)); }
    ServiceOutput(const ServiceOutput&) = delete;
    ServiceOutput& operator=(const ServiceOutput&) = delete;

    // Waits until a line contains `text`; false when the deadline passes or the output ends.
    bool waitForLine(const std::string& text, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] {
            return findLocked(text) || state_->ended;
        }) && findLocked(text);
    }
    bool hasLine(const std::string& text) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return findLocked(text);
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        std::string all;
        for (const auto& line : state_->lines) all += line + "\n";
        return all;
    }

    // After the process has ended: waits up to `grace` for the rest of its output, then stops
    // waiting for more.
    void finish(std::chrono::seconds grace) {
        if (!reader_.joinable()) return;
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (state_->changed.wait_for(lock, grace, [&] { return state_->ended; })) {
            lock.unlock();
            reader_.join();
            return;
        }
        state_->ended = true;
        state_->changed.notify_all();
        lock.unlock();
        std::cerr << "service output still open " << grace.count()
                  << " s after the process ended (another process holds the pipe); not waiting"
                     " for its end\n";
        reader_.detach();
    }

  private:
    struct State {
        Poco::Pipe pipe;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
        bool ended = false;
    };

    static void read(State& state) {
        Poco::PipeInputStream in(state.pipe);
        std::string line;
        while (std::getline(in, line)) {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.lines.push_back(line);
            state.changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(state.mutex);
        state.ended = true;
        state.changed.notify_all();
    }

    bool findLocked(const std::string& text) const {
        for (const auto& line : state_->lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::shared_ptr<State> state_;
    std::thread reader_;
};

class ServiceProcess {
  public:
    explicit ServiceProcess(const ExeFolder& folder, std::vector<std::string> args = {})
        : handle_(launch(folder, args)), output_(outPipe_) {
        startNetworkOnce();  // the caller talks to the service next
    }
    ~ServiceProcess() {
        if (!exited_) {
            try {
                killHard();
            } catch (const Poco::Exception&) {
            }
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Waits until a log line contains `text`; false when the deadline passes or the log ends.
    bool waitForLine(const std::string& text,
                     std::chrono::seconds timeout = std::chrono::seconds(60)) {
        return output_.waitForLine(text, timeout);
    }
    bool hasLine(const std::string& text) { return output_.hasLine(text); }
    std::string log() { return output_.text(); }

    // Whether the process has not exited yet.
    bool running() {
        if (exited_) return false;
        const int code = handle_.tryWait();  // reaps the process once it has ended
        if (code == -1) return true;
        ended(code);
        return false;
    }
    int pid() const { return static_cast<int>(handle_.id()); }

    // SIGKILL (TerminateProcess on Windows), as a crash or a power-less stop would end it:
    // nothing of the service runs after. Killed by id: killing through the handle closes the
    // handle on Windows, and wait() needs it. A process that has ended by itself meanwhile cannot
    // be killed any more, and then wait() collects how it ended.
    int killHard() {
        try {
            Poco::Process::kill(static_cast<Poco::Process::PID>(handle_.id()));
        } catch (const Poco::Exception&) {
            if (running()) throw;
        }
        return wait();
    }

    // Sends the console interrupt and returns the exit code.
    int interrupt() {
        Poco::Process::requestTermination(handle_.id());
        return wait();
    }
    int wait() {
        if (!exited_) ended(handle_.wait());
        return exitCode_;
    }

  private:
    Poco::ProcessHandle launch(const ExeFolder& folder, const std::vector<std::string>& args) {
        return Poco::Process::launch(folder.exe().string(), args, folder.dir().string(), nullptr,
                                     &outPipe_, &outPipe_);
    }
    void ended(int code) {
        exitCode_ = code;
        exited_ = true;
        output_.finish(std::chrono::seconds(5));
    }

    Poco::Pipe outPipe_;  // before handle_ and output_: launching fills it, the reader reads it
    Poco::ProcessHandle handle_;
    ServiceOutput output_;
    bool exited_ = false;
    int exitCode_ = 0;
};

}  // namespace vantorell::hushwarden::test
