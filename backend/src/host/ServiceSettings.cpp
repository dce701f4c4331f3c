#include "host/ServiceSettings.h"

#include <algorithm>
#include <cmath>

#include "Poco/AutoPtr.h"
#include "Poco/File.h"
#include "Poco/Path.h"
#include "Poco/StringTokenizer.h"
#include "Poco/Util/AbstractConfiguration.h"
#include "Poco/Util/PropertyFileConfiguration.h"

namespace vantorell::hushwarden {
namespace {

using Poco::Util::AbstractConfiguration;

// Reads the keys of one instance under one prefix ("hushwarden.<n>."). Every getter converts
// with the configuration library, so an unreadable value throws Poco::SyntaxException.
class InstanceReader {
  public:
    InstanceReader(const AbstractConfiguration& cfg, uint32_t number)
        : cfg_(cfg), prefix_("hushwarden." + std::to_string(number) + ".") {}

    std::string text(const std::string& key, const std::string& fallback) const {
        return cfg_.getString(prefix_ + key, fallback);
    }
    double number(const std::string& key, double fallback) const {
        return cfg_.getDouble(prefix_ + key, fallback);
    }
    float single(const std::string& key, float fallback) const {
        return static_cast<float>(cfg_.getDouble(prefix_ + key, fallback));
    }
    int32_t integer(const std::string& key, int32_t fallback) const {
        return cfg_.getInt(prefix_ + key, fallback);
    }
    bool flag(const std::string& key, bool fallback) const {
        return cfg_.getBool(prefix_ + key, fallback);
    }

    void bandpass(const std::string& stage, BandpassParams& p) const {
        p.enabled = flag(stage + ".enabled", p.enabled);
        p.freqLo = number(stage + ".freq_lo", p.freqLo);
        p.freqHi = number(stage + ".freq_hi", p.freqHi);
        p.q = number(stage + ".q", p.q);
        p.slope = integer(stage + ".slope", p.slope);
    }

  private:
    const AbstractConfiguration& cfg_;
    const std::string prefix_;
};

// Reads instance `number`; a key the file lacks keeps the record's default, and the device
// and model names fall back to the global values.
InstanceSettings readInstance(const AbstractConfiguration& cfg, uint32_t number,
                              const ServiceSettings& global) {
    const InstanceReader r(cfg, number);
    InstanceSettings s;
    s.deviceIn = r.text("deviceIn", global.deviceIn);
    s.deviceOut = r.text("deviceOut", global.deviceOut);
    s.model = r.text("model", global.model);
    s.mix = r.number("mix", s.mix);
    s.attenLim = r.single("atten_lim", s.attenLim);
    s.postFilterBeta = r.single("post_filter_beta", s.postFilterBeta);
    s.dfEnabled = r.flag("hushwarden.enabled", s.dfEnabled);
    s.chainOrder = r.text("chainOrder", s.chainOrder);
    s.bypass = r.flag("bypass", s.bypass);

    StageParamSet& st = s.stages;
    r.bandpass("bandpass1", st.bandpass1);
    r.bandpass("bandpass2", st.bandpass2);

    AgcParams& agc = st.agc;
    agc.enabled = r.flag("agc.enabled", agc.enabled);
    agc.targetLufs = r.number("agc.target_lufs", agc.targetLufs);
    agc.maxGainDb = r.number("agc.max_gain_db", agc.maxGainDb);
    agc.maxAttenDb = r.number("agc.max_atten_db", agc.maxAttenDb);
    agc.toleranceLu = r.number("agc.tolerance_lu", agc.toleranceLu);
    agc.upDbPerS = r.number("agc.up_db_per_s", agc.upDbPerS);
    agc.downDbPerS = r.number("agc.down_db_per_s", agc.downDbPerS);
    agc.gateLufs = r.number("agc.gate_lufs", agc.gateLufs);

    DesserParams& ds = st.desser;
    ds.enabled = r.flag("desser.enabled", ds.enabled);
    ds.freq = r.number("desser.freq", ds.freq);
    ds.freqHi = r.number("desser.freq_hi", ds.freqHi);
    ds.thresholdDb = r.number("desser.threshold_db", ds.thresholdDb);
    ds.ratio = r.number("desser.ratio", ds.ratio);
    ds.attackMs = r.number("desser.attack_ms", ds.attackMs);
    ds.releaseMs = r.number("desser.release_ms", ds.releaseMs);
    ds.rangeDb = r.number("desser.range_db", ds.rangeDb);
    ds.prog = r.number("desser.prog", ds.prog);

    ExpanderParams& ex = st.expander;
    ex.enabled = r.flag("expander.enabled", ex.enabled);
    ex.thresholdDb = r.number("expander.threshold_db", ex.thresholdDb);
    ex.ratio = r.number("expander.ratio", ex.ratio);
    ex.attackMs = r.number("expander.attack_ms", ex.attackMs);
    ex.releaseMs = r.number("expander.release_ms", ex.releaseMs);
    ex.holdMs = r.number("expander.hold_ms", ex.holdMs);
    ex.rangeDb = r.number("expander.range_db", ex.rangeDb);

    CompParams& c = st.comp;
    c.enabled = r.flag("comp.enabled", c.enabled);
    c.thresholdDb = r.number("comp.threshold_db", c.thresholdDb);
    c.ratio = r.number("comp.ratio", c.ratio);
    c.attackMs = r.number("comp.attack_ms", c.attackMs);
    c.releaseMs = r.number("comp.release_ms", c.releaseMs);
    c.kneeDb = r.number("comp.knee_db", c.kneeDb);
    c.makeupDb = r.number("comp.makeup_db", c.makeupDb);
    c.scHpHz = r.number("comp.sc_hp_hz", c.scHpHz);
    c.prog = r.number("comp.prog", c.prog);
    c.detectorMode = r.integer("comp.detector_mode", c.detectorMode);

    SoftclipParams& sc = st.softclip;
    sc.enabled = r.flag("softclip.enabled", sc.enabled);
    sc.thresholdDb = r.number("softclip.threshold_db", sc.thresholdDb);
    sc.ceilingDb = r.number("softclip.ceiling_db", sc.ceilingDb);
    sc.knee = r.number("softclip.knee", sc.knee);

    BrickwallParams& bw = st.brickwall;
    bw.enabled = r.flag("brickwall.enabled", bw.enabled);
    bw.ceilingDb = r.number("brickwall.ceiling_db", bw.ceilingDb);
    bw.releaseMs = r.number("brickwall.release_ms", bw.releaseMs);
    bw.attackMs = r.number("brickwall.attack_ms", bw.attackMs);
    bw.lookaheadMs = r.number("brickwall.lookahead_ms", bw.lookaheadMs);
    bw.oversample = r.flag("brickwall.oversample", bw.oversample);
    return s;
}

// "expander , comp,,desser" -> expander, comp, desser. Poco trims with the ASCII white-space
// class (space, tab, line feed, vertical tab, form feed, carriage return).
std::vector<std::string> splitChainOrder(const std::string& text) {
    const Poco::StringTokenizer pieces(
        text, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return {pieces.begin(), pieces.end()};
}

// [0, 1], with a value that is not a number taken as 0.
double boundUnit(double v) {
    return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

}  // namespace

std::string findConfigFile(const std::string& configDir) {
    if (configDir.empty()) return {};
    try {
        Poco::Path file(configDir);
        file.makeDirectory();  // "config" and "config/" both name the folder
        file.setFileName(kConfigFileName);
        const std::string native = file.toString(Poco::Path::PATH_NATIVE);
        const Poco::File f(native);
        if (f.exists() && f.isFile()) return native;
    } catch (...) {
        // An unusable folder text or an unreadable folder counts as "no file".
    }
    return {};
}

uint32_t boundInstanceCount(int configured) {
    const auto count = static_cast<uint32_t>(configured);  // negative values wrap to huge
    if (count == 0) return 1;
    return std::min(count, kMaxInstances);
}

ServiceSettings readServiceSettings(const Poco::Util::AbstractConfiguration& cfg) {
    ServiceSettings s;
    s.bindAddress = cfg.getString("bindAddress", s.bindAddress);
    s.httpThreads = cfg.getInt("http.threads", s.httpThreads);
    s.httpMaxQueued = cfg.getInt("http.maxQueued", s.httpMaxQueued);
    s.enabled = cfg.getBool("hushwarden.enabled", s.enabled);
    s.sampleRate = cfg.getInt("hushwarden.sampleRate", s.sampleRate);
    s.exclusive = cfg.getBool("hushwarden.exclusive", s.exclusive);
    s.api = cfg.getString("hushwarden.api", s.api);
    s.deviceIn = cfg.getString("hushwarden.deviceIn", s.deviceIn);
    s.deviceOut = cfg.getString("hushwarden.deviceOut", s.deviceOut);
    s.bufferFrames = cfg.getInt("hushwarden.bufferFrames", s.bufferFrames);
    s.asrc = cfg.getString("hushwarden.asrc", s.asrc);
    s.model = cfg.getString("hushwarden.model", s.model);

    const uint32_t count = boundInstanceCount(cfg.getInt("hushwarden.instances", 1));
    s.instances.clear();
    s.instances.reserve(count);
    for (uint32_t n = 1; n <= count; ++n) s.instances.push_back(readInstance(cfg, n, s));
    return s;
}

ServiceSettings readServiceSettings(const std::string& path) {
    if (path.empty()) return ServiceSettings{};
    const Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> cfg(
        new Poco::Util::PropertyFileConfiguration(path));
    return readServiceSettings(*cfg);
}

InstanceConfig toInstanceConfig(const InstanceSettings& settings) {
    InstanceConfig c;
    c.deviceIn = settings.deviceIn;
    c.deviceOut = settings.deviceOut;
    c.model = settings.model;
    c.chainOrder = splitChainOrder(settings.chainOrder);
    c.bypass = settings.bypass;
    c.dfEnabled = settings.dfEnabled;
    c.mix = settings.mix;
    c.attenLim = settings.attenLim;
    c.postFilterBeta = settings.postFilterBeta;
    c.stages = settings.stages;
    c.stages.desser.prog = boundUnit(c.stages.desser.prog);
    c.stages.comp.prog = boundUnit(c.stages.comp.prog);
    c.stages.comp.detectorMode = std::clamp(c.stages.comp.detectorMode, int32_t{0}, int32_t{2});
    return c;
}

}  // namespace vantorell::hushwarden
