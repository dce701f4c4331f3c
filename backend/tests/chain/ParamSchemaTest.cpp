// The parameter schema itself: its stages line up with the chain's names and dirty bits, every
// key owns a field of its own, and the reading rules (bounds, steps, flags, non-finite values).
#include "chain/ParamSchema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chain/DirtyMask.h"
#include "chain/ParameterSet.h"

namespace vantorell::hushwarden {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Joins the head, middle and tail lists and expects the schema to name the same stages in the same
// order, so adding or moving a stage means changing both.
TEST(ParamSchema, StagesAreTheChainsStagesInPositionOrder) {
    std::vector<std::string_view> chain(kHeadStages.begin(), kHeadStages.end());
    chain.insert(chain.end(), kMiddleStages.begin(), kMiddleStages.end());
    chain.insert(chain.end(), kTailStages.begin(), kTailStages.end());
    std::vector<std::string_view> schema;
    std::uint32_t bits = 0;
    for (const StageSchema& stage : stageSchemas()) {
        schema.push_back(stage.control);
        // Bits must not overlap, and together they must give exactly DirtyMask::kAll below. A
        // stage without a bit of its own, or a mask bit without a stage, fails here.
        EXPECT_EQ(bits & stage.dirtyBit, 0u) << stage.control << " shares a dirty bit";
        bits |= stage.dirtyBit;
        // Compares addresses: both lookups must return this very table entry, not an equal one.
        EXPECT_EQ(stageByControlName(stage.control), &stage);
        EXPECT_EQ(stageByDocumentName(stage.document), &stage);
    }
    EXPECT_EQ(schema, chain);
    EXPECT_EQ(bits, DirtyMask::kAll);
    // The document lookup takes both spellings of this stage, the control lookup only "agc". Names
    // are case-sensitive, hence no match for "Comp".
    EXPECT_EQ(stageByDocumentName("agc_r128")->control, "agc");
    EXPECT_EQ(stageByDocumentName("agc")->control, "agc");
    EXPECT_EQ(stageByControlName("agc_r128"), nullptr);
    EXPECT_EQ(stageByDocumentName("Comp"), nullptr);
}

// Each key and each enabled flag owns one field: setting every one to a value of its own, then
// reading them all back, finds each value where it was put.
TEST(ParamSchema, EveryKeyOwnsAFieldOfItsOwn) {
    InstanceConfig config = fileDefaultInstanceConfig();
    std::vector<std::pair<const ParamKey*, double>> given;
    double next = 0.0;
    for (const StageSchema& stage : stageSchemas()) {
        std::set<std::string_view> names;
        for (const ParamKey& key : stage.keys) {
            EXPECT_TRUE(names.insert(key.key).second) << stage.control << "." << key.key;
            EXPECT_NE(key.key, "enabled");
            // Ranged keys get distinct values inside their range; the others are checked by
            // flipping them below.
            if (key.kind == ParamKind::Number || key.kind == ParamKind::Float32) {
                // Counts on across all stages, so keys with equal ranges land on different points.
                // For a range of -12 to 24, a count of 32 gives -12 + 36 x 32/128 = -3. Past 128
                // ranged keys the bound would pin values to the upper end and they would no longer
                // differ.
                next += 1.0;
                // An open end has no usable midpoint, so a finite 1000 stands in for infinity in
                // the interpolation.
                const double lo = std::isinf(key.lo) ? -1000.0 : key.lo;
                const double hi = std::isinf(key.hi) ? 1000.0 : key.hi;
                const double value = *boundParam(key, lo + (hi - lo) * next / 128.0);
                ASSERT_TRUE(putParam(config, key, value));
                // Keeps what the field reads back right after the write, not `value`, so rounding
                // in a narrower field is no mismatch.
                given.emplace_back(&key, key.get(config));
            }
        }
    }
    // Runs only after every ranged key is written: if two keys shared a field, the earlier one
    // would now read the later one's value.
    for (const auto& [key, value] : given) EXPECT_EQ(key->get(config), value) << key->key;

    const InstanceConfig base = fileDefaultInstanceConfig();
    for (const StageSchema& stage : stageSchemas()) {
        InstanceConfig flipped = base;
        stage.setEnabled(flipped, !stage.enabled(base));
        // Comparing whole configs shows that the flag reaches a compared field, and restoring it
        // must leave no other trace.
        EXPECT_NE(flipped, base) << stage.control;
        stage.setEnabled(flipped, stage.enabled(base));
        EXPECT_EQ(flipped, base) << stage.control;
        for (const ParamKey& key : stage.keys) {
            if (key.kind == ParamKind::Number || key.kind == ParamKind::Float32) continue;
            InstanceConfig other = base;
            // The new value has to differ from the one in the file defaults, or the inequality
            // below fails. A flag flips, 1 becoming 0; a slope takes 48 and the remaining kind 2.
            // A key whose default is already that value needs another pick here.
            const double changed = key.kind == ParamKind::Flag
                                       ? 1.0 - key.fileDefault
                                       : (key.kind == ParamKind::Slope ? 48.0 : 2.0);
            ASSERT_TRUE(putParam(other, key, changed));
            EXPECT_EQ(key.get(other), changed) << key.key;
            EXPECT_NE(other, base) << key.key;
        }
    }
}

TEST(ParamSchema, ReadingRules) {
    const StageSchema& comp = *stageByControlName("comp");
    const StageSchema& wall = *stageByControlName("brickwall");
    const StageSchema& bp = *stageByControlName("bandpass1");
    const StageSchema& df = *stageByControlName("hushwarden");
    // Numbers are clamped, 60 to 24 for makeup_db. Modes go to a whole number within range, 1.5 to
    // 2. A slope falls back to the step below, 47.9 to 24. Flags turn any finite nonzero value
    // into 1, even -0.1. Non-finite input gives no value instead of a bound, so infinity does not
    // become the maximum.
    const struct {
        const ParamKey* key;
        double given;
        std::optional<double> bounded;
    } cases[] = {
        {paramKey(comp, "makeup_db"), 60, 24},
        {paramKey(comp, "makeup_db"), -13, -12},
        {paramKey(comp, "makeup_db"), kNaN, std::nullopt},
        {paramKey(comp, "makeup_db"), kInf, std::nullopt},
        {paramKey(comp, "makeup_db"), -kInf, std::nullopt},
        {paramKey(wall, "ceiling_db"), 50, 0},
        {paramKey(comp, "detector_mode"), 1.5, 2},
        {paramKey(comp, "detector_mode"), -0.5, 0},
        {paramKey(comp, "detector_mode"), kNaN, std::nullopt},
        {paramKey(bp, "slope"), 47.9, 24},
        {paramKey(bp, "slope"), kInf, std::nullopt},
        {paramKey(wall, "oversample"), -0.1, 1},
        {paramKey(wall, "oversample"), 0, 0},
        {paramKey(wall, "oversample"), kNaN, std::nullopt},
        {paramKey(df, "atten_lim"), 1e300, 100},
        {paramKey(*stageByControlName("agc"), "target_lufs"), -1e6, -1e6},  // open range
    };
    for (const auto& c : cases) {
        // A misspelt or renamed key gives a null pointer, which must stop the test before it is
        // dereferenced.
        ASSERT_NE(c.key, nullptr);
        EXPECT_EQ(boundParam(*c.key, c.given), c.bounded) << c.key->key << " " << c.given;
    }
    EXPECT_EQ(flagFromNumber(1), true);
    EXPECT_EQ(flagFromNumber(-3), true);
    EXPECT_EQ(flagFromNumber(0), false);
    // NaN and infinity are nonzero, yet they count as no answer rather than as true.
    EXPECT_EQ(flagFromNumber(kNaN), std::nullopt);
    EXPECT_EQ(flagFromNumber(kInf), std::nullopt);
}

// A refused value leaves the record as it was.
TEST(ParamSchema, RefusedValuesStoreNothing) {
    const InstanceConfig before = baselineInstanceConfig();
    InstanceConfig config = before;
    // Checks the whole record afterwards, so a refusal that had already written something, or had
    // clamped -infinity to the lower bound, would be noticed.
    EXPECT_FALSE(putParam(config, *paramKey(*stageByControlName("comp"), "ratio"), kNaN));
    EXPECT_FALSE(putParam(config, *paramKey(*stageByControlName("hushwarden"), "mix"), -kInf));
    EXPECT_EQ(config, before);
}

}  // namespace
}  // namespace vantorell::hushwarden
