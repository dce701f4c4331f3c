// The stage objects of the parameter documents: written and read through the parameter schema,
// one reading rule for the engine and for a record (the offline processor's reader), and a
// round trip that changes nothing.

#include "live/StageDocument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "Poco/Exception.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "engine/HushwardenEngine.h"
#include "live/EngineDocuments.h"
#include "support/LogCapture.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden {
namespace {

std::string documentOf(const InstanceConfig& config) {
    Poco::JSON::Object lane;
    addStageObjects(lane, config, false);
    std::ostringstream text;
    lane.stringify(text);
    return text.str();
}

// Applies a document to a record the way the offline processor does; false when a member was
// refused.
bool applyToRecord(InstanceConfig& config, const std::string& json) {
    bool allApplied = true;
    readStageObjects(json, [&](const StageEntry& e) { allApplied &= applyStageEntry(config, e); });
    return allApplied;
}

// A record with every key at a value of its own inside its range, and the enabled flags
// alternating, so that no key can stand in for another.
InstanceConfig distinctRecord() {
    InstanceConfig c = fileDefaultInstanceConfig();
    int i = 0;
    for (const StageSchema& stage : stageSchemas()) {
        stage.setEnabled(c, i % 2 == 0);
        for (const ParamKey& key : stage.keys) {
            ++i;
            double value = 0.0;
            switch (key.kind) {
                case ParamKind::Slope:
                    value = i % 2 == 0 ? 24.0 : 48.0;
                    break;
                case ParamKind::Choice:
                    value = 1.0;
                    break;
                case ParamKind::Flag:
                    value = 1.0 - key.fileDefault;
                    break;
                case ParamKind::Number:
                case ParamKind::Float32: {
                    const double lo = std::isinf(key.lo) ? -100.0 : key.lo;
                    const double hi = std::isinf(key.hi) ? 100.0 : key.hi;
                    value = lo + (hi - lo) * i / 71.0;
                    break;
                }
            }
            EXPECT_TRUE(putParam(c, key, value));
        }
    }
    return c;
}

class StageDocumentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        audio_ = std::make_shared<VirtualAudioBackend>();
        EngineConfig config;
        config.instances.assign(1, fileDefaultInstanceConfig());
        engine_ = std::make_unique<HushwardenEngine>(config, audio_);
    }
    InstanceConfig record() const { return engine_->currentConfig().instances[0]; }

    std::shared_ptr<VirtualAudioBackend> audio_;
    std::unique_ptr<HushwardenEngine> engine_;
};

// document -> record -> document, for every key of the schema, through both readers.
TEST_F(StageDocumentTest, RoundTripChangesNothing) {
    const InstanceConfig wanted = distinctRecord();
    const std::string document = documentOf(wanted);

    InstanceConfig viaRecord = fileDefaultInstanceConfig();
    ASSERT_TRUE(applyToRecord(viaRecord, document));
    EXPECT_EQ(viaRecord, wanted);
    EXPECT_EQ(documentOf(viaRecord), document);

    ASSERT_TRUE(applyParamsJson(*engine_, 0, document));
    InstanceConfig viaEngine = record();
    EXPECT_EQ(viaEngine, wanted);
    EXPECT_EQ(toJson(engine_->presetParams(0)), document);

    // Every key of the schema is in the document, with the JSON type its kind says.
    const auto lane = Poco::JSON::Parser().parse(document).extract<Poco::JSON::Object::Ptr>();
    for (const StageSchema& stage : stageSchemas()) {
        const auto object = lane->getObject(std::string(stage.document));
        ASSERT_TRUE(object) << stage.document;
        EXPECT_TRUE(object->get("enabled").isBoolean());
        for (const ParamKey& key : stage.keys) {
            const Poco::Dynamic::Var v = object->get(std::string(key.key));
            SCOPED_TRACE(std::string(stage.document) + "." + std::string(key.key));
            switch (key.kind) {
                case ParamKind::Flag:
                    EXPECT_TRUE(v.isBoolean());
                    break;
                case ParamKind::Slope:
                case ParamKind::Choice:
                    EXPECT_TRUE(v.isInteger());
                    break;
                case ParamKind::Number:
                case ParamKind::Float32:
                    EXPECT_TRUE(v.isNumeric() && !v.isBoolean());
                    break;
            }
        }
    }
}

// The two readers take "enabled" (and a flag key) alike; 1 and true are the same.
TEST_F(StageDocumentTest, EnabledIsReadAlikeByBothReaders) {
    const struct {
        const char* written;
        int expected;  // 1 on, 0 off, -1 refused (previous value kept)
    } cases[] = {
        {"true", 1}, {"false", 0}, {"1", 1},        {"0", 0},    {"-2", 1},
        {"0.5", 1},  {"0.0", 0},   {"\"yes\"", -1}, {"[1]", -1}, {"{}", -1},
    };
    for (const bool previous : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.written) + (previous ? " over on" : " over off"));
            const std::string json = std::string(R"({"comp":{"enabled":)") + c.written +
                                     R"(},"brickwall":{"oversample":)" + c.written + "}}";
            const bool want = c.expected < 0 ? previous : c.expected == 1;

            InstanceConfig viaRecord = fileDefaultInstanceConfig();
            viaRecord.stages.comp.enabled = previous;
            viaRecord.stages.brickwall.oversample = previous;
            EXPECT_EQ(applyToRecord(viaRecord, json), c.expected >= 0);
            EXPECT_EQ(viaRecord.stages.comp.enabled, want);
            EXPECT_EQ(viaRecord.stages.brickwall.oversample, want);

            engine_->setStageEnabled(0, "comp", previous);
            engine_->setParam(0, "brickwall", "oversample", previous ? 1.0 : 0.0);
            const test::LogCapture log("hushwarden.engine");
            EXPECT_TRUE(applyParamsJson(*engine_, 0, json));
            EXPECT_EQ(record().stages.comp.enabled, want);
            EXPECT_EQ(record().stages.brickwall.oversample, want);
            EXPECT_EQ(log.count("kept as it was"), c.expected < 0 ? 2 : 0) << log.text();
        }
    }
}

// A value that is not a finite number never reaches the record, whatever its source. A JSON
// text cannot carry one: such a document is refused whole before anything is applied.
TEST_F(StageDocumentTest, NonFiniteValuesAreRefusedByEverySource) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    engine_->setParam(0, "comp", "makeup_db", 3.0);
    engine_->setParam(0, "hushwarden", "mix", 0.5);
    const InstanceConfig before = record();

    for (const double value : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE("live change " + std::to_string(value));
        engine_->setParam(0, "comp", "makeup_db", value);
        engine_->setParam(0, "hushwarden", "mix", value);
        engine_->setParam(0, "bandpass1", "slope", value);
        engine_->setParam(0, "comp", "detector_mode", value);
        engine_->setParam(0, "brickwall", "oversample", value);
        EXPECT_EQ(record(), before);
    }
    for (const char* value : {"NaN", "Infinity", "-Infinity", "1e999", "-1e999"}) {
        SCOPED_TRACE(std::string("document ") + value);
        const std::string json =
            std::string(R"({"comp":{"ratio":3,"makeup_db":)") + value + R"(,"enabled":true}})";
        EXPECT_THROW(applyParamsJson(*engine_, 0, json), Poco::Exception);
        EXPECT_THROW(applyPresetJson(*engine_, 0, json), Poco::Exception);
        InstanceConfig viaRecord = before;
        EXPECT_THROW(applyToRecord(viaRecord, json), Poco::Exception);
        EXPECT_EQ(viaRecord, before);
    }
    // A preset is applied whole or not at all: the refused document left the record as it was,
    // not even at the baseline.
    EXPECT_EQ(record(), before);
}

// A document's values pass the bounds of a live change, in the engine and in a record.
TEST_F(StageDocumentTest, DocumentValuesAreBoundedAsALiveChange) {
    const std::string json =
        R"({"brickwall":{"ceiling_db":50},"comp":{"makeup_db":60,"detector_mode":7},)"
        R"("bandpass2":{"slope":30},"hushwarden":{"atten_lim":-4}})";
    InstanceConfig viaRecord = fileDefaultInstanceConfig();
    ASSERT_TRUE(applyToRecord(viaRecord, json));
    ASSERT_TRUE(applyParamsJson(*engine_, 0, json));
    for (const InstanceConfig& c : {viaRecord, record()}) {
        EXPECT_EQ(c.stages.brickwall.ceilingDb, 0.0);
        EXPECT_EQ(c.stages.comp.makeupDb, 24.0);
        EXPECT_EQ(c.stages.comp.detectorMode, 2);
        EXPECT_EQ(c.stages.bandpass2.slope, 24);
        EXPECT_EQ(c.attenLim, 0.0f);
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
