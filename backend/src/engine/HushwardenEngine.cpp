/*
 * Runs the life of the engine's instances: it opens their audio streams, closes them, recovers
 * from failed opens and reports their status. start() opens each instance and then starts the
 * monitor thread; stop() undoes this in reverse. An open resolves the devices, opens one duplex
 * stream or a capture and output pair joined by a bridge, loads the denoiser, prepares the chain
 * and only then starts the streams; a failure on the way ends in failInstance. Locks are taken in
 * the order lifecycle, instance, configuration: the instance mutex covers streams, the
 * configuration mutex covers settings, chain set-up and error texts. Events leave through a sender
 * that queues them.
 */
#include "engine/HushwardenEngine.h"

#include <algorithm>
#include <stdexcept>

#include "Poco/Exception.h"
#include "Poco/Logger.h"
#include "common/ErrorText.h"
#include "dfnet/DfEngine.h"
#include "engine/DenoiserLoader.h"
#include "engine/DeviceResolver.h"
#include "engine/SplitBridge.h"
#include "engine/SteadyClock.h"
#include "engine/audio/AudioApiName.h"

namespace vantorell::hushwarden {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.engine");
}

// Builds the options for one stream. The name carries the instance number from 1 and the suffix,
// so the two streams of a split instance differ: index 0 gives names ending in "1.in" and "1.out".
AudioStreamOptions streamOptions(std::uint32_t index, const char* suffix, bool exclusive,
                                 bool realtime) {
    AudioStreamOptions options;
    options.streamName = "vantorell.hushwarden." + std::to_string(index + 1) + suffix;
    options.hogDevice = exclusive;
    options.scheduleRealtime = realtime;
    options.numberOfBuffers = 0;
    options.priority = 0;
    return options;
}

}  // namespace

// Brings the configuration into the range of 1 to kMaxInstances entries before creating one
// instance for each: an empty list gains a default entry, and entries past the limit are dropped.
// No stream is opened here.
HushwardenEngine::HushwardenEngine(EngineConfig config, std::shared_ptr<AudioBackend> audio,
                                   std::shared_ptr<DfEngineFactory> denoiser)
    : audio_(std::move(audio)), denoiser_(std::move(denoiser)) {
    core_.config = std::move(config);
    if (core_.config.instances.empty()) core_.config.instances.emplace_back();
    if (core_.config.instances.size() > kMaxInstances) core_.config.instances.resize(kMaxInstances);
    callbacks_.setRealtime(core_.config.realtime);
    for (std::uint32_t i = 0; i < core_.config.instances.size(); ++i) {
        // Each instance sits in its own allocation, so the raw pointer published to the callbacks
        // stays valid when the vector grows.
        core_.instances.push_back(std::make_unique<EngineInstance>());
        callbacks_.publish(i, core_.instances.back().get());
    }
}

// Stops first, which joins the monitor thread and closes the streams, and only then removes the
// sinks, so the monitor is no longer sending when they go. On an engine that is not started,
// stop() does nothing.
HushwardenEngine::~HushwardenEngine() {
    stop();
    std::lock_guard<std::mutex> lock(core_.configMutex);
    core_.broadcast = nullptr;
    sender_->setSink(nullptr);
}

// Installs or removes the receiver of events. The sender gets the sink before `core_.broadcast` is
// set, so an event posted through the new function already finds its receiver. An empty sink
// clears both.
void HushwardenEngine::setBroadcast(BroadcastSink sink) {
    // Read before the move below, since a moved-from std::function is left in an unspecified
    // state.
    const bool installed = static_cast<bool>(sink);
    sender_->setSink(std::move(sink));
    std::lock_guard<std::mutex> lock(core_.configMutex);
    if (!installed) {
        core_.broadcast = nullptr;
        return;
    }
    // What the engine's threads call: it only queues.
    core_.broadcast = [sender = sender_.get()](EngineEvent event) {
        sender->post(std::move(event));
    };
}

// The counters are read one after another, not as one snapshot, so with events in flight the
// figures need not add up exactly.
HushwardenEngine::BroadcastStats HushwardenEngine::broadcastStats() const {
    BroadcastStats stats;
    stats.posted = sender_->posted();
    stats.delivered = sender_->delivered();
    stats.droppedTicks = sender_->droppedTicks();
    stats.droppedDocuments = sender_->droppedDocuments();
    return stats;
}

EngineConfig HushwardenEngine::currentConfig() const {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    return core_.config;
}

std::uint32_t HushwardenEngine::instanceCount() const {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    return static_cast<std::uint32_t>(core_.config.instances.size());
}

// Reads one instance's status under the instance mutex, which keeps its streams from being opened
// or closed meanwhile. An index out of range returns the default status rather than an error. It
// waits for an open under way, model load included.
HushwardenEngine::InstanceStatus HushwardenEngine::instanceStatus(std::uint32_t index) const {
    InstanceStatus status;
    std::lock_guard<std::mutex> instanceLock(core_.instanceMutex);
    if (index >= core_.instances.size()) return status;
    const EngineInstance& instance = *core_.instances[index];
    status.running = instance.running;
    status.streamOpen = instance.mainStream != nullptr && instance.mainStream->isStreamOpen();
    status.splitActive = instance.splitActive;
    status.inChannels = instance.inChannels.load(std::memory_order_relaxed);
    status.outChannels = instance.outChannels.load(std::memory_order_relaxed);
    status.streamFrames = instance.streamFrames;
    status.xrunUnderflows = instance.xrunUnderflows.load(std::memory_order_relaxed);
    status.xrunOverflows = instance.xrunOverflows.load(std::memory_order_relaxed);
    status.resyncCount = instance.resyncCount.load(std::memory_order_relaxed);
    status.silencedBlocks = instance.silencedBlocks.load(std::memory_order_relaxed);
    status.sustainedXruns = instance.sustainedXruns.load(std::memory_order_relaxed);
    status.meters = instance.chain.meters();
    status.paramSnapshots = instance.chain.snapshotsPublished();
    status.asrcActive = instance.asrcOn.load(std::memory_order_acquire);
    // The bridge's figures are read only while it is on; otherwise these fields keep their
    // defaults.
    if (status.asrcActive) {
        status.asrcPriming = instance.priming.load(std::memory_order_relaxed);
        status.asrcDriftPpm = instance.asrc.driftPpm();
        status.asrcFillPct = instance.asrc.fillPercent();
    }
    // Taken second, to keep the lock order. The two texts below are written under this mutex by
    // openInstance and failInstance, so a read without it could meet a string in the middle of a
    // change.
    std::lock_guard<std::mutex> configLock(core_.configMutex);
    status.lastError = instance.lastError;
    status.modelLoaded = instance.modelLoaded;
    return status;
}

// The visitor runs with the instance mutex held and that mutex is not recursive, so calling
// devicesList(), instanceStatus() or reopenInstance() from inside it would deadlock.
void HushwardenEngine::forEachInstanceLocked(const InstanceVisitor& each) {
    std::lock_guard<std::mutex> lock(core_.instanceMutex);
    for (std::uint32_t i = 0; i < core_.instances.size(); ++i) each(i, *core_.instances[i]);
}

std::string HushwardenEngine::lastErrorOf(const EngineInstance& instance) const {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    return instance.lastError;
}

// Walks all kMaxInstances slots and skips the empty ones. The visitor must not call anything that
// takes the configuration mutex, such as lastErrorOf() or broadcastSink().
void HushwardenEngine::forEachInstanceUnderConfig(const ConfigVisitor& each) {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
        if (EngineInstance* instance = instanceAt(i)) each(i, *instance, core_.config.sampleRate);
    }
}

// Hands out a copy so that the caller can invoke the sink after the mutex is released; the result
// is empty when none is installed.
MonitoredEngine::Sink HushwardenEngine::broadcastSink() const {
    std::lock_guard<std::mutex> lock(core_.configMutex);
    return core_.broadcast;
}

// Turns a failed audio call into an exception that openInstance catches; a warning counts as
// success. When the device has no text, the number is used: code 4 at "openStream" gives "rtaudio
// openStream: error code 4".
void HushwardenEngine::checkRt(AudioDevice& api, AudioError code, const std::string& step) {
    if (code == AudioError::NoError || code == AudioError::Warning) return;
    std::string text = api.errorText();
    if (text.empty()) text = "error code " + std::to_string(static_cast<int>(code));
    throw std::runtime_error("rtaudio " + step + ": " + text);
}

// Opens instance `index` and returns whether it streams; on failure the reason is in `lastError`.
// REQUIRES: the instance mutex is held and the configuration mutex is not, since this method takes
// the latter several times. An instance that is already open goes through closeInstance first, as
// reopenInstance does.
bool HushwardenEngine::openInstance(std::uint32_t index) {
    if (index >= core_.instances.size()) return false;
    EngineInstance& instance = *core_.instances[index];
    instance.running = false;

    // What the open needs is copied here; the slow part (the model load) then runs with only
    // the instance mutex held, and its result is installed under the configuration mutex.
    InstanceConfig wanted;
    std::string deviceIn, deviceOut, model, api, asrcMode, modelDir;
    std::uint32_t sampleRate = 0, bufferFrames = 0;
    bool exclusive = false, realtime = false;
    {
        std::lock_guard<std::mutex> lock(core_.configMutex);
        instance.lastError.clear();
        if (index >= core_.config.instances.size()) return false;
        wanted = core_.config.instances[index];
        modelDir = core_.config.modelDir;
        deviceIn = wanted.deviceIn;
        deviceOut = wanted.deviceOut;
        model = wanted.model;
        api = core_.config.api;
        sampleRate = core_.config.sampleRate;
        bufferFrames = core_.config.bufferFrames;
        exclusive = core_.config.exclusive;
        realtime = core_.config.realtime;
        asrcMode = core_.config.asrcMode;
    }

    try {
        // Destroys the old device object before the next one is created; assignment alone would
        // keep both alive for a moment.
        instance.mainStream.reset();
        instance.mainStream = audio_->create(apiFromName(api));
    } catch (const std::exception& e) {
        failInstance(index, "rtaudio init: " + exceptionText(e));
        return false;
    }

    try {
        AudioDevice& main = *instance.mainStream;
        const std::vector<std::uint32_t> ids = main.deviceIds();
        if (ids.empty()) throw std::runtime_error("no audio devices available");
        const std::uint32_t defaultIn = main.defaultInputDevice();
        const std::uint32_t defaultOut = main.defaultOutputDevice();

        std::uint32_t inId =
            resolveDevice(main, ids, deviceIn, defaultIn, DeviceSide::Input, index);
        std::uint32_t outId =
            resolveDevice(main, ids, deviceOut, defaultOut, DeviceSide::Output, index);

        const AudioApi current = main.currentApi();
        // ASIO gets a single device for both directions. The output choice wins when one is
        // configured, otherwise the input is used for both: with input id 3 and output id 5, both
        // become 5, or 3 when `deviceOut` is empty.
        if (current == AudioApi::WindowsAsio && inId != outId) {
            inId = outId = deviceOut.empty() ? inId : outId;
            log().information(
                "HushwardenEngine: instance %u ASIO duplex stream requires matching device -> "
                "unified to id=%u",
                index + 1, inId);
        } else if (current == AudioApi::WindowsWasapi && inId == outId) {
            // This case is only logged; the open goes on with the same id on both sides.
            log().warning(
                "HushwardenEngine: instance %u WASAPI input and output device IDs match (id=%u). "
                "RtAudio will operate in WASAPI LOOPBACK mode!",
                index + 1, inId);
        }

        const AudioDeviceInfo inInfo = main.deviceInfo(inId);
        const AudioDeviceInfo outInfo = main.deviceInfo(outId);
        if (inInfo.inputChannels == 0)
            throw std::runtime_error("capture device has no input channels");
        if (outInfo.outputChannels == 0) {
            throw std::runtime_error("playback device has no output channels");
        }
        // At most two channels are opened per side: an 8-channel interface is opened with 2, a
        // mono microphone with 1.
        const std::uint32_t inChannels = std::min<std::uint32_t>(inInfo.inputChannels, 2);
        const std::uint32_t outChannels = std::min<std::uint32_t>(outInfo.outputChannels, 2);
        instance.inChannels.store(inChannels, std::memory_order_relaxed);
        instance.outChannels.store(outChannels, std::memory_order_relaxed);

        bool split = false;
        // Decides between one duplex stream and a pair. ASIO stays duplex whatever the mode says.
        // Elsewhere "on" forces the split, "off" prevents it, and any other value splits only when
        // the two device names yield different adapter keys.
        if (current != AudioApi::WindowsAsio) {
            if (asrcMode == "on") {
                split = true;
            } else if (asrcMode != "off") {
                split = adapterKey(inInfo.name) != adapterKey(outInfo.name);
            }
        }

        // The stream is given this object's address and hands it back to the callbacks, so it is a
        // member of the instance and not a local variable.
        instance.mainTarget = CallbackTarget{&callbacks_, index};
        AudioStreamParams outParams{outId, outChannels, 0};
        // Goes in as the requested block size and is passed by pointer, so the device may change
        // it. Later steps use this value, not the configured one.
        std::uint32_t granted = bufferFrames;
        if (!split) {
            AudioStreamParams inParams{inId, inChannels, 0};
            checkRt(main,
                    main.openStream(&outParams, &inParams, sampleRate, &granted,
                                    &EngineCallbacks::duplex, &instance.mainTarget,
                                    streamOptions(index, "", exclusive, realtime)),
                    "openStream");
        } else {
            // Two cards, two clocks: a capture stream on its own audio-API object, the output
            // stream on the main one, joined by the bridge.
            instance.inputStream.reset();
            instance.inputStream = audio_->create(current);
            AudioDevice& input = *instance.inputStream;
            const std::vector<std::uint32_t> inputIds = input.deviceIds();
            if (inputIds.empty()) throw std::runtime_error("no capture devices available");
            // The device is looked up again in the capture object's own id list, instead of
            // carrying over an id obtained from the main object.
            const std::uint32_t splitInId = resolveDevice(
                input, inputIds, deviceIn, input.defaultInputDevice(), DeviceSide::Input, index);

            instance.inputTarget = CallbackTarget{&callbacks_, index};
            AudioStreamParams inParams{splitInId, inChannels, 0};
            // Kept apart from `granted`, because the two streams may end up with different block
            // sizes; the bridge is given both.
            std::uint32_t grantedIn = bufferFrames;
            checkRt(input,
                    input.openStream(nullptr, &inParams, sampleRate, &grantedIn,
                                     &EngineCallbacks::splitInput, &instance.inputTarget,
                                     streamOptions(index, ".in", exclusive, realtime)),
                    "openStream (input)");
            checkRt(main,
                    main.openStream(&outParams, nullptr, sampleRate, &granted,
                                    &EngineCallbacks::splitOutput, &instance.mainTarget,
                                    streamOptions(index, ".out", exclusive, realtime)),
                    "openStream (output)");
            // The bridge is ready before either stream starts, so the first callback already finds
            // it. A refusal is turned into an exception to share the clean-up of the other
            // failures.
            if (!setUpBridge(instance, index, inInfo.name, outInfo.name, sampleRate, grantedIn,
                             granted)) {
                throw std::runtime_error("libsamplerate init failed");
            }
        }
        instance.streamFrames = granted;

        // The load falls between opening and starting the streams, so however long it takes, no
        // callback is waiting on this instance yet.
        LoadedDenoiser loaded =
            createDenoiser(denoiser_.get(), index, wanted, sampleRate, modelDir);
        {
            std::lock_guard<std::mutex> lock(core_.configMutex);
            try {
                // The record as it is now: setters may have changed it during the load.
                const InstanceConfig& current = core_.config.instances[index];
                instance.chain.prepare(current, sampleRate, granted, index + 1);
                instance.modelLoaded.clear();
                instance.lastError = loaded.refusal;  // the stream runs; the denoiser passes
                if (loaded.engine) {
                    // The engine was loaded with the `wanted` copy and was still local to this
                    // call, so a setter could not reach it. A limit changed from 20 to 30 during
                    // the load is therefore applied here, before the chain takes the engine over;
                    // the same holds for the post-filter below.
                    if (current.attenLim != wanted.attenLim) {
                        loaded.engine->setAttenLim(current.attenLim);
                    }
                    if (current.postFilterBeta != wanted.postFilterBeta) {
                        loaded.engine->setPostFilterBeta(current.postFilterBeta);
                    }
                    instance.chain.attachDenoiser(std::move(loaded.engine), loaded.delaySamples,
                                                  granted);
                    instance.modelLoaded = loaded.model;
                    logDenoiserLatency(index, instance.chain, sampleRate, granted);
                }
            } catch (...) {
                // Leaves no half-prepared chain or stale model name behind. The rethrow releases
                // the configuration mutex on its way to the outer handler, which matters because
                // failInstance locks it again.
                instance.chain.reset();
                instance.modelLoaded.clear();
                throw;
            }
        }

        if (split) {
            // Capture starts first, so samples can reach the bridge before the output callback
            // asks for them.
            checkRt(*instance.inputStream, instance.inputStream->startStream(),
                    "startStream (input)");
            checkRt(main, main.startStream(), "startStream (output)");
        } else {
            checkRt(main, main.startStream(), "startStream");
        }

        // Both callback stamps start at the present time, so a stall is measured from this open
        // and not from a stamp left by the previous stream. The xrun counts are cleared for the
        // same reason: they belong to the old stream.
        const std::int64_t now = callbacks_.engineNowNs();
        instance.running = true;
        instance.lastCallbackNs.store(now, std::memory_order_relaxed);
        instance.lastInputCallbackNs.store(now, std::memory_order_relaxed);
        instance.xrunStreak.store(0, std::memory_order_relaxed);
        instance.xrunStreakIn.store(0, std::memory_order_relaxed);
        instance.sustainedXruns.store(false, std::memory_order_relaxed);

        log().information(
            "HushwardenEngine: instance %u streaming -- in %u ch -> mono -> out %u ch, frames=%u, "
            "sr=%u, model='%s', %s",
            index + 1, inChannels, outChannels, granted, sampleRate,
            model.empty() ? std::string("(none)") : model,
            std::string(split ? "split + ASRC" : "duplex"));
        return true;
    } catch (const std::exception& e) {
        failInstance(index, exceptionText(e));
        return false;
    }
}

// Takes an instance down: streams, bridge, chain, then status. It can be repeated, since streams
// that are already gone are skipped, and it leaves `lastError` as it is. REQUIRES: the instance
// mutex is held and the configuration mutex is not.
void HushwardenEngine::closeInstance(std::uint32_t index) {
    if (index >= core_.instances.size()) return;
    EngineInstance& instance = *core_.instances[index];

    auto teardown = [](std::unique_ptr<AudioDevice>& stream, const char* suffix) {
        if (!stream) return;
        try {
            // Stopping and closing have separate handlers, so a failed stop is logged and the
            // close is still tried. The object is destroyed in either case.
            if (stream->isStreamRunning()) stream->stopStream();
        } catch (const std::exception& e) {
            log().warning(std::string("rtaudio stopStream") + suffix + ": " + exceptionText(e));
        }
        try {
            if (stream->isStreamOpen()) stream->closeStream();
        } catch (const std::exception& e) {
            log().warning(std::string("rtaudio closeStream") + suffix + ": " + exceptionText(e));
        }
        stream.reset();
    };
    // Both streams end before the bridge and the chain are taken down, because the callbacks work
    // on them for as long as a stream runs.
    teardown(instance.mainStream, "");
    teardown(instance.inputStream, " (input)");
    tearDownBridge(instance);

    {
        // The instance mutex is not enough here: metersTick() and the parameter snapshot read the
        // chain and the model name with only the configuration mutex held.
        std::lock_guard<std::mutex> lock(core_.configMutex);
        instance.chain.reset();
        instance.modelLoaded.clear();
    }
    instance.running = false;
    instance.inChannels.store(0, std::memory_order_relaxed);
    instance.outChannels.store(0, std::memory_order_relaxed);
    instance.xrunStreak.store(0, std::memory_order_relaxed);
    instance.sustainedXruns.store(false, std::memory_order_relaxed);
}

// Ends a failed open: records the message, drops both streams and the bridge, and marks the
// instance as not running. REQUIRES: the instance mutex is held and the configuration mutex is
// not, so it must not be called from inside the block that installs the denoiser.
void HushwardenEngine::failInstance(std::uint32_t index, const std::string& message) {
    if (index >= core_.instances.size()) return;
    EngineInstance& instance = *core_.instances[index];
    {
        std::lock_guard<std::mutex> lock(core_.configMutex);
        instance.lastError = message;
    }
    // Exceptions are swallowed so that a second error during clean-up neither replaces the
    // recorded message nor escapes from the handler that called this method. The object is dropped
    // even when stopping or closing throws.
    auto teardownQuietly = [](std::unique_ptr<AudioDevice>& stream) {
        if (!stream) return;
        try {
            if (stream->isStreamRunning()) stream->stopStream();
            if (stream->isStreamOpen()) stream->closeStream();
        } catch (...) {
        }
        stream.reset();
    };
    // Both streams stop before the bridge goes: the output callback reads the ring, the
    // resampler and the scratch buffers for as long as its stream runs.
    teardownQuietly(instance.inputStream);
    teardownQuietly(instance.mainStream);
    tearDownBridge(instance);
    instance.running = false;
    // A recovery retried every hold-off while the audio server is away logs each failure once.
    if (!(instance.quietRetry && message == instance.reopenError)) {
        log().error("HushwardenEngine: instance %u -- %s", index + 1, message);
    }
}

// Closes and opens one instance in a single hold of the instance mutex, so status readers that
// take it do not see the closed state in between.
bool HushwardenEngine::reopenInstance(std::uint32_t index) {
    std::lock_guard<std::mutex> lock(core_.instanceMutex);
    // The started flag is tested under the mutex on purpose. stop() clears it before it locks the
    // same mutex to close the instances, so a reopen either sees false and gives up, or finishes
    // first and has its stream closed by stop().
    if (index >= core_.instances.size() || !started()) return false;
    closeInstance(index);
    return openInstance(index);
}

// Opens the instances in index order, then starts the monitor. A failed instance does not end the
// start: with 1 of 3 open, or even none, the engine still counts as started and each failure stays
// in that instance's `lastError`. Calling it again while started does nothing.
void HushwardenEngine::start() {
    // A start and a stop never overlap: a stop waits for the start under way and then undoes
    // it whole, and a start after a stop finds every instance closed and no monitor thread.
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (started_.load(std::memory_order_acquire)) return;
    {
        std::lock_guard<std::mutex> lock(core_.instanceMutex);
        std::uint32_t ok = 0;
        for (std::uint32_t i = 0; i < core_.instances.size(); ++i) {
            if (openInstance(i)) ++ok;
        }
        std::string api;
        std::uint32_t sampleRate = 0;
        bool exclusive = false;
        {
            // Nested inside the instance mutex in the agreed order, and held only to copy the
            // values for the log line.
            std::lock_guard<std::mutex> configLock(core_.configMutex);
            api = core_.config.api;
            sampleRate = core_.config.sampleRate;
            exclusive = core_.config.exclusive;
        }
        log().information(
            "HushwardenEngine: %u of %u instance(s) streaming (api=%s, sr=%u, exclusive=%s)", ok,
            static_cast<std::uint32_t>(core_.instances.size()), api, sampleRate,
            std::string(exclusive ? "yes" : "no"));
        // Raised before the instance mutex is let go: a setting that waited for it (holding a
        // new device, say) finds the engine started and reopens what these opens read before
        // its change, instead of leaving it streaming with the old value.
        started_.store(true, std::memory_order_release);
    }
    // Still inside the lifecycle lock, so a stop cannot slip in between raising the flag and
    // starting the thread and then miss the thread it has to join.
    monitor_.start();
}

// Clears the flag, joins the monitor, then closes the instances. The exchange makes a second call
// return at once. REQUIRES: not called from the monitor thread, which cannot join itself.
void HushwardenEngine::stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (!started_.exchange(false, std::memory_order_acq_rel)) return;
    // Joined before the instance mutex is taken: the monitor's pass needs that mutex, so waiting
    // for the thread while holding it would deadlock. Afterwards no recovery can reopen what is
    // closed below.
    monitor_.stop();
    {
        std::lock_guard<std::mutex> lock(core_.instanceMutex);
        for (std::uint32_t i = 0; i < core_.instances.size(); ++i) closeInstance(i);
    }
    log().information("HushwardenEngine: stopped");
}

}  // namespace vantorell::hushwarden
