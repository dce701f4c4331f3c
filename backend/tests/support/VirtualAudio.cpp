/*
 * Simulates sound cards in memory behind the AudioDevice interface, with callbacks that run only
 * when a test asks for one. The backend and the devices it creates share one VirtualAudioState,
 * whose mutex also guards each device's stream fields. Tests add cards and plan failures through
 * the backend; the code under test opens and starts streams on a device; runCallback() then finds
 * a running stream and calls its callback on the test's own thread. The mutex is released during
 * that call, and an in-flight count keeps stop, close and destruction waiting until it returns.
 */
#include "support/VirtualAudio.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "engine/audio/AudioApiName.h"

namespace vantorell::hushwarden {

namespace {

// Card ids count up from here, which leaves 0 free to mean "no device" in the stream fields and in
// defaultDevice().
constexpr std::uint32_t kFirstCardId = 129;
constexpr std::uint32_t kDefaultFrames = 256;

// A planned failure for the next `times` matching calls. With times = 2 and a stream name set, two
// calls for that stream fail and the third goes through; calls for other streams use up nothing.
struct FailurePlan {
    AudioError code = AudioError::NoError;
    std::string text;
    int times = 0;
    std::string streamName;  // empty: any stream

    // Consumes one failure when the plan applies to `name`.
    bool take(const std::string& name) {
        if (times <= 0 || (!streamName.empty() && streamName != name)) return false;
        --times;
        return true;
    }
};

// Declared ahead so that the shared state can list devices, whose class in turn needs the complete
// state.
class VirtualAudioDevice;

}  // namespace

// Everything the backend and its device objects share; every field is guarded by `mutex`.
struct VirtualAudioState {
    std::mutex mutex;
    std::condition_variable callbackDone;  // notified whenever a callback returns
    std::vector<AudioApi> compiled;
    std::vector<std::pair<std::uint32_t, VirtualCard>> cards;  // id, card; in list order
    // Only ever incremented, so a card that is removed and added again gets a new id, and a stream
    // opened on the old id does not come back to life.
    std::uint32_t nextId = kFirstCardId;
    FailurePlan openFailure;
    FailurePlan startFailure;
    std::string createFailureText;
    int createFailures = 0;
    std::vector<VirtualOpenRecord> opens;
    // Not owned: each device enters itself in its constructor and leaves in its destructor.
    std::vector<VirtualAudioDevice*> devices;  // live device objects, oldest first

    // The pointer goes into the `cards` vector, so it is good only while the mutex stays held;
    // adding or removing a card may invalidate it.
    const VirtualCard* card(std::uint32_t id) const {
        for (const auto& [cardId, card] : cards) {
            if (cardId == id) return &card;
        }
        return nullptr;
    }

    // The first card flagged as default wins; without a flag it is the first card with channels on
    // that side, and 0 if there is none. Cards of 0 and 2 inputs, neither flagged, give the second
    // one as default input.
    std::uint32_t defaultDevice(bool inputSide) const {
        for (const auto& [id, card] : cards) {
            if (inputSide ? card.isDefaultInput : card.isDefaultOutput) return id;
        }
        for (const auto& [id, card] : cards) {
            if ((inputSide ? card.inputChannels : card.outputChannels) > 0) return id;
        }
        return 0;
    }
};

namespace {

class VirtualAudioDevice final : public AudioDevice {
  public:
    VirtualAudioDevice(std::shared_ptr<VirtualAudioState> state, AudioApi api)
        : state_(std::move(state)), api_(api) {
        std::lock_guard lock(state_->mutex);
        state_->devices.push_back(this);
    }

    ~VirtualAudioDevice() override {
        std::unique_lock lock(state_->mutex);
        // A callback may still be running on another thread, and runCallback() will call endCall()
        // on this object afterwards; leaving the list earlier would not stop that.
        waitForCallback(lock);
        auto& devices = state_->devices;
        devices.erase(std::remove(devices.begin(), devices.end(), this), devices.end());
    }

    VirtualAudioDevice(const VirtualAudioDevice&) = delete;
    VirtualAudioDevice& operator=(const VirtualAudioDevice&) = delete;

    AudioApi currentApi() override { return api_; }

    std::vector<std::uint32_t> deviceIds() override {
        std::lock_guard lock(state_->mutex);
        std::vector<std::uint32_t> ids;
        for (const auto& entry : state_->cards) ids.push_back(entry.first);
        return ids;
    }

    AudioDeviceInfo deviceInfo(std::uint32_t id) override {
        std::lock_guard lock(state_->mutex);
        AudioDeviceInfo info;
        info.id = id;
        const VirtualCard* card = state_->card(id);
        if (card == nullptr) {
            // An unknown id is not an exception: the caller gets an info with only the id filled
            // in, and the reason through errorText().
            errorText_ = "VirtualAudio: device id " + std::to_string(id) + " not found";
            return info;
        }
        info.name = card->name;
        info.inputChannels = card->inputChannels;
        info.outputChannels = card->outputChannels;
        // Compared with the computed default rather than copied from the card's flag, so that it
        // agrees with defaultInputDevice() when no card or more than one is flagged.
        info.isDefaultInput = id == state_->defaultDevice(true);
        info.isDefaultOutput = id == state_->defaultDevice(false);
        info.sampleRates = {card->preferredSampleRate};
        info.preferredSampleRate = card->preferredSampleRate;
        return info;
    }

    std::uint32_t defaultInputDevice() override {
        std::lock_guard lock(state_->mutex);
        return state_->defaultDevice(true);
    }

    std::uint32_t defaultOutputDevice() override {
        std::lock_guard lock(state_->mutex);
        return state_->defaultDevice(false);
    }

    // Logs every attempt, refused ones included, with the parameters as they were passed.
    // `bufferFrames` must not be null: it holds the requested size on entry and is overwritten
    // with the granted size only on success.
    AudioError openStream(const AudioStreamParams* output, const AudioStreamParams* input,
                          std::uint32_t sampleRate, std::uint32_t* bufferFrames,
                          AudioCallback callback, void* userData,
                          const AudioStreamOptions& options) override {
        std::lock_guard lock(state_->mutex);
        VirtualOpenRecord record;
        record.api = api_;
        if (output != nullptr) record.output = *output;
        if (input != nullptr) record.input = *input;
        record.sampleRate = sampleRate;
        record.requestedFrames = *bufferFrames;
        record.options = options;
        record.result =
            tryOpen(output, input, sampleRate, *bufferFrames, callback, userData, options);
        if (record.result == AudioError::NoError) {
            record.grantedFrames = frames_;
            *bufferFrames = frames_;
        }
        state_->opens.push_back(std::move(record));
        return state_->opens.back().result;
    }

    AudioError startStream() override {
        std::lock_guard lock(state_->mutex);
        if (!open_) return fail(AudioError::Warning, "VirtualAudio: no open stream to start");
        if (running_) return fail(AudioError::Warning, "VirtualAudio: the stream is running");
        // Asked after the two state checks, so a start that would be refused anyway does not use
        // up a planned failure.
        if (state_->startFailure.take(streamName_)) {
            return fail(state_->startFailure.code, state_->startFailure.text);
        }
        running_ = true;
        return AudioError::NoError;
    }

    AudioError stopStream() override {
        std::unique_lock lock(state_->mutex);
        if (!running_) return fail(AudioError::Warning, "VirtualAudio: the stream is not running");
        // Cleared before the wait: waiting releases the mutex, and runCallback() must not pick
        // this stream again in the meantime. Calling this from inside the stream's own callback
        // would wait for itself.
        running_ = false;
        waitForCallback(lock);
        return AudioError::NoError;
    }

    // Works in any state, also on a device with no open stream. The callback and its user data are
    // forgotten only after the call in flight has returned; from then on the caller may free what
    // `userData` points to.
    void closeStream() override {
        std::unique_lock lock(state_->mutex);
        running_ = false;
        waitForCallback(lock);
        open_ = false;
        streamName_.clear();
        outputDevice_ = inputDevice_ = 0;
        outputChannels_ = inputChannels_ = 0;
        frames_ = 0;
        callback_ = nullptr;
        userData_ = nullptr;
    }

    bool isStreamRunning() override {
        std::lock_guard lock(state_->mutex);
        return running_;
    }

    bool isStreamOpen() override {
        std::lock_guard lock(state_->mutex);
        return open_;
    }

    std::string errorText() override {
        std::lock_guard lock(state_->mutex);
        return errorText_;
    }

    // The rest is for VirtualAudioBackend, which calls it with the state's mutex held.

    VirtualStreamState snapshot() const {
        VirtualStreamState s;
        s.api = api_;
        s.streamName = streamName_;
        s.open = open_;
        s.running = running_;
        s.outputDevice = outputDevice_;
        s.inputDevice = inputDevice_;
        s.outputChannels = outputChannels_;
        s.inputChannels = inputChannels_;
        s.grantedFrames = frames_;
        return s;
    }

    // Whether runCallback may reach this stream: running, and every card it uses still present.
    bool deliverable() const {
        if (!running_) return false;
        if (outputDevice_ != 0 && state_->card(outputDevice_) == nullptr) return false;
        if (inputDevice_ != 0 && state_->card(inputDevice_) == nullptr) return false;
        return true;
    }

    bool usesCard(const std::string& cardName) const {
        for (const std::uint32_t id : {outputDevice_, inputDevice_}) {
            const VirtualCard* card = id != 0 ? state_->card(id) : nullptr;
            if (card != nullptr && card->name == cardName) return true;
        }
        return false;
    }

    const std::string& streamName() const { return streamName_; }

    // A copy of the stream's fields, taken under the mutex, so that the callback can run without
    // holding it.
    struct Call {
        AudioCallback callback;
        void* userData;
        std::uint32_t outputChannels;
        std::uint32_t inputChannels;
        double streamTime;
    };

    // Marks a callback in flight and hands out what it needs; endCall() must follow.
    Call beginCall(std::uint32_t frames) {
        ++inFlight_;
        // The time handed out is that of the block's start; the clock moves on afterwards. At
        // 48000 Hz with blocks of 480 frames the calls see 0.0, 0.01, 0.02.
        Call call{callback_, userData_, outputChannels_, inputChannels_, streamTime_};
        if (sampleRate_ > 0) streamTime_ += static_cast<double>(frames) / sampleRate_;
        return call;
    }

    // A nonzero result from the callback stops the stream but leaves it open, so it can be started
    // again or closed. The notification wakes a stop, close or destructor waiting for the count to
    // reach 0.
    void endCall(int callbackResult) {
        --inFlight_;
        if (callbackResult != 0) running_ = false;
        state_->callbackDone.notify_all();
    }

  private:
    AudioError fail(AudioError code, std::string text) {
        errorText_ = std::move(text);
        return code;
    }

    void waitForCallback(std::unique_lock<std::mutex>& lock) {
        // The wait gives up the mutex, which endCall() needs to be held by its caller; blocking
        // without releasing it would never end.
        state_->callbackDone.wait(lock, [this] { return inFlight_ == 0; });
    }

    // Checks everything before it changes any stream field, so a refused open leaves the device as
    // it was apart from the error text. Called with the mutex held.
    AudioError tryOpen(const AudioStreamParams* output, const AudioStreamParams* input,
                       std::uint32_t sampleRate, std::uint32_t requestedFrames,
                       AudioCallback callback, void* userData, const AudioStreamOptions& options) {
        if (open_) return fail(AudioError::InvalidUse, "VirtualAudio: a stream is already open");
        if (output == nullptr && input == nullptr) {
            return fail(AudioError::InvalidUse, "VirtualAudio: no output or input parameters");
        }
        if (callback == nullptr || sampleRate == 0) {
            return fail(AudioError::InvalidParameter, "VirtualAudio: no callback or sample rate");
        }
        // Comes after the checks for misuse but before the cards are looked at, so a planned
        // failure hides an unknown device or a bad channel range.
        if (state_->openFailure.take(options.streamName)) {
            return fail(state_->openFailure.code, state_->openFailure.text);
        }
        std::uint32_t granted = 0;
        for (const bool outputSide : {true, false}) {
            const AudioStreamParams* params = outputSide ? output : input;
            if (params == nullptr) continue;
            const VirtualCard* card = state_->card(params->deviceId);
            if (card == nullptr) {
                return fail(
                    AudioError::InvalidDevice,
                    "VirtualAudio: device id " + std::to_string(params->deviceId) + " not found");
            }
            const std::uint32_t available = outputSide ? card->outputChannels : card->inputChannels;
            // The requested channels must fit behind the first one: on a card with 2 channels,
            // firstChannel 0 with 2 channels passes, while firstChannel 1 with 2 channels needs 3
            // and is refused.
            if (params->channels == 0 || params->firstChannel + params->channels > available) {
                return fail(AudioError::InvalidParameter,
                            "VirtualAudio: " + card->name + " has " + std::to_string(available) +
                                (outputSide ? " output" : " input") + " channels");
            }
            // The output card is visited first, so its block size wins over the input card's. A
            // size of 0 means the card has no wish: output 0 and input 512 grant 512, and if both
            // are 0 the request counts, or 256 when that is 0 too.
            if (granted == 0) granted = card->grantedFrames;
        }
        if (granted == 0) granted = requestedFrames != 0 ? requestedFrames : kDefaultFrames;

        open_ = true;
        running_ = false;
        streamName_ = options.streamName;
        outputDevice_ = output != nullptr ? output->deviceId : 0;
        inputDevice_ = input != nullptr ? input->deviceId : 0;
        outputChannels_ = output != nullptr ? output->channels : 0;
        inputChannels_ = input != nullptr ? input->channels : 0;
        sampleRate_ = sampleRate;
        frames_ = granted;
        callback_ = callback;
        userData_ = userData;
        streamTime_ = 0.0;
        return AudioError::NoError;
    }

    // Shared ownership: a device may outlive the backend that created it and still lock this mutex
    // in its destructor.
    const std::shared_ptr<VirtualAudioState> state_;
    const AudioApi api_;
    // Guarded by state_->mutex.
    std::string errorText_;
    bool open_ = false;
    bool running_ = false;
    std::string streamName_;
    std::uint32_t outputDevice_ = 0;
    std::uint32_t inputDevice_ = 0;
    std::uint32_t outputChannels_ = 0;
    std::uint32_t inputChannels_ = 0;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t frames_ = 0;
    AudioCallback callback_ = nullptr;
    void* userData_ = nullptr;
    double streamTime_ = 0.0;
    // Callbacks between beginCall() and endCall(); a count rather than a flag, as runCallback()
    // may be entered from several threads.
    int inFlight_ = 0;
};

}  // namespace

VirtualAudioBackend::VirtualAudioBackend(std::vector<AudioApi> compiledApis)
    : state_(std::make_shared<VirtualAudioState>()) {
    // Keeps the list from being empty, which create() relies on when it falls back to the first
    // entry.
    if (compiledApis.empty()) compiledApis.push_back(AudioApi::Dummy);
    state_->compiled = std::move(compiledApis);
}

VirtualAudioBackend::~VirtualAudioBackend() = default;

std::unique_ptr<AudioDevice> VirtualAudioBackend::create(AudioApi api) {
    AudioApi chosen = api;
    {
        // The lock ends with this block because the device's constructor takes the same mutex,
        // which is not recursive.
        std::lock_guard lock(state_->mutex);
        if (state_->createFailures > 0) {
            --state_->createFailures;
            throw std::runtime_error(state_->createFailureText);
        }
        const auto& compiled = state_->compiled;
        if (std::find(compiled.begin(), compiled.end(), api) == compiled.end()) {
            // An API that is not in the list does not fail: the device is made for the first
            // listed one, and currentApi() reports that choice.
            chosen = compiled.front();
        }
    }
    return std::make_unique<VirtualAudioDevice>(state_, chosen);
}

std::vector<AudioApi> VirtualAudioBackend::compiledApis() {
    std::lock_guard lock(state_->mutex);
    return state_->compiled;
}

std::string VirtualAudioBackend::apiName(AudioApi api) {
    return apiShortName(api);
}

std::uint32_t VirtualAudioBackend::addCard(VirtualCard card) {
    std::lock_guard lock(state_->mutex);
    const std::uint32_t id = state_->nextId++;
    state_->cards.emplace_back(id, std::move(card));
    return id;
}

// Removes the first card of that name and leaves open streams alone; those using it can no longer
// be reached by runCallback().
bool VirtualAudioBackend::removeCard(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    auto& cards = state_->cards;
    const auto it = std::find_if(cards.begin(), cards.end(),
                                 [&](const auto& entry) { return entry.second.name == name; });
    if (it == cards.end()) return false;
    cards.erase(it);
    return true;
}

void VirtualAudioBackend::failOpen(AudioError code, std::string text, int times,
                                   std::string streamName) {
    std::lock_guard lock(state_->mutex);
    // Replaces an earlier plan, with whatever was left of its count, instead of adding to it.
    state_->openFailure = {code, std::move(text), times, std::move(streamName)};
}

void VirtualAudioBackend::failStart(AudioError code, std::string text, int times,
                                    std::string streamName) {
    std::lock_guard lock(state_->mutex);
    state_->startFailure = {code, std::move(text), times, std::move(streamName)};
}

void VirtualAudioBackend::failCreate(std::string text, int times) {
    std::lock_guard lock(state_->mutex);
    state_->createFailureText = std::move(text);
    state_->createFailures = times;
}

void VirtualAudioBackend::clearFailures() {
    std::lock_guard lock(state_->mutex);
    state_->openFailure = {};
    state_->startFailure = {};
    state_->createFailures = 0;
}

// Runs one block on the calling thread. Returns nullopt when no running stream matches, and an
// empty vector when the stream has no output side.
std::optional<std::vector<float>> VirtualAudioBackend::runCallback(
    const std::string& target, std::uint32_t frames, unsigned status,
    const std::vector<float>& input) {
    VirtualAudioDevice* device = nullptr;
    VirtualAudioDevice::Call call{};
    {
        std::lock_guard lock(state_->mutex);
        // Stream names are tried across all devices before card names, so a stream named like a
        // card is preferred; among equals the oldest device wins.
        for (VirtualAudioDevice* candidate : state_->devices) {
            if (candidate->deliverable() && candidate->streamName() == target) {
                device = candidate;
                break;
            }
        }
        if (device == nullptr) {
            for (VirtualAudioDevice* candidate : state_->devices) {
                if (candidate->deliverable() && candidate->usesCard(target)) {
                    device = candidate;
                    break;
                }
            }
        }
        if (device == nullptr) return std::nullopt;
        const VirtualStreamState stream = device->snapshot();
        const std::size_t inputSamples = std::size_t{frames} * stream.inputChannels;
        // Checked before beginCall(), so that the throw leaves no call in flight. A stereo input
        // with 256 frames needs 512 samples; a stream without input accepts only an empty vector.
        if (!input.empty() && input.size() != inputSamples) {
            throw std::invalid_argument("VirtualAudio: runCallback for '" + target + "' needs " +
                                        std::to_string(inputSamples) + " input samples, got " +
                                        std::to_string(input.size()));
        }
        // Taken under the same lock as the search, so the stream cannot be closed between being
        // found and being marked as in flight.
        call = device->beginCall(frames);
    }

    // The device cannot go away while the call is in flight: its destruction waits for endCall.
    std::vector<float> in;
    if (call.inputChannels > 0) {
        if (input.empty()) {
            in.assign(std::size_t{frames} * call.inputChannels, 0.0f);
        } else {
            in = input;
        }
    }
    std::vector<float> out(std::size_t{frames} * call.outputChannels, 0.0f);
    int result = 0;
    try {
        // Made without the mutex, so the callback may itself query the device or the backend. A
        // side the stream does not use is passed as null.
        result = call.callback(call.outputChannels > 0 ? out.data() : nullptr,
                               call.inputChannels > 0 ? in.data() : nullptr, frames,
                               call.streamTime, status, call.userData);
    } catch (...) {
        // A throwing callback is the caller's bug to see; the stream must still be closable.
        std::lock_guard lock(state_->mutex);
        // Passing 0 leaves the stream running after the exception; only the in-flight count is
        // taken back.
        device->endCall(0);
        throw;
    }
    std::lock_guard lock(state_->mutex);
    device->endCall(result);
    return out;
}

std::vector<VirtualOpenRecord> VirtualAudioBackend::opens() const {
    std::lock_guard lock(state_->mutex);
    return state_->opens;
}

void VirtualAudioBackend::clearOpens() {
    std::lock_guard lock(state_->mutex);
    state_->opens.clear();
}

std::vector<VirtualStreamState> VirtualAudioBackend::streams() const {
    std::lock_guard lock(state_->mutex);
    std::vector<VirtualStreamState> result;
    for (const VirtualAudioDevice* device : state_->devices) result.push_back(device->snapshot());
    return result;
}

}  // namespace vantorell::hushwarden
