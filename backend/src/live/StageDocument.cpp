/*
 * Converts stage parameters between an InstanceConfig and JSON, with the schema deciding names and
 * types in both directions. Reading parses the text, turns each stage member into a StageEntry and
 * hands it to a callback. The two engine functions first collect all entries into a patch and call
 * the engine once, so a document that throws halfway leaves the engine untouched.
 */
#include "live/StageDocument.h"

#include <cmath>

#include "Poco/Dynamic/Var.h"
#include "Poco/Exception.h"
#include "Poco/JSON/Parser.h"
#include "chain/ParameterSet.h"
#include "engine/HushwardenEngine.h"

namespace vantorell::hushwarden {
namespace {

using Poco::JSON::Object;

bool isLaneOnlyMember(const std::string& name) {
    return name == "device_in" || name == "device_out" || name == "model" || name == "model_loaded";
}

// A JSON number as a double, or nullopt for any other type.
std::optional<double> numberOf(const Poco::Dynamic::Var& value) {
    // Booleans are ruled out first because Poco's isNumeric also holds for them; without this,
    // true would read as the number 1 here.
    if (value.isBoolean() || !value.isNumeric()) return std::nullopt;
    return value.convert<double>();
}

// Reads one member of a stage object; false when the member is skipped.
bool readEntry(StageEntry& e, const Poco::Dynamic::Var& value) {
    if (e.key == "libdf_loaded") return false;
    if (e.key == "enabled") {
        if (value.isEmpty()) {
            // A null ends the whole read, not just this member: readStagePatch then loses the
            // entries it has collected and returns no patch.
            throw Poco::InvalidArgumentException("\"enabled\" of " + e.member + " is null");
        }
        std::optional<bool> on;
        if (value.isBoolean()) {
            on = value.extract<bool>();
        } else if (const std::optional<double> number = numberOf(value)) {
            on = flagFromNumber(*number);
            if (!on) e.why = "is not finite";
        } else {
            e.why = "is not true, false or a number";
        }
        // A refused entry still returns true below, so the caller sees it with its reason in
        // `why`; its `on` is false only as a filler and must not be applied.
        e.kind = on ? StageEntry::Kind::Enabled : StageEntry::Kind::Refused;
        e.on = on.value_or(false);
        return true;
    }
    // Only the refusal at the end depends on this. An unknown key with a readable value, such as
    // "foo": 3, is still handed on as a Value of 3.
    const bool known = paramKey(*e.stage, e.key) != nullptr;
    if (value.isBoolean()) {
        e.kind = StageEntry::Kind::Value;
        e.value = value.extract<bool>() ? 1.0 : 0.0;
        return true;
    }
    if (const std::optional<double> number = numberOf(value)) {
        if (std::isfinite(*number)) {
            e.kind = StageEntry::Kind::Value;
            e.value = *number;
            return true;
        }
        e.why = "is not finite";
    } else {
        e.why = "is not a number";
    }
    e.kind = StageEntry::Kind::Refused;
    return known;  // a key no stage reads is of no interest, whatever its type
}

}  // namespace

void addStageObjects(Object& lane, const InstanceConfig& config, bool denoiserLoaded) {
    for (const StageSchema& stage : stageSchemas()) {
        Object::Ptr o = new Object;
        o->set("enabled", stage.enabled(config));
        for (const ParamKey& key : stage.keys) {
            const std::string name(key.key);
            const double value = key.get(config);
            switch (key.kind) {
                case ParamKind::Number:
                case ParamKind::Float32:
                    o->set(name, value);
                    break;
                case ParamKind::Slope:
                case ParamKind::Choice:
                    // The schema returns every value as a double; the cast makes 2.0 appear as the
                    // integer 2 in the document.
                    o->set(name, static_cast<int>(value));
                    break;
                case ParamKind::Flag:
                    o->set(name, value != 0.0);
                    break;
            }
        }
        // The stage whose dirtyBit is 0 is taken to be the denoiser, so renumbering the bits in
        // the schema would move this member to another stage.
        if (stage.dirtyBit == 0) o->set("libdf_loaded", denoiserLoaded);  // the denoiser
        lane.set(std::string(stage.document), o);
    }
}

bool readStageObjects(const std::string& json, const std::function<void(const StageEntry&)>& take) {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var parsed = parser.parse(json);  // a syntax error reaches the caller
    // The type is tested before extract, which throws on a mismatch; an array or a bare number
    // therefore gives false instead of an exception.
    if (parsed.type() != typeid(Object::Ptr)) return false;
    const Object::Ptr doc = parsed.extract<Object::Ptr>();
    if (!doc) return false;
    for (const auto& [name, member] : *doc) {
        if (isLaneOnlyMember(name) || member.type() != typeid(Object::Ptr)) continue;
        const StageSchema* stage = stageByDocumentName(name);
        if (stage == nullptr) continue;
        const Object::Ptr stageObject = member.extract<Object::Ptr>();
        for (const auto& [key, value] : *stageObject) {
            // A fresh entry for each key keeps the kind, value and reason of one member from
            // leaking into the next.
            StageEntry e;
            e.stage = stage;
            e.member = name;
            e.key = key;
            if (readEntry(e, value)) take(e);
        }
    }
    return true;
}

std::optional<StagePatch> readStagePatch(const std::string& json) {
    StagePatch patch;
    // Refused entries go into the patch as well, so whoever applies it has to look at each entry's
    // kind.
    if (!readStageObjects(json, [&](const StageEntry& e) { patch.push_back(e); })) {
        return std::nullopt;
    }
    return patch;
}

bool applyParamsJson(HushwardenEngine& engine, std::uint32_t index, const std::string& json) {
    const std::optional<StagePatch> patch = readStagePatch(json);
    if (!patch) return false;
    engine.applyParams(index, *patch);
    return true;
}

void applyPresetJson(HushwardenEngine& engine, std::uint32_t index, const std::string& json) {
    const std::optional<StagePatch> patch = readStagePatch(json);
    // Unlike applyParamsJson, this gives the caller no sign that a document which is no JSON
    // object was ignored.
    if (patch) engine.applyPreset(index, *patch);
}

}  // namespace vantorell::hushwarden
