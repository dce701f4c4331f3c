// Collects the lines logged on one logger while the capture lives, and waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Poco/AutoPtr.h"
#include "Poco/Channel.h"
#include "Poco/Logger.h"
#include "Poco/Message.h"

namespace vantorell::hushwarden::test {

// Puts a sink in place of the named logger's channel, so messages land in a shared list and do not
// reach the previous channel meanwhile. The logging thread appends under the mutex and then
// signals; test threads read or wait on the same list under that mutex. Destruction gives the
// logger its earlier channel and level back.
class LogCapture {
  public:
    struct Line {
        int priority;
        std::string text;
    };

    explicit LogCapture(const std::string& logger)
        : logger_(Poco::Logger::get(logger)), channel_(new Sink(*this)) {
        // Both must be read before the setters below overwrite them, or the destructor would have
        // nothing to restore.
        previous_ = logger_.getChannel();
        previousLevel_ = logger_.getLevel();
        logger_.setChannel(channel_);
        // Debug messages and anything more severe get through; trace messages are still dropped.
        logger_.setLevel(Poco::Message::PRIO_DEBUG);
    }
    ~LogCapture() {
        logger_.setChannel(previous_);
        logger_.setLevel(previousLevel_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy, so the caller can iterate while other threads keep logging.
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Number of lines that contain `text`.
    int count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        // Adds 0 or 1 per line: a line holding the text twice counts once.
        for (const auto& line : lines_) n += line.text.find(text) != std::string::npos;
        return n;
    }
    bool has(const std::string& text) const { return count(text) > 0; }
    // Waits until at least `times` lines contain `text`.
    bool waitFor(const std::string& text, int times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // Lines logged before the call count too, as the predicate runs before the first sleep. It
        // repeats the loop of count() because calling that here would lock the non-recursive mutex
        // twice.
        return changed_.wait_for(lock, timeout, [&] {
            int n = 0;
            for (const auto& line : lines_) n += line.text.find(text) != std::string::npos;
            return n >= times;
        });
    }
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& line : lines_) all += line.text + "\n";
        return all;
    }

  private:
    class Sink : public Poco::Channel {
      public:
        explicit Sink(LogCapture& owner) : owner_(owner) {}
        void log(const Poco::Message& msg) override {
            {
                std::lock_guard<std::mutex> lock(owner_.mutex_);
                owner_.lines_.push_back({msg.getPriority(), msg.getText()});
            }
            // Signalled after the lock is released, so a woken waiter can take the mutex at once.
            owner_.changed_.notify_all();
        }

      private:
        LogCapture& owner_;
    };

    Poco::Logger& logger_;
    Poco::AutoPtr<Poco::Channel> channel_;
    Poco::Channel::Ptr previous_;
    int previousLevel_ = 0;
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Line> lines_;
};

}  // namespace vantorell::hushwarden::test
