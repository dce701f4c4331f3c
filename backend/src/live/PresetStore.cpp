/*
 * Maps presets and active labels onto keys of the shared Config and builds, checks and compares
 * preset documents. Deleting writes an empty text instead of removing the row, so reads of a
 * stored preset go through isDeleted. readPreset is the gate for documents: importPresets calls it
 * before storing and matchesPreset before comparing, whereas save stores what it is given, so its
 * caller has to check first. Apart from config_ the class holds no state, and each operation tests
 * that pointer before using it.
 */
#include "live/PresetStore.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "Poco/Exception.h"
#include "Poco/JSON/Array.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Logger.h"
#include "Poco/String.h"
#include "chain/ParamSchema.h"
#include "live/FactoryPresets.h"
#include "live/MessageMembers.h"
#include "live/StageDocument.h"
#include "store/Config.h"

namespace vantorell::hushwarden {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// The label prefix does not itself begin with "preset.", so the scan in listJson cannot mistake a
// label row for a user preset.
constexpr std::string_view kPresetPrefix = "preset.";
constexpr std::string_view kActivePrefix = "active_preset.";
constexpr const char* kEmptyList =
    R"({"type":"hushwarden.preset.list","factory":[],"user":[],"active":[]})";

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.ws");
}

std::string presetKey(const std::string& name) {
    return std::string(kPresetPrefix) + name;
}
std::string activeKey(std::uint32_t instance) {
    return std::string(kActivePrefix) + std::to_string(instance);
}

// A stored value that marks no preset: the empty text or the two characters "".
bool isDeleted(const std::string& stored) {
    return stored.empty() || stored == "\"\"";
}

std::string compact(const Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// In a bare import object these names sit beside the presets, so none of them can be imported as a
// preset name.
bool isEnvelopeMember(const std::string& name) {
    return name == "type" || name == "version" || name == "app" || name == "exported";
}

// Equal within a relative 1e-6: a value read back from a document's text, or narrowed to a
// 32-bit field, still counts as the value written.
bool sameValue(double a, double b) {
    // The floor of 1.0 makes the tolerance absolute near zero: 2000 and 2000.001 are equal
    // (tolerance about 0.002), 0 and 0.00001 are not (tolerance 0.000001).
    return std::fabs(a - b) <= 1e-6 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

}  // namespace

PresetStore::PresetStore(std::shared_ptr<Config> config) : config_(std::move(config)) {}

// Position n - 1 in "active" and in "unchanged" stands for instance n, so the loop adds exactly
// one entry per instance to each list it fills.
std::string PresetStore::listJson(std::uint32_t instanceCount, const CurrentParams& current) const {
    try {
        Object doc;
        doc.set("type", std::string("hushwarden.preset.list"));
        Array::Ptr factory = new Array;
        for (const FactoryPreset& preset : factoryPresets()) {
            Object::Ptr entry = new Object;
            entry->set("id", preset.id);
            entry->set("label", preset.label);
            entry->set("description", preset.description);
            factory->add(entry);
        }
        doc.set("factory", factory);

        Array::Ptr user = new Array;
        Array::Ptr active = new Array;
        if (config_) {
            const Object::Ptr dump =
                Poco::JSON::Parser().parse(config_->dumpJson()).extract<Object::Ptr>();
            // The dump is ordered by key, so the names come out in ascending byte order.
            for (const auto& [key, value] : *dump) {
                if (key.size() < kPresetPrefix.size() ||
                    key.compare(0, kPresetPrefix.size(), kPresetPrefix) != 0) {
                    continue;
                }
                // Deleted presets still have a row in the dump and are filtered out here.
                if (!isDeleted(value.convert<std::string>())) {
                    user->add(key.substr(kPresetPrefix.size()));
                }
            }
        }
        Array::Ptr unchanged = new Array;
        for (std::uint32_t n = 1; n <= instanceCount; ++n) {
            const std::string label = config_ ? config_->getOr(activeKey(n), "") : std::string();
            active->add(label);
            if (!current) continue;
            const std::string document = label.empty() ? std::string() : documentOf(label);
            // Labels and keys count instances from 1, the callback from 0.
            const std::optional<InstanceConfig> now = current(n - 1);
            // `now` is tested before it is dereferenced. A label whose preset has been deleted has
            // an empty document and gives false.
            unchanged->add(!document.empty() && now && matchesPreset(document, *now));
        }
        doc.set("user", user);
        doc.set("active", active);
        if (current) doc.set("unchanged", unchanged);
        return compact(doc);
    } catch (const Poco::Exception&) {
        // A partly built list is dropped as a whole; the constant needs no further building.
        return kEmptyList;
    } catch (const std::exception&) {
        return kEmptyList;
    }
}

// The factory lookup goes first, so a stored preset under a factory id is never returned. Both
// deletion marks come back as the empty text, and callers need one test.
std::string PresetStore::documentOf(const std::string& id) const {
    std::string text = factoryPresetJson(id);
    if (text.empty() && config_) text = config_->getOr(presetKey(id), "");
    return isDeleted(text) ? std::string() : text;
}

bool PresetStore::isUserPresetName(const std::string& name) {
    return !name.empty() && trimAscii(name) == name && !isFactoryPresetId(name);
}

bool PresetStore::isFactoryName(const std::string& name) {
    return std::any_of(factoryPresets().begin(), factoryPresets().end(),
                       [&](const FactoryPreset& preset) {  // ASCII letter case ignored
                           return Poco::icompare(name, preset.id) == 0 ||
                                  Poco::icompare(name, preset.label) == 0;
                       });
}

// Looks at the user key alone; a factory id does not count as existing by being a factory preset.
bool PresetStore::exists(const std::string& name) const {
    return config_ && !isDeleted(config_->getOr(presetKey(name), ""));
}

std::optional<StagePatch> PresetStore::readPreset(const std::string& document, std::string& why) {
    // Measured before parsing, so an oversized text costs no parse; exactly 65536 bytes still
    // passes.
    if (document.size() > kMaxPresetBytes) {
        why = "is larger than " + std::to_string(kMaxPresetBytes) + " bytes";
        return std::nullopt;
    }
    std::optional<StagePatch> patch;
    try {
        patch = readStagePatch(document);
    } catch (const Poco::Exception& e) {
        // Poco::Exception derives from std::exception, so its handler has to stand first to give
        // the fuller text.
        why = e.displayText();
        return std::nullopt;
    } catch (const std::exception& e) {
        why = e.what();
        return std::nullopt;
    }
    if (!patch) {
        why = "is not a JSON object";
        return std::nullopt;
    }
    // One refused entry rejects the whole document, so a preset is never taken in part; `why`
    // names the first such entry.
    for (const StageEntry& entry : *patch) {
        if (entry.kind == StageEntry::Kind::Refused) {
            why = entry.member + "." + entry.key + " " + entry.why;
            return std::nullopt;
        }
    }
    return patch;
}

bool PresetStore::matchesPreset(const std::string& document, const InstanceConfig& current) {
    std::string why;
    const std::optional<StagePatch> patch = readPreset(document, why);
    if (!patch) return false;
    // Starting from the baseline gives members the document leaves out a definite value: an
    // instance that differs from the baseline in such a parameter does not match.
    InstanceConfig applied = baselineInstanceConfig();
    for (const StageEntry& entry : *patch) applyStageEntry(applied, entry);
    for (const StageSchema& stage : stageSchemas()) {
        if (stage.enabled(applied) != stage.enabled(current)) return false;
        // Values are compared for switched-off stages too, so a changed value there also makes the
        // instance differ.
        for (const ParamKey& key : stage.keys) {
            if (!sameValue(key.get(applied), key.get(current))) return false;
        }
    }
    return true;
}

// Neither argument is checked here. An empty document would read back as deleted.
bool PresetStore::save(const std::string& name, const std::string& document) {
    return config_ && config_->set(presetKey(name), document);
}

void PresetStore::setActive(std::uint32_t instance, const std::string& id) {
    if (config_) config_->set(activeKey(instance), id);
}

std::string PresetStore::active(std::uint32_t instance) const {
    return config_ ? config_->getOr(activeKey(instance), "") : std::string();
}

// Marks the preset first and clears the labels after. If the work stops in between, a leftover
// label finds no document and listJson reports that instance as not unchanged. A valid name that
// was never stored also gives true.
bool PresetStore::remove(const std::string& name, std::uint32_t instanceCount) {
    if (!config_ || !isUserPresetName(name)) return false;
    config_->set(presetKey(name), "");
    for (std::uint32_t n = 1; n <= instanceCount; ++n) {
        if (config_->getOr(activeKey(n), "") == name) config_->set(activeKey(n), "");
    }
    return true;
}

// Unless an exception ends the import, each member of the container lands in exactly one counter,
// so added, replaced and skipped add up to its size.
PresetStore::ImportResult PresetStore::importPresets(const Object::Ptr& data) {
    ImportResult result;
    Object::Ptr container = data;
    // When "presets" is missing or no object, `data` itself is taken as the map of names to
    // documents.
    if (data && data->isObject("presets")) container = data->getObject("presets");
    if (!config_ || !container) {
        log().warning("preset import: nothing usable in the payload");
        return result;
    }
    std::vector<std::string> names;
    names.reserve(container->size());
    for (const auto& member : *container) names.push_back(member.first);
    // Sorting makes the cut below depend on the names alone, not on the order in the upload: of
    // 1203 members the first 1000 in byte order are examined and 203 count as skipped.
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxImportPresets) {
        log().warning("preset import: %z presets beyond the first %z skipped",
                      names.size() - kMaxImportPresets, kMaxImportPresets);
        result.skipped += static_cast<int>(names.size() - kMaxImportPresets);
        names.resize(kMaxImportPresets);
    }
    for (const std::string& member : names) {
        // The trimmed name forms the key, while the lookups in the container need the raw
        // `member`. With both " A" and "A" present, " A" sorts first and is stored as "A"; the
        // second then replaces it, and "A" appears twice in `stored`.
        const std::string name = trimAscii(member);
        if (name.empty() || isEnvelopeMember(name) || isFactoryName(name) ||
            !container->isObject(member)) {
            ++result.skipped;
            continue;
        }
        // Written out again in compact form, so white space in the upload counts neither toward
        // the size limit nor in the stored text.
        const std::string document = compact(*container->getObject(member));
        std::string why;
        if (!readPreset(document, why)) {
            log().warning("preset import: '%s' skipped: %s", name, why);
            ++result.skipped;
            continue;
        }
        // Read before the write; afterwards the new document would be found and every import would
        // count as replaced. A deleted row counts as added.
        const std::string existing = config_->getOr(presetKey(name), "");
        if (!config_->set(presetKey(name), document)) {
            ++result.skipped;
        } else if (isDeleted(existing)) {
            ++result.added;
            result.stored.push_back(name);
        } else {
            ++result.replaced;
            result.stored.push_back(name);
        }
    }
    log().information("preset import: %d added, %d replaced, %d skipped", result.added,
                      result.replaced, result.skipped);
    return result;
}

}  // namespace vantorell::hushwarden
