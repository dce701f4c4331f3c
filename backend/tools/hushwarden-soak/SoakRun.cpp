/*
 * Runs one complete soak: it builds a temporary run folder, starts a private JACK server, the
 * signal client and the service in that order, applies the load, stops things again and prints a
 * report with a verdict. Each stage waits for the one before it, because the service's
 * configuration names the JACK server's signal client and the load needs streaming instances.
 * During the load the main thread only samples the service process and the output peak once a
 * second. Nearly all judging happens afterwards, from recorded times, counters and logs, and the
 * reasons for failure collect in one list that decides the return value. Setup problems throw
 * instead.
 */
#include "hushwarden-soak/SoakRun.h"

#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Poco/Exception.h"
#include "Poco/Net/ServerSocket.h"
#include "hushwarden-soak/ChildProcess.h"
#include "hushwarden-soak/LiveClient.h"
#include "hushwarden-soak/ProcessProbe.h"
#include "hushwarden-soak/RestProbe.h"
#include "hushwarden-soak/SignalClient.h"
#include "hushwarden-soak/SoakAnalysis.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kTickPeriodNs = 50'000'000;  // the service's meter tick
constexpr std::int64_t kXrunSlackNs = 500'000'000;  // poll-to-callback distance allowed

// Time base for the record and load boundaries. They are compared with tick arrivals and server
// xrun times, so those must be taken from the same steady clock.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A file that cannot be opened reads as an empty string, so the loop that polls the service log
// simply finds no marker yet.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts occurrences of the text rather than lines: two matches on one line count as two.
std::size_t countLines(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// Looks through PATH the way a shell does, first match wins, and returns an empty string when no
// folder has the program. Empty PATH entries are skipped, not read as the current folder.
std::string onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / program;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// Port 0 lets the kernel choose a free port. The socket closes on return, so that the service can
// bind the number itself.
std::uint16_t freeLoopbackPort() {
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

// Swallows libjack's messages. waitForJack expects failed attempts while the server starts, and
// each would otherwise print to the console.
void silent(const char*) {}

// Waits until the JACK server accepts a client, or throws with its log.
void waitForJack(ChildProcess& jackd, const std::string& name, const fs::path& log) {
    jack_set_error_function(&silent);
    jack_set_info_function(&silent);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (true) {
        // Checked before each attempt, so a server that exits, for example over a refused
        // real-time priority, is reported at once instead of after the 20 s deadline.
        if (!jackd.running())
            throw std::runtime_error("jackd exited while starting:\n" + readText(log));
        jack_status_t status{};
        // JackNoStartServer keeps libjack from launching a server of its own when ours is not up
        // yet. JackServerName makes it read the trailing name argument.
        jack_client_t* probe = jack_client_open(
            "hwsoakprobe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
            name.c_str());
        if (probe != nullptr) {
            jack_client_close(probe);
            return;
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("jackd did not accept clients in time:\n" + readText(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// jackd's files of this server name in /dev/shm (sockets, semaphores of its clients).
void removeJackLeftovers(const std::string& name) {
    // Called from a destructor, possibly while another exception unwinds, so a missing folder or a
    // failed removal is ignored here.
    std::error_code ignored;
    const std::string socketPrefix = "jack_" + name + "_";
    const std::string semaphoreInfix = "_" + name + "_";
    // Paths are collected first and removed afterwards, so the directory is not changed while it
    // is being read.
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator("/dev/shm", ignored)) {
        const std::string file = entry.path().filename().string();
        // The underscore after the name keeps other servers' files out: "jack_hwsoak12_" does not
        // match a file that starts with "jack_hwsoak123_".
        if (file.rfind(socketPrefix, 0) == 0 ||
            (file.rfind("jack_sem.", 0) == 0 && file.find(semaphoreInfix) != std::string::npos)) {
            stale.push_back(entry.path());
        }
    }
    for (const auto& path : stale) fs::remove(path, ignored);
}

// Takes KiB, as the process samples hold them: 1536 becomes "1.5 MiB".
std::string mib(std::int64_t kib) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(1) << static_cast<double>(kib) / 1024.0 << " MiB";
    return s.str();
}

std::string fixed(double v, int digits = 1) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << v;
    return s.str();
}

// The late-client lines of jackd's log, per client name.
std::map<std::string, std::size_t> lateClients(const std::string& log) {
    std::map<std::string, std::size_t> late;
    const std::string marker = "JackEngine::XRun: client = ";
    for (std::size_t at = log.find(marker); at != std::string::npos;
         at = log.find(marker, at + 1)) {
        const std::size_t from = at + marker.size();
        const std::size_t to = log.find_first_of(" \n", from);
        // The client name ends at the first space or newline. If the log stops right after the
        // name, the rest of the text is taken.
        ++late[log.substr(from, to == std::string::npos ? std::string::npos : to - from)];
    }
    return late;
}

}  // namespace

SoakRun::SoakRun(SoakOptions options) : options_(std::move(options)) {}

// Returns 0 when the failure list stays empty and 1 otherwise. Problems found before the load
// starts, such as a missing program or a service that never becomes ready, leave as exceptions.
// Locals are destroyed in reverse order, so the order in which cleanup, jackd, signal and svc are
// declared matters.
int SoakRun::run(std::ostream& out) {
    const SoakOptions& o = options_;
    const fs::path bin = fs::absolute(o.buildBin);
    const fs::path service = bin / "vantorell-hushwarden-svc";
    if (!fs::exists(service)) throw std::runtime_error("no service at " + service.string());
    // An empty model name stands for --no-denoiser and needs no archive.
    if (!o.model.empty() && !fs::exists(bin / "model" / (o.model + ".tar.gz"))) {
        throw std::runtime_error("no model " + o.model + ".tar.gz in " + (bin / "model").string() +
                                 " (build with the DeepFilterNet runtime, or --no-denoiser)");
    }
    const std::string jackdPath = onPath("jackd");
    if (jackdPath.empty()) throw std::runtime_error("jackd is not installed");

    // The run folder and the executable folder inside it.
    const std::string tag = std::to_string(::getpid());
    // The process id keeps the folders and server names of parallel runs apart. The remove_all
    // below clears what an earlier run with the same id may have left.
    const fs::path runDir = fs::temp_directory_path() / ("hw-soak-" + tag);
    fs::remove_all(runDir);
    const fs::path exeDir = runDir / "exe";
    fs::create_directories(exeDir / "config");
    fs::create_directories(exeDir / "data");
    // The service runs from a copy, so the configuration written for this run lands beside the
    // copy and not in the build folder.
    fs::copy_file(service, exeDir / service.filename());
    if (fs::exists(bin / "libdeepfilter.so")) {
        fs::copy_file(bin / "libdeepfilter.so", exeDir / "libdeepfilter.so");
    }
    if (fs::exists(bin / "model"))
        fs::copy(bin / "model", exeDir / "model", fs::copy_options::recursive);
    const fs::path jackLog = runDir / "jackd.log";
    const fs::path serviceLog = runDir / "service.log";
    struct Cleanup {
        fs::path dir;
        std::string server;
        bool keep;  // set when the run leaves something to look at
        // Runs after the children and the signal client, which are declared later, have been
        // destroyed. When setup throws, the folder is deleted unless --keep was given, which is
        // why those exceptions carry the log text in their message.
        ~Cleanup() {
            removeJackLeftovers(server);
            std::error_code ignored;
            if (!keep) fs::remove_all(dir, ignored);
        }
    };
    const std::string serverName = "hwsoak" + tag;
    Cleanup cleanup{runDir, serverName, o.keep};

    // The JACK server; the service finds it through JACK_DEFAULT_SERVER.
    std::vector<std::string> jackArgs = {jackdPath, "-n", serverName};
    if (o.realtime) {
        jackArgs.insert(jackArgs.end(), {"-R", "-P", "70"});
    } else {
        jackArgs.push_back("-r");
    }
    // The position of -r matters: before "-d dummy" it is jackd's switch for no real-time
    // scheduling, after it the dummy driver's sample rate. The value after -t is the client
    // timeout in milliseconds.
    jackArgs.insert(jackArgs.end(),
                    {"-t", "5000", "-d", "dummy", "-r", std::to_string(o.sampleRateHz), "-p",
                     std::to_string(o.periodFrames)});
    ChildProcess jackd(jackArgs, runDir.string(), jackLog.string(), SIGTERM);
    waitForJack(jackd, serverName, jackLog);
    ::setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);

    // The test signal: the noise file if there is one, else generated noise.
    std::string wav = o.signalWav;
    // The noise file is looked for in this order: --signal-wav, the environment variable, then the
    // shared file in the source tree.
    if (wav.empty()) {
        const char* env = std::getenv("HUSHWARDEN_NOISE_WAV");
        wav = env != nullptr ? env
                             : (fs::path(HUSHWARDEN_SOURCE_DIR).parent_path() / "shared" / "data" /
                                "noise_cc0_freesound_573577.wav")
                                   .string();
    }
    std::string why;
    std::vector<float> noise =
        fs::exists(wav) ? SignalClient::readNoiseFile(wav, why) : std::vector<float>{};
    const std::string noiseSource = noise.empty() ? "generated noise" : wav;
    // Only a file the user asked for is an error when unreadable. Without --signal-wav an absent
    // or unusable file leaves the vector empty, and the run goes on with generated noise.
    if (!o.signalWav.empty() && noise.empty()) {
        throw std::runtime_error("cannot read --signal-wav " + wav + ": " + why);
    }
    // Must exist before the service starts, because the configuration below uses this client's
    // name as input and output device.
    SignalClient signal("hwsoaksig", serverName, std::move(noise));
    // Baseline for attributeXruns: the first counter sample of each instance is matched against
    // server xruns from this moment on.
    const std::int64_t recordFromNs = nowNs();

    // The configuration: every instance on the signal client, in and out.
    const std::uint16_t port = freeLoopbackPort();
    {
        // The enclosing block closes the stream, so the file is completely written before the
        // service is started and reads it.
        std::ofstream cfg(exeDir / "config" / "hushwarden.cfg");
        cfg << "port = " << port << "\nbindAddress = 127.0.0.1\n"
            << "hushwarden.enabled = true\nhushwarden.api = jack\n"
            << "hushwarden.sampleRate = " << o.sampleRateHz << "\n"
            << "hushwarden.bufferFrames = " << o.periodFrames << "\n"
            << "hushwarden.instances = " << o.instances << "\n"
            << "hushwarden.deviceIn = " << signal.name() << "\n"
            << "hushwarden.deviceOut = " << signal.name() << "\n";
        // Instances count from 1 in the configuration but from 0 in the probe's vectors. With
        // --denoiser-off the model is still named while enabled is false, so that its load can be
        // measured without its processing.
        for (std::uint32_t i = 1; i <= o.instances; ++i) {
            cfg << "hushwarden." << i << ".model = " << o.model << "\n"
                << "hushwarden." << i
                << ".hushwarden.enabled = " << (o.model.empty() || !o.denoiserOn ? "false" : "true")
                << "\n";
        }
    }

    out << "hushwarden-soak: " << o.durationSeconds << " s, " << o.instances << " instance(s) "
        << (o.model.empty() ? "without denoiser"
                            : "with " + o.model + (o.denoiserOn ? "" : " (denoiser off)"))
        << ", JACK dummy " << o.sampleRateHz << " Hz / " << o.periodFrames << " frames ("
        << (o.realtime ? "real-time" : "not real-time") << "), " << o.clients << " clients ("
        << o.paramClients << " changing parameters, " << o.slowClients << " slow), signal: voice + "
        << noiseSource << "\n"
        << "run folder: " << runDir.string() << (o.keep ? " (kept)" : "") << "\n"
        << std::flush;

    ChildProcess svc({(exeDir / service.filename()).string()}, exeDir.string(), serviceLog.string(),
                     SIGINT);
    const auto readyDeadline = Clock::now() + std::chrono::seconds(60);
    // The log is the readiness signal, so this text must match what the service prints. A service
    // that exits ends the wait early.
    while (readText(serviceLog).find("hushwarden ready") == std::string::npos) {
        if (!svc.running() || Clock::now() > readyDeadline) {
            throw std::runtime_error("the service did not become ready:\n" + readText(serviceLog));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    RestProbe rest(port, o.instances);
    const auto runningDeadline = Clock::now() + std::chrono::seconds(60);
    while (true) {
        rest.pollDevices();
        const auto& lanes = rest.lanes();
        // Being ready is not enough: the load starts only when each lane reports that it is
        // streaming.
        if (std::all_of(lanes.begin(), lanes.end(), [](const auto& l) { return l.running; })) break;
        if (!svc.running() || Clock::now() > runningDeadline) {
            throw std::runtime_error("not every instance started streaming:\n" +
                                     readText(serviceLog));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Taken after the instances are streaming, so the CPU figure for the load leaves out start-up
    // and model loading.
    const ProcessSample atStart = ProcessProbe::read(svc.pid());

    // The load.
    std::vector<std::unique_ptr<LiveClient>> clients;
    std::vector<std::string> connectFailures;
    for (std::uint32_t c = 0; c < o.clients; ++c) {
        // Changers come from the front, slow clients from the back, readers fill the middle. With
        // the defaults, 0 to 7 are changers, 8 to 28 readers and 29 to 31 slow. parseSoakOptions
        // has made sure that the groups do not overlap and the subtraction does not wrap.
        const LiveClient::Role role = c < o.paramClients               ? LiveClient::Role::Changer
                                      : c >= o.clients - o.slowClients ? LiveClient::Role::Slow
                                                                       : LiveClient::Role::Reader;
        auto client = std::make_unique<LiveClient>(c + 1, role, port, o.instances, o.seed);
        try {
            // A client that cannot connect is left out of the list but keeps its number, and the
            // load goes on without it. The failure is added to the verdict in the report.
            client->start();
            clients.push_back(std::move(client));
        } catch (const Poco::Exception& e) {
            connectFailures.push_back("client " + std::to_string(c + 1) + ": " + e.displayText());
        }
    }
    rest.start();
    const std::int64_t loadFromNs = nowNs();
    const auto endAt = Clock::now() + std::chrono::seconds(o.durationSeconds);
    const auto warmAt = Clock::now() + std::chrono::seconds(o.effectiveWarmupSeconds());
    ProcessSample warm;
    std::vector<std::int64_t> rssAt, rssKiB;
    float outputPeak = 0.0f;
    bool serviceDied = false;
    auto nextSample = Clock::now();
    while (Clock::now() < endAt) {
        // The wake-up time advances by whole seconds from the start rather than from now, so the
        // time spent sampling does not make the schedule drift.
        nextSample += std::chrono::seconds(1);
        std::this_thread::sleep_until(nextSample);
        if (!svc.running()) {
            serviceDied = true;
            break;
        }
        const ProcessSample s = ProcessProbe::read(svc.pid());
        // The warm sample is the first valid one at or after the warm-up time; an invalid read is
        // tried again a second later. The RSS series for the trend starts with this same sample.
        if (!warm.valid && Clock::now() >= warmAt) warm = s;
        if (warm.valid && s.valid) {
            rssAt.push_back(s.atNs);
            rssKiB.push_back(s.rssKiB);
        }
        outputPeak = std::max(outputPeak, signal.takeOutputPeak());
    }
    const std::int64_t loadToNs = nowNs();
    // Read before the clients disconnect, so memory and CPU are those of the service under load
    // and not of its shutdown.
    const ProcessSample atEnd = ProcessProbe::read(svc.pid());
    // Two passes, so that each client has received its stop request before stop() is called on the
    // first one.
    for (auto& c : clients) c->requestStop();
    for (auto& c : clients) c->stop();
    rest.stop();
    // One last poll for the lane states used in the report. It is skipped for a service that has
    // exited, which could not answer.
    if (!serviceDied) rest.pollDevices();
    // A service that does not stop within a minute of the console interrupt hangs somewhere:
    // its threads' stacks go into the run folder (kept) before it is killed.
    const fs::path stacks = runDir / "service-stacks.txt";
    bool stopHung = false;
    const auto stopBegin = Clock::now();
    if (!svc.signalAndWait(SIGINT, std::chrono::seconds(60))) {
        stopHung = true;
        // Set before the stacks are written, because Cleanup would otherwise delete them together
        // with the folder.
        cleanup.keep = true;
        const std::string gdb = onPath("gdb");
        if (!gdb.empty()) {
            const std::string command = gdb + " -p " + std::to_string(svc.pid()) +
                                        " -batch -ex 'thread apply all bt' >" + stacks.string() +
                                        " 2>&1";
            // The stacks are an extra for diagnosis, so a failing gdb does not change the outcome;
            // the hang itself is already recorded.
            [[maybe_unused]] const int ignored = std::system(command.c_str());
        }
    }
    // Kills a service that hung. After a normal stop the process has already ended, and this call
    // only yields its exit code.
    const int exitCode = svc.stop(SIGKILL, std::chrono::seconds(5));
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopBegin).count();
    // Fetched after the service has stopped, so server xruns up to that point can still explain
    // counted ones.
    const std::vector<std::int64_t> serverXruns = signal.xrunTimesNs();
    const std::uint64_t serverXrunCount = signal.xrunCount();
    const std::string svcLog = readText(serviceLog);

    // ---- the report -------------------------------------------------------------------------
    std::vector<std::string> failures;
    out << "xruns per instance (service counters; explained = a JACK server xrun within "
        << kXrunSlackNs / 1'000'000 << " ms of the poll interval):\n";
    std::uint64_t unexplained = 0;
    for (std::uint32_t i = 0; i < o.instances; ++i) {
        const XrunFigures x =
            attributeXruns(rest.xrunSamples()[i], serverXruns, recordFromNs, kXrunSlackNs);
        const RestProbe::LaneState& lane = rest.lanes()[i];
        // Summed over the instances. Xruns that coincide with one of the server are printed but do
        // not fail the run.
        unexplained += x.unexplained;
        out << "  instance " << i + 1 << ": " << x.events << " xrun(s), " << x.explained
            << " with a server xrun, " << x.unexplained << " unexplained; "
            << (lane.running ? "running" : "NOT running") << ", resyncs " << lane.resyncCount
            << (lane.error.empty() ? "" : ", error '" + lane.error + "'") << "\n";
        if (!lane.running) failures.push_back("instance " + std::to_string(i + 1) + " not running");
    }
    if (unexplained > 0) failures.push_back(std::to_string(unexplained) + " unexplained xrun(s)");
    const std::string jLog = readText(jackLog);
    out << "JACK server: " << serverXrunCount << " xrun(s) reported to the soak's client, "
        << countLines(jLog, "Process XRun") << " 'Process XRun' line(s) in its log";
    const auto late = lateClients(jLog);
    if (!late.empty()) {
        out << "; late clients:";
        for (const auto& [name, n] : late) out << " " << name << " x" << n;
    }
    out << "\n";

    // These texts must match the service's log messages word for word. If the wording changes
    // there, the counts drop to zero without an error. They are reported only and do not affect
    // the verdict.
    const std::size_t triggered = countLines(svcLog, "Auto-recovery resync triggered");
    const std::size_t resynced = countLines(svcLog, "resynced successfully");
    const std::size_t reopenFailed = countLines(svcLog, "auto-recovery reopen failed");
    const std::size_t silenced = countLines(svcLog, "silenced after an exception");
    out << "recoveries: " << triggered << " triggered (" << countLines(svcLog, "callback stall")
        << " for a stall), " << resynced << " succeeded, " << reopenFailed
        << " failed; silenced-block reports " << silenced << "\n";

    // Percentages are relative to one core and can exceed 100: 240% on 8 cores is also shown as
    // 30.0% of all of them.
    const double cpuRun = ProcessProbe::cpuPercent(atStart, atEnd);
    const double cpuWarm = warm.valid ? ProcessProbe::cpuPercent(warm, atEnd) : 0.0;
    // sysconf returns -1 when it cannot tell, and the lower bound of 1 keeps the division below
    // valid.
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    out << "service CPU: " << fixed(cpuRun) << "% of one core over the load ("
        << fixed(cpuRun / static_cast<double>(cores)) << "% of " << cores << " cores), "
        << fixed(cpuWarm) << "% after warm-up; threads " << atEnd.threads << "\n";

    // Without a warm sample the growth is measured from the start of the load. The MiB option is
    // converted to KiB here. With the defaults and 400 MiB when warm, 3% is 12 MiB, which beats
    // the fixed 8 MiB and becomes the limit.
    const MemoryVerdict mem = judgeMemory(warm.valid ? warm.rssKiB : atStart.rssKiB, atEnd.rssKiB,
                                          o.rssToleranceMiB * 1024.0, o.rssTolerancePct);
    out << "service RSS: start " << mib(atStart.rssKiB) << ", after warm-up ("
        << o.effectiveWarmupSeconds() << " s) " << mib(warm.rssKiB) << ", end " << mib(atEnd.rssKiB)
        << " (" << (mem.growthKiB >= 0 ? "+" : "") << mib(mem.growthKiB)
        << " after warm-up, allowed " << mib(mem.allowedKiB) << "; trend "
        << fixed(rssSlopeKiBPerMinute(rssAt, rssKiB) / 1024.0, 2) << " MiB/min)\n";
    if (mem.grew) failures.push_back("memory grew by " + mib(mem.growthKiB));

    // Ticks: from a second after the last client connected to half a second before the end.
    const std::int64_t tickFrom = loadFromNs + 1'000'000'000;
    const std::int64_t tickTo = loadToNs - 500'000'000;
    std::uint64_t received = 0, lost = 0, longGaps = 0, healthy = 0, changes = 0;
    // Each field keeps its own maximum over the healthy clients, so the printed figures may come
    // from different clients.
    TickFigures worst;
    for (const auto& c : clients) {
        changes += c->changesSent();
        // Slow clients are left out of the tick figures, since they fall behind on purpose. Their
        // parameter changes, if any, have been added already.
        if (!c->healthy()) continue;
        ++healthy;
        const TickFigures t = analyseTicks(c->tickArrivalsNs(), tickFrom, tickTo, kTickPeriodNs);
        received += t.received;
        lost += t.lost;
        longGaps += t.longGaps;
        worst.gapP50Ms = std::max(worst.gapP50Ms, t.gapP50Ms);
        worst.gapP99Ms = std::max(worst.gapP99Ms, t.gapP99Ms);
        worst.gapMaxMs = std::max(worst.gapMaxMs, t.gapMaxMs);
        worst.lateP50Ms = std::max(worst.lateP50Ms, t.lateP50Ms);
        worst.lateP99Ms = std::max(worst.lateP99Ms, t.lateP99Ms);
        worst.lateP999Ms = std::max(worst.lateP999Ms, t.lateP999Ms);
        worst.lateMaxMs = std::max(worst.lateMaxMs, t.lateMaxMs);
        // Needs its own check: analyseTicks sees losses only between ticks that arrived, so a
        // client cut off halfway could still show zero lost.
        if (!c->endedEarly().empty()) {
            failures.push_back("healthy client " + std::to_string(c->number()) +
                               " disconnected: " + c->endedEarly());
        }
        // For an empty window analyseTicks returns zeros, lost included, so total silence would
        // otherwise pass as a perfect result.
        if (t.received == 0) {
            failures.push_back("healthy client " + std::to_string(c->number()) + " got no tick");
        }
    }
    // The 150 ms in the text is the 50 ms period times the default lostGapPeriods of 3, and has to
    // be edited along with either of them.
    out << "meter ticks, " << healthy << " healthy client(s): " << received << " received, " << lost
        << " lost, " << longGaps << " gap(s) over 150 ms\n"
        << "  spacing ms (worst client): p50 " << fixed(worst.gapP50Ms, 2) << ", p99 "
        << fixed(worst.gapP99Ms, 2) << ", max " << fixed(worst.gapMaxMs, 2) << "\n"
        << "  lateness behind the 50 ms grid, ms (worst client): p50 " << fixed(worst.lateP50Ms, 2)
        << ", p99 " << fixed(worst.lateP99Ms, 2) << ", p99.9 " << fixed(worst.lateP999Ms, 2)
        << ", max " << fixed(worst.lateMaxMs, 2) << "\n";
    // A gap is a delay when every tick still arrives; the lateness figures show it. Only ticks
    // that never came fail the run.
    if (worst.lateP50Ms > 25.0) {
        // Half of the 50 ms period is the limit because analyseTicks rounds the shift between the
        // window's ends to whole periods; beyond it, lateness can look like a loss.
        out << "  (ticks ran more than half a period behind for long stretches: lost counts "
               "may be uncertain)\n";
    }
    if (lost > 0) failures.push_back(std::to_string(lost) + " lost tick(s) for healthy clients");
    for (const auto& c : clients) {
        // Slow clients are described but never judged: being disconnected by the service is an
        // acceptable end for them.
        if (c->healthy()) continue;
        out << "  slow client " << c->number() << ": " << c->tickArrivalsNs().size()
            << " tick(s) read";
        if (!c->endedEarly().empty()) {
            out << ", disconnected after "
                << fixed(static_cast<double>(c->endedAtNs() - loadFromNs) / 1e9) << " s ("
                << c->endedEarly() << ")";
            // The clients connect one after another before any other connection, so the
            // service numbered them as the soak did; its log says why it let one go.
            const std::string marker = "(#" + std::to_string(c->number()) + ") dropped";
            // The closing bracket in the marker keeps client 3 from matching the entry for client
            // 30.
            const std::size_t at = svcLog.find(marker);
            if (at != std::string::npos) {
                // Searches backwards for the start of the message, so the text before it on the
                // line is not printed. The 15 below is the length of "hushwarden.ws: ".
                const std::size_t from = svcLog.rfind("hushwarden.ws: ", at);
                const std::size_t to = svcLog.find('\n', at);
                if (from != std::string::npos) {
                    out << "; the service: " << svcLog.substr(from + 15, to - from - 15);
                }
            }
        }
        out << "\n";
    }
    for (const std::string& f : connectFailures) failures.push_back("no connection: " + f);

    std::uint64_t calls = 0, callFailures = 0;
    // For each path, first holds the number of calls and second how many of them failed.
    for (const auto& [path, counts] : rest.calls()) {
        calls += counts.first;
        callFailures += counts.second;
    }
    // quantile works on its own copy of the latencies, and q = 1.0 selects the last rank, which is
    // the maximum.
    out << "parameter changes sent: " << changes << "; REST calls: " << calls << " ("
        << callFailures << " failed), latency ms p50 "
        << fixed(quantile(rest.latenciesMs(), 0.5), 2) << ", p99 "
        << fixed(quantile(rest.latenciesMs(), 0.99), 2) << ", max "
        << fixed(quantile(rest.latenciesMs(), 1.0), 2) << "\n";
    for (const std::string& f : rest.failures()) out << "  REST failure: " << f << "\n";
    if (callFailures > 0) failures.push_back(std::to_string(callFailures) + " failed REST call(s)");
    // A peak of 0.5 prints as -6.0 dBFS. Zero is handled apart, because its logarithm is minus
    // infinity.
    out << "output: peak of the instances' sum at the soak's input ports "
        << (outputPeak > 0 ? fixed(20.0 * std::log10(outputPeak)) + " dBFS" : "silence") << "\n";
    if (outputPeak <= 0) failures.push_back("no sound came out of the service");

    if (serviceDied) failures.push_back("the service exited during the run");
    // After a hang the exit code only reflects the kill, so it is neither printed nor judged.
    if (stopHung) {
        out << "service did not stop within 60 s of the interrupt; killed (thread stacks: "
            << stacks.string() << ")\n";
        failures.push_back("the service hung while stopping");
    } else {
        out << "service exit code " << exitCode << ", " << fixed(stopSeconds)
            << " s after the interrupt\n";
        if (exitCode != 0) failures.push_back("service exit code " + std::to_string(exitCode));
    }

    // jackd goes last, and its log was read before this, so messages from its shutdown are not in
    // the counts above.
    jackd.stop(SIGTERM, std::chrono::seconds(5));
    if (failures.empty()) {
        out << "soak PASSED\n";
        return 0;
    }
    out << "soak FAILED:";
    for (const std::string& f : failures) out << "\n  - " << f;
    out << "\n";
    // Must be set before returning, since Cleanup's destructor decides then whether the logs
    // survive.
    cleanup.keep = true;
    out << "the service and jackd logs are kept in " << runDir.string() << "\n";
    return 1;
}

}  // namespace vantorell::hushwarden
