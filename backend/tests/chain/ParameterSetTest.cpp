/*
 * Checks how named control values land in an instance's configuration record and what the audio
 * thread is then told about them. A test starts from a default record, makes a change by stage and
 * key name, and compares both the record and the returned ParamChange. That change takes one of
 * two routes: a dirty bit that republishes a snapshot stage, or a direct word for the denoiser.
 * Chain orders follow a separate path in which a list of names is first normalised and then
 * resolved to stage indices, and the second step relies on the first for a list without
 * duplicates.
 */
#include "chain/ParameterSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "chain/DirtyMask.h"
#include "chain/ParamSchema.h"

namespace vantorell::hushwarden {
namespace {

// NaN compares unequal to itself, so this serves as an input only; as an expected value it would
// fail every EXPECT_EQ.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

using Getter = double (*)(const InstanceConfig&);

// The lambda captures nothing, so it converts to the plain function pointer Getter. Returning
// double lets integer, boolean and float fields share one expected column.
#define FIELD(path) [](const InstanceConfig& c) -> double { return c.path; }

// Every ranged key of the schema: below, above and inside its range.
TEST(ParameterSet, EveryKeyClampsToItsRangeAndRepublishesItsStage) {
    for (const StageSchema& stage : stageSchemas()) {
        for (const ParamKey& key : stage.keys) {
            // Keys of other kinds do not simply clamp, so the probes below would not fit them;
            // SteppedAndBooleanKeys covers examples of those.
            if (key.kind != ParamKind::Number && key.kind != ParamKind::Float32) continue;
            SCOPED_TRACE(std::string(stage.control) + "." + std::string(key.key));
            // An infinite bound marks a side without a limit. A finite 1e6 takes its place so that
            // the probe is still a finite number: with hi open, 1001000 is given and must come
            // back as 1001000, whereas a closed hi of 100 turns 1100 into 100.
            const bool openLo = std::isinf(key.lo);
            const bool openHi = std::isinf(key.hi);
            const double lo = openLo ? -1e6 : key.lo;
            const double hi = openHi ? 1e6 : key.hi;
            const bool denoiser = stage.control == "hushwarden";
            const double inside = denoiser ? 0.5 : (lo + hi) / 2;  // 0.5 is exact as a float
            const struct {
                double given;
                double stored;
            } probes[] = {
                {lo - 1000, openLo ? lo - 1000 : lo},
                {hi + 1000, openHi ? hi + 1000 : hi},
                {inside, inside},
            };
            for (const auto& p : probes) {
                // A fresh record for each probe keeps a value stored by the previous one from
                // satisfying the check.
                InstanceConfig config;
                const ParamChange change = storeParam(config, stage.control, key.key, p.given);
                EXPECT_EQ(key.get(config), p.stored) << "given " << p.given;
                // The two routes exclude each other: a denoiser value travels as a direct word and
                // sets no dirty bit, while any other stage sets its own bit and no direct word.
                if (denoiser) {
                    EXPECT_NE(change.directWord, DirectWord::None);
                    EXPECT_EQ(change.dirtyBits, 0u);
                } else {
                    EXPECT_EQ(change.directWord, DirectWord::None);
                    EXPECT_EQ(change.dirtyBits, stageDirtyBit(stage.control));
                }
            }
        }
    }
}

// A live change that is not a finite number is ignored: nothing stored, nothing handed to the
// audio thread (std::clamp would have let NaN through, and infinity would pin a bound).
TEST(ParameterSet, NonFiniteLiveChangesAreIgnored) {
    for (const StageSchema& stage : stageSchemas()) {
        // There is no filter on the kind here, so stepped and boolean keys must ignore non-finite
        // values as well.
        for (const ParamKey& key : stage.keys) {
            for (const double value : {kNone, std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity()}) {
                SCOPED_TRACE(std::string(stage.control) + "." + std::string(key.key) + " = " +
                             std::to_string(value));
                const InstanceConfig before = baselineInstanceConfig();
                InstanceConfig config = before;
                EXPECT_EQ(storeParam(config, stage.control, key.key, value), ParamChange{});
                // Comparing whole records also catches a write to a field other than the one
                // named.
                EXPECT_EQ(config, before);
            }
        }
    }
}

TEST(ParameterSet, SteppedAndBooleanKeys) {
    // Slopes fall to the step below, so 23.9 gives 12 and 30 gives 24, with 12 and 48 as the ends.
    // The detector mode rounds to the nearest integer, halves upwards (0.5 gives 1, 1.49 gives 1),
    // within 0 to 2. 1e300 fits no integer type, so it has to be limited before any conversion.
    // NaN is ignored and leaves the default 0. For oversample, anything but zero means true,
    // negative numbers included.
    const struct {
        const char* stage;
        const char* key;
        double given;
        double stored;
        Getter get;
    } cases[] = {
        {"bandpass1", "slope", 30, 24, FIELD(stages.bandpass1.slope)},
        {"bandpass1", "slope", 100, 48, FIELD(stages.bandpass1.slope)},
        {"bandpass1", "slope", 0, 12, FIELD(stages.bandpass1.slope)},
        {"bandpass1", "slope", 23.9, 12, FIELD(stages.bandpass1.slope)},
        {"bandpass1", "slope", 48, 48, FIELD(stages.bandpass1.slope)},
        {"bandpass2", "slope", 24, 24, FIELD(stages.bandpass2.slope)},
        {"bandpass2", "slope", -50, 12, FIELD(stages.bandpass2.slope)},
        {"comp", "detector_mode", 1.5, 2, FIELD(stages.comp.detectorMode)},
        {"comp", "detector_mode", -3, 0, FIELD(stages.comp.detectorMode)},
        {"comp", "detector_mode", 0.5, 1, FIELD(stages.comp.detectorMode)},
        {"comp", "detector_mode", 1.49, 1, FIELD(stages.comp.detectorMode)},
        {"comp", "detector_mode", 7, 2, FIELD(stages.comp.detectorMode)},
        {"comp", "detector_mode", 1e300, 2, FIELD(stages.comp.detectorMode)},
        {"comp", "detector_mode", kNone, 0, FIELD(stages.comp.detectorMode)},
        {"brickwall", "oversample", 0.5, 1, FIELD(stages.brickwall.oversample)},
        {"brickwall", "oversample", -2, 1, FIELD(stages.brickwall.oversample)},
        {"brickwall", "oversample", 0, 0, FIELD(stages.brickwall.oversample)},
        {"agc", "target_lufs", -60, -60, FIELD(stages.agc.targetLufs)},
        {"hushwarden", "atten_lim", 1e300, 100, FIELD(attenLim)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + "." + c.key + " = " + std::to_string(c.given));
        InstanceConfig config;
        // A stored 0 starts from true and a stored 1 from false; rows for other keys do not read
        // this field.
        config.stages.brickwall.oversample = !c.stored;  // so that false is a visible change
        storeParam(config, c.stage, c.key, c.given);
        EXPECT_EQ(c.get(config), c.stored);
    }
}

TEST(ParameterSet, UnknownNamesAndKeys) {
    const InstanceConfig untouched;
    const struct {
        const char* stage;
        const char* key;
        ParamChange change;
    } cases[] = {
        // A snapshot stage republishes itself even for a key it does not know.
        {"comp", "no_such_key", {DirectWord::None, DirtyMask::kComp, false}},
        {"agc", "enabled", {DirectWord::None, DirtyMask::kAgc, false}},
        // The denoiser ignores keys other than its three values.
        {"hushwarden", "enabled", {}},
        {"hushwarden", "slope", {}},
        // Unknown stages (the document name of the AGC among them) do nothing.
        {"agc_r128", "target_lufs", {}},
        {"Comp", "ratio", {}},
        {"", "mix", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + "." + c.key);
        InstanceConfig config;
        // 3.0 is finite, so a row that does nothing does so because of its names and not because
        // the value was refused.
        EXPECT_EQ(storeParam(config, c.stage, c.key, 3.0), c.change);
        EXPECT_EQ(config, untouched);
    }
}

TEST(ParameterSet, LookaheadAsksForTheLimiterResize) {
    InstanceConfig config;
    EXPECT_TRUE(storeParam(config, "brickwall", "lookahead_ms", 5).lookaheadChanged);
    // Same stage and same value as the line above, so the flag must depend on the key and not
    // merely on the brickwall being republished.
    EXPECT_FALSE(storeParam(config, "brickwall", "release_ms", 5).lookaheadChanged);
}

TEST(ParameterSet, EnabledFlagsAndTheirHandOver) {
    using Flag = bool (*)(const InstanceConfig&);
    const struct {
        const char* stage;
        Flag flag;
        ParamChange change;
    } cases[] = {
        {"bandpass1",
         [](const InstanceConfig& c) { return c.stages.bandpass1.enabled; },
         {DirectWord::None, DirtyMask::kBandpass1, false}},
        {"bandpass2",
         [](const InstanceConfig& c) { return c.stages.bandpass2.enabled; },
         {DirectWord::None, DirtyMask::kBandpass2, false}},
        {"desser",
         [](const InstanceConfig& c) { return c.stages.desser.enabled; },
         {DirectWord::None, DirtyMask::kDesser, false}},
        {"expander",
         [](const InstanceConfig& c) { return c.stages.expander.enabled; },
         {DirectWord::None, DirtyMask::kExpander, false}},
        {"comp",
         [](const InstanceConfig& c) { return c.stages.comp.enabled; },
         {DirectWord::None, DirtyMask::kComp, false}},
        {"softclip",
         [](const InstanceConfig& c) { return c.stages.softclip.enabled; },
         {DirectWord::None, DirtyMask::kSoftclip, false}},
        {"brickwall",
         [](const InstanceConfig& c) { return c.stages.brickwall.enabled; },
         {DirectWord::None, DirtyMask::kBrickwall, false}},
        {"agc",
         [](const InstanceConfig& c) { return c.stages.agc.enabled; },
         {DirectWord::None, DirtyMask::kAgc, false}},
        {"hushwarden",
         [](const InstanceConfig& c) { return c.dfEnabled; },
         {DirectWord::Enabled, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        // One of the two values equals the default, yet the same change is expected for both: the
        // hand-over is reported even when the flag does not move.
        for (bool on : {true, false}) {
            InstanceConfig config;
            const bool before = c.flag(config);
            EXPECT_EQ(storeStageEnabled(config, c.stage, on), c.change);
            EXPECT_EQ(c.flag(config), on);
            // Exactly one flag moved: flipping it back restores the default record.
            if (before != on) {
                storeStageEnabled(config, c.stage, before);
                EXPECT_EQ(config, InstanceConfig{});
            }
        }
    }
    InstanceConfig config;
    EXPECT_EQ(storeStageEnabled(config, "agc_r128", true), ParamChange{});
    EXPECT_EQ(config, InstanceConfig{});
}

TEST(ParameterSet, ChainOrderIsNormalisedToNineNamesAndResolved) {
    using Names = std::vector<std::string>;
    // Wraps the four expected middle names in the fixed head of three and tail of two, which makes
    // the nine names of a complete order.
    const auto full = [](Names middle) {
        Names n{"bandpass1", "hushwarden", "bandpass2"};
        n.insert(n.end(), middle.begin(), middle.end());
        n.push_back("softclip");
        n.push_back("brickwall");
        return n;
    };
    // The indices in `order` stand for agc 0, expander 1, desser 2 and comp 3. For example, {comp,
    // agc} lacks expander and desser, which follow in default order, and so resolves to {3, 0, 1,
    // 2}. Of repeated names the first occurrence counts.
    const struct {
        const char* name;
        Names given;
        Names middle;
        MiddleOrder order;
    } cases[] = {
        {"all four reordered",
         {"comp", "agc", "desser", "expander"},
         {"comp", "agc", "desser", "expander"},
         {3, 0, 2, 1}},
        {"missing ones appended in default order",
         {"comp", "agc"},
         {"comp", "agc", "expander", "desser"},
         {3, 0, 1, 2}},
        {"duplicates, unknown, head and tail names dropped",
         {"desser", "bandpass1", "desser", "zzz", "brickwall", "hushwarden", "agc_r128", "agc"},
         {"desser", "agc", "expander", "comp"},
         {2, 0, 1, 3}},
        {"names compare exactly",
         {"Comp", " agc", "EXPANDER"},
         {"agc", "expander", "desser", "comp"},
         {0, 1, 2, 3}},
        {"empty gives the default", {}, {"agc", "expander", "desser", "comp"}, {0, 1, 2, 3}},
        {"a full order is kept",
         {"bandpass1", "hushwarden", "bandpass2", "expander", "comp", "agc", "desser", "softclip",
          "brickwall"},
         {"expander", "comp", "agc", "desser"},
         {1, 3, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Names normalised = normaliseChainOrder(c.given);
        EXPECT_EQ(normalised, full(c.middle));
        // Resolution gets the full nine names, so it must pass over the head and tail to find the
        // middle four.
        EXPECT_EQ(resolveMiddleOrder(normalised), c.order);
    }
}

TEST(ParameterSet, ResolutionNeedsFourMiddleNames) {
    using Names = std::vector<std::string>;
    // Two middle names are too few, and the result is the whole default order rather than a
    // completed one; filling gaps is left to normaliseChainOrder.
    EXPECT_EQ(resolveMiddleOrder(Names{"comp", "agc"}), kDefaultMiddleOrder);
    // The unknown x is skipped, but the repeated comp counts twice, giving {3, 3, 2, 0} with no
    // expander. Callers that need each stage once must normalise first.
    EXPECT_EQ(resolveMiddleOrder(Names{"comp", "x", "comp", "desser", "agc"}),
              (MiddleOrder{3, 3, 2, 0}));
    // Once four middle names are found the rest is ignored, here the second agc.
    EXPECT_EQ(resolveMiddleOrder(Names{"desser", "comp", "agc", "expander", "agc"}),
              (MiddleOrder{2, 3, 0, 1}));
    EXPECT_EQ(middleStageName(3), "comp");
    // Valid indices end at 3; one past that yields an empty name.
    EXPECT_EQ(middleStageName(4), "");
}

}  // namespace
}  // namespace vantorell::hushwarden
