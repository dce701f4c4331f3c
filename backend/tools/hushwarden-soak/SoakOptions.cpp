/*
 * Turns the soak's argument list into a SoakOptions, or throws SoakUsageError with text that names
 * the argument at fault. The parser walks the list once, starting from the defaults in the struct,
 * and sends each numeric value through one range-checking helper. Rules that span several options
 * are checked after the walk, when the final values are known. The warm-up length is not settled
 * here: zero stays in the field as "not given" and is resolved when the run asks for it.
 */
#include "hushwarden-soak/SoakOptions.h"

#include <algorithm>
#include <charconv>

namespace vantorell::hushwarden {
namespace {

// Both bounds are inclusive. T is the type of the target field, so from_chars itself refuses text
// that does not fit it, such as "-1" for an unsigned option.
template <typename T>
T number(const std::string& option, const std::string& text, T lo, T hi) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use and still reports success, so ptr must
    // have reached the end: "10s" parses as 10 but is refused here.
    if (ec != std::errc() || ptr != end || value < lo || value > hi) {
        throw SoakUsageError(option + " needs a number from " + std::to_string(lo) + " to " +
                             std::to_string(hi) + ", not '" + text + "'");
    }
    return value;
}

}  // namespace

std::uint32_t SoakOptions::effectiveWarmupSeconds() const {
    // A given warm-up is cut to half the duration, so that measuring time remains: 300 s asked for
    // in a 60 s run becomes 30 s.
    if (warmupSeconds != 0) return std::min(warmupSeconds, durationSeconds / 2);
    // Default is a quarter of the duration within 10 to 120 s: 60 s gives 15, 20 s gives 5 raised
    // to 10, and 600 s gives 150 lowered to 120.
    return std::clamp<std::uint32_t>(durationSeconds / 4, 10, 120);
}

// The defaults and ranges in this text are written by hand. Change them together with the
// initialisers in SoakOptions and the limits passed to number().
std::string soakUsage() {
    return "usage: hushwarden-soak --duration SECONDS [options]\n"
           "Runs the built service on a private JACK dummy server with a test signal on every\n"
           "input, live-channel clients and REST calls, then prints xruns, recoveries, CPU,\n"
           "memory and meter-tick timing. Exit 0: no unexplained xrun, no lost tick for a\n"
           "healthy client (delayed ticks are reported, not failed), no memory growth, every\n"
           "instance running and sounding, no failed REST call; 1 otherwise; 2 usage.\n"
           "  --instances N        processing instances (1-8, default 8)\n"
           "  --clients N          live-channel connections (default 32)\n"
           "  --param-clients N    of them, clients sending random parameter changes (8)\n"
           "  --slow-clients N     of them, clients reading slowly (3)\n"
           "  --model NAME         denoiser model of every instance (DeepFilterNet3_onnx)\n"
           "  --no-denoiser        run the instances without a model\n"
           "  --denoiser-off       load the model but switch every denoiser off\n"
           "  --rate HZ            sample rate (48000)\n"
           "  --period FRAMES      JACK period and service buffer (256)\n"
           "  --realtime           real-time JACK server (needs the privilege)\n"
           "  --warmup SECONDS     excluded from memory and tick figures (a quarter, 10-120)\n"
           "  --rss-tolerance MIB  allowed memory growth after warm-up (8)\n"
           "  --rss-tolerance-pct P  or this share of the warm memory, if larger (3)\n"
           "  --bin DIR            built service, DeepFilterNet runtime and model (this folder)\n"
           "  --signal-wav FILE    noise to mix into the test signal (generated when absent)\n"
           "  --seed N             seed of the random parameter changes (1)\n"
           "  --keep               keep the run folder (service and jackd logs)\n";
}

SoakOptions parseSoakOptions(const std::vector<std::string>& args, const std::string& defaultBin) {
    SoakOptions o;
    o.buildBin = defaultBin;
    bool haveDuration = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i onto the value, so the loop's own increment then steps past it. The reference a
        // was bound before that and still names the option in error texts.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw SoakUsageError(a + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--duration") {
            o.durationSeconds = number<std::uint32_t>(a, value(), 10, 86400);
            haveDuration = true;
        } else if (a == "--instances") {
            o.instances = number<std::uint32_t>(a, value(), 1, 8);
        } else if (a == "--clients") {
            o.clients = number<std::uint32_t>(a, value(), 1, 60);
        } else if (a == "--param-clients") {
            o.paramClients = number<std::uint32_t>(a, value(), 0, 60);
        } else if (a == "--slow-clients") {
            o.slowClients = number<std::uint32_t>(a, value(), 0, 60);
        } else if (a == "--model") {
            o.model = value();
        } else if (a == "--no-denoiser") {
            // An empty model name means no denoiser. Options apply in order, so a later --model
            // sets a name again.
            o.model.clear();
        } else if (a == "--denoiser-off") {
            o.denoiserOn = false;
        } else if (a == "--rate") {
            o.sampleRateHz = number<std::uint32_t>(a, value(), 8000, 192000);
        } else if (a == "--period") {
            o.periodFrames = number<std::uint32_t>(a, value(), 16, 8192);
        } else if (a == "--realtime") {
            o.realtime = true;
        } else if (a == "--warmup") {
            o.warmupSeconds = number<std::uint32_t>(a, value(), 1, 3600);
        } else if (a == "--rss-tolerance") {
            o.rssToleranceMiB = number<double>(a, value(), 0.0, 4096.0);
        } else if (a == "--rss-tolerance-pct") {
            o.rssTolerancePct = number<double>(a, value(), 0.0, 100.0);
        } else if (a == "--bin") {
            o.buildBin = value();
        } else if (a == "--signal-wav") {
            o.signalWav = value();
        } else if (a == "--seed") {
            o.seed = number<std::uint64_t>(a, value(), 0, UINT64_MAX);
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            throw SoakUsageError("unknown argument '" + a + "' (see --help)");
        }
    }
    // Help skips the checks below, so --help works without --duration. The loop has still read all
    // arguments, and an unknown one beside --help throws.
    if (o.help) return o;
    if (!haveDuration) throw SoakUsageError("--duration SECONDS is required (see --help)");
    // SoakRun hands out roles from both ends of the client list and subtracts slowClients from
    // clients, so the sum must fit. The defaults need 8 + 3 = 11, hence --clients 10 alone is
    // refused.
    if (o.paramClients + o.slowClients > o.clients) {
        throw SoakUsageError("--param-clients and --slow-clients together exceed --clients");
    }
    return o;
}

}  // namespace vantorell::hushwarden
