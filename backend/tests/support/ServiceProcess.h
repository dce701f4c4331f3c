// Runs the built service executable from a temporary executable folder of its own.
//
// The executable is copied into the folder (it finds config/, data/ and model/ beside its own
// file), started with its log captured, and stopped with the console interrupt.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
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

class ServiceProcess {
  public:
    explicit ServiceProcess(const ExeFolder& folder, std::vector<std::string> args = {})
        : handle_(Poco::Process::launch(folder.exe().string(), args, folder.dir().string(), nullptr,
                                        &outPipe_, &outPipe_)) {
        startNetworkOnce();  // the caller talks to the service next
        reader_ = std::thread([this] { readLines(); });
    }
    ~ServiceProcess() {
        if (!exited_) {
            try {
                killHard();
            } catch (const Poco::Exception&) {
            }
        }
        outPipe_.close(Poco::Pipe::CLOSE_READ);
        if (reader_.joinable()) reader_.join();
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Waits until a log line contains `text`; false when the deadline passes or the log ends.
    bool waitForLine(const std::string& text,
                     std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return findLocked(text) || ended_; }) &&
               findLocked(text);
    }
    bool hasLine(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return findLocked(text);
    }
    std::string log() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

    // Whether the process has not exited yet.
    bool running() {
        if (exited_) return false;
        const int code = handle_.tryWait();  // reaps the process once it has ended
        if (code == -1) return true;
        exitCode_ = code;
        exited_ = true;
        if (reader_.joinable()) reader_.join();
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
        if (exited_) return exitCode_;
        const int code = handle_.wait();
        exitCode_ = code;
        exited_ = true;
        if (reader_.joinable()) reader_.join();
        return code;
    }

  private:
    bool findLocked(const std::string& text) const {
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    void readLines() {
        Poco::PipeInputStream in(outPipe_);
        std::string line;
        while (std::getline(in, line)) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    Poco::Pipe outPipe_;
    Poco::ProcessHandle handle_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    bool exited_ = false;
    int exitCode_ = 0;
};

}  // namespace vantorell::hushwarden::test
