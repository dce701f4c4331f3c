// The user presets and the active-preset labels of the live channel, kept in the configuration
// database (store/Config.h): the preset list document, looking up a preset's document (factory
// presets first), saving, deleting and importing, the check every preset document passes
// before it is applied or imported, and whether an instance still equals its active preset.
//
// Key "preset." + name holds a user preset as compact JSON; the empty text (and the text "\"\"")
// marks a deleted one, whose row stays. Key "active_preset." + n (n from 1) holds the id or name
// last applied or saved on instance n, the empty text when none.
//
// Threads: any thread but an audio thread; it keeps no state of its own beyond the shared
// Config, which serialises every statement. There is no transaction across the statements of
// one operation.
// Errors: Config reports its own failures (store/Config.h); nothing here throws except where
// stated.
// REQUIRES: `config` may be null; every operation then does what it can without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Poco/JSON/Object.h"
#include "chain/InstanceConfig.h"
#include "engine/StagePatch.h"

namespace vantorell::hushwarden {

class Config;

class PresetStore {
  public:
    // An import examines at most this many members; the rest count as skipped.
    static constexpr std::size_t kMaxImportPresets = 1000;
    // A preset document is at most this long (compact JSON); a full one of the nine stages is
    // about 1.5 KiB.
    static constexpr std::size_t kMaxPresetBytes = 64 * 1024;

    struct ImportResult {
        int added = 0;
        int replaced = 0;
        int skipped = 0;
        std::vector<std::string> stored;  // the names added or replaced, in import order
    };

    // The parameters instance `index` (from 0) has now; nullopt when there is no such instance.
    using CurrentParams = std::function<std::optional<InstanceConfig>(std::uint32_t index)>;

    explicit PresetStore(std::shared_ptr<Config> config);

    // The "hushwarden.preset.list" document for instances 1 ... instanceCount: the factory
    // presets, the stored user names in ascending byte order and the active labels. With
    // `current`, also "unchanged": per instance, true when it has an active preset whose
    // document still reads and its parameters equal what applying that document gives
    // (matchesPreset), else false; every browser and every restart thus agree on whether an
    // instance differs from its preset. The fixed document with three empty arrays when it
    // cannot be built. Never throws.
    std::string listJson(std::uint32_t instanceCount, const CurrentParams& current = nullptr) const;

    // True when the stage parameters of `current` (the nine stages' switches and values,
    // the denoiser's included) equal what applying preset `document` gives: the engine's
    // baseline record with the document's members stored over it, bounded as a live change
    // bounds them. Numbers count as equal within a relative 1e-6, so that a value that went
    // through a document's text compares equal. False when the document does not read
    // (readPreset). Devices, model, chain order and bypass are not compared. Never throws.
    static bool matchesPreset(const std::string& document, const InstanceConfig& current);

    // The document of preset `id` (compared exactly, not trimmed): a factory preset's, else the
    // stored user preset's; the empty text when neither exists or the stored one is deleted.
    std::string documentOf(const std::string& id) const;

    // True for a user preset name: not empty, no leading or trailing ASCII white space and not
    // a factory id.
    static bool isUserPresetName(const std::string& name);

    // True when `name` reads as a factory preset's: its id or its label, in any ASCII letter
    // case. A new user preset may not take such a name (two "Alles aus" in one list cannot be
    // told apart); a stored one keeps working and can be deleted.
    static bool isFactoryName(const std::string& name);

    // Whether user preset `name` is stored (and not deleted).
    bool exists(const std::string& name) const;

    // The patch applying `document` would make; nullopt, with the reason in `why`, when the
    // document is too long, is no JSON object, or holds a stage member whose value the engine
    // would refuse (a null, non-finite or non-numeric value of a known key). Members the engine
    // does not know are allowed and ignored. Never throws.
    static std::optional<StagePatch> readPreset(const std::string& document, std::string& why);

    // Stores `document` under `name`, overwriting; false without a Config or when the write
    // fails. REQUIRES: isUserPresetName(name).
    bool save(const std::string& name, const std::string& document);

    // Labels instance `instance` (from 1) with `id`; nothing without a Config.
    void setActive(std::uint32_t instance, const std::string& id);
    // The label of instance `instance` (from 1): the id or name last applied or saved there;
    // empty when none, or without a Config.
    std::string active(std::uint32_t instance) const;

    // Marks user preset `name` deleted and clears it from the labels of instances
    // 1 ... instanceCount; false (nothing changed) when there is no Config or `name` is no user
    // preset name.
    bool remove(const std::string& name, std::uint32_t instanceCount);

    // Stores the presets of an import document: `data` is the export document (its "presets"
    // object) or a bare object of name -> preset document; null for none. Names are trimmed;
    // the members "type", "version", "app" and "exported", factory ids, values that are no
    // object, names a factory preset reads as (isFactoryName) and documents readPreset refuses
    // are skipped. Logs its result, or a warning when
    // nothing is usable; changes no label.
    ImportResult importPresets(const Poco::JSON::Object::Ptr& data);

  private:
    std::shared_ptr<Config> config_;
};

}  // namespace vantorell::hushwarden
