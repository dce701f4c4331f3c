// Presets and layouts end to end through the live channel's dispatch: the list on a fresh
// database, applying factory and user presets (label, audit row, broadcasts), saving,
// deleting, importing, presets that do not read, and the per-user layout document.

#include "live/PresetStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Poco/JSON/Array.h"
#include "chain/ParamSchema.h"
#include "live/DispatchWorld.h"
#include "live/FactoryPresets.h"
#include "support/FourCardFixture.h"
#include "support/LogCapture.h"

namespace vantorell::hushwarden {
namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;
using test::DispatchWorld;
using test::LogCapture;
using test::parseObject;
using test::typesOf;

using Presets = testing::FourCardFixture;
using Strings = std::vector<std::string>;

// Keeps the order of the array, so comparing the result checks order as well as content. The array
// is dereferenced at once and must not be null.
Strings texts(const Array::Ptr& array) {
    Strings out;
    for (const auto& v : *array) out.push_back(v.convert<std::string>());
    return out;
}

// The last preset list the world broadcast.
Object::Ptr lastList(const DispatchWorld& w) {
    // Searches from the newest broadcast backwards, because a test may cause several lists and
    // wants the state after its last step. Null means that no list was broadcast at all.
    for (auto it = w.broadcasts.rbegin(); it != w.broadcasts.rend(); ++it) {
        if (test::typeOf(*it) == "hushwarden.preset.list") return parseObject(*it);
    }
    return nullptr;
}

// What one successful apply broadcasts, in this order: the values first, then the list with the
// new label.
const Strings kPresetBroadcasts = {"hushwarden.params", "hushwarden.preset.list"};

TEST_F(Presets, FactoryDocumentsNameOnlyKnownStagesAndKeysWithUsableValues) {
    const Strings ids = {"outdoor", "hybrid", "studio", "denoise", "bypass"};
    // Has to stop the test on a mismatch, since the loop below indexes the factory presets by the
    // position in ids.
    ASSERT_EQ(factoryPresets().size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(factoryPresets()[i].id, ids[i]);
        std::string why;
        const auto patch = PresetStore::readPreset(factoryPresets()[i].document, why);
        ASSERT_TRUE(patch) << why;
        for (const StageEntry& e : *patch) {
            // The on/off switch is accepted by its name; every other key must be found among the
            // keys of its stage.
            EXPECT_TRUE(e.key == "enabled" || paramKey(*e.stage, e.key) != nullptr)
                << e.member << "." << e.key;
        }
    }
    // The lookup by id is exact: another letter case or a trailing blank finds nothing and gives
    // an empty text. Refusing names for saving is looser and ignores case.
    EXPECT_EQ(factoryPresetJson("Studio"), "");
    EXPECT_EQ(factoryPresetJson("studio "), "");
    // Integers stay integers, values with a fraction keep it.
    const Object::Ptr studio = parseObject(factoryPresetJson("studio"));
    EXPECT_TRUE(studio->getObject("bandpass1")->get("freq_lo").isInteger());
    EXPECT_FALSE(studio->getObject("bandpass1")->get("q").isInteger());
    // A stage object may name just one key; the document does not have to spell out the whole
    // stage.
    EXPECT_EQ(parseObject(factoryPresetJson("denoise"))->getObject("comp")->size(), 1u);
}

TEST_F(Presets, ListOnAFreshDatabase) {
    DispatchWorld w(audio_, {});
    w.send(R"({"type":"hushwarden.preset.list.request"})");
    ASSERT_EQ(w.replies.size(), 1u);
    // A list request is answered to the sender alone, without a broadcast.
    EXPECT_TRUE(w.broadcasts.empty());
    const Object::Ptr list = parseObject(w.replies[0]);
    EXPECT_EQ(list->getValue<std::string>("type"), "hushwarden.preset.list");
    const Array::Ptr factory = list->getArray("factory");
    ASSERT_EQ(factory->size(), 5u);
    EXPECT_EQ(factory->getObject(2)->getValue<std::string>("id"), "studio");
    EXPECT_EQ(factory->getObject(2)->getValue<std::string>("label"), "Studio / Raum");
    EXPECT_EQ(factory->getObject(2)->size(), 3u);  // no document in the list
    EXPECT_EQ(list->getArray("user")->size(), 0u);
    // One entry for each of the three instances; the empty text stands for "no preset active".
    EXPECT_EQ(texts(list->getArray("active")), (Strings{"", "", ""}));
}

TEST_F(Presets, ApplyingStudioToInstanceTwoLabelsAuditsAndBroadcasts) {
    DispatchWorld w(audio_, {});
    // Captures before the message is sent, so that the check below covers the whole apply: a
    // successful one logs nothing here.
    LogCapture log("hushwarden.ws");
    w.send(R"({"type":"hushwarden.preset.apply","id":"studio","instance":2})", "bob");

    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_TRUE(w.replies.empty());
    EXPECT_EQ(typesOf(w.broadcasts), kPresetBroadcasts);
    // The fallback "?" tells a label that was never written from one that is empty.
    EXPECT_EQ(w.config->getOr("active_preset.2", "?"), "studio");
    const auto rows = w.storage->recent(10, std::nullopt, std::nullopt, std::nullopt);
    // One audit row stands for the whole preset, not one for each value it changes.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].username, "bob");
    EXPECT_EQ(rows[0].kind, "preset");
    EXPECT_EQ(rows[0].key, "instance.2");
    EXPECT_EQ(rows[0].oldValue, "");
    EXPECT_EQ(rows[0].newValue, "studio");
    EXPECT_EQ(rows[0].reason, "preset applied");

    // Messages count instances from 1, while instance() and the lanes array count from 0, so
    // instance 2 is index 1 here and in the snapshot below.
    const InstanceConfig& two = w.instance(1);
    EXPECT_EQ(two.stages.bandpass1.freqLo, 60.0);
    EXPECT_EQ(two.stages.comp.ratio, 2.0);
    EXPECT_TRUE(two.stages.expander.enabled);
    // The neighbouring instance must still equal the default configuration, which shows that the
    // preset reached its target only.
    EXPECT_EQ(w.instance(0), InstanceConfig{});
    // The snapshot went out after the change, the list with the new label.
    const Object::Ptr snapshot = parseObject(w.broadcasts[0]);
    EXPECT_EQ(snapshot->getArray("lanes")
                  ->getObject(1)
                  ->getObject("bandpass1")
                  ->getValue<double>("freq_lo"),
              60.0);
    EXPECT_EQ(texts(lastList(w)->getArray("active")), (Strings{"", "studio", ""}));
}

TEST_F(Presets, ApplyingBypassSwitchesEverythingOffAndResetsToTheBaseline) {
    DispatchWorld w(audio_, {});
    // Moves a value away from the baseline first; without this step the reset checked at the end
    // could not be seen. The message names no instance, so it goes to instance 1.
    w.send(R"({"type":"hushwarden.params.set","kind":"comp","key":"threshold_db","value":-30})");
    w.send(R"({"type":"hushwarden.preset.apply","id":"bypass"})");
    const InstanceConfig& one = w.instance(0);
    // The expected result is built from the schema instead of being written out: the baseline with
    // every stage switched off.
    InstanceConfig expected = baselineInstanceConfig();
    for (const StageSchema& stage : stageSchemas()) stage.setEnabled(expected, false);
    // Checked apart from the stages, because this switch lies outside the stages member compared
    // next.
    EXPECT_FALSE(one.dfEnabled);
    EXPECT_EQ(one.stages, expected.stages);
    EXPECT_EQ(one.stages.comp.thresholdDb, baselineInstanceConfig().stages.comp.thresholdDb);
}

TEST_F(Presets, UnknownAndUnusablePresetsChangeNothing) {
    struct Bad {
        const char* id;
        const char* stored;  // stored under "preset." + id; null: nothing stored
        const char* line;
    };
    // An empty text is what a delete leaves behind, so it counts as unknown and not as unusable.
    // In "text value" the ratio of 5 is usable, yet it must not arrive either: one bad value
    // refuses the whole document.
    const Bad bad[] = {
        {"Studio", nullptr, "preset apply: unknown preset 'Studio'"},
        {"never", nullptr, "preset apply: unknown preset 'never'"},
        {"gone", "", "preset apply: unknown preset 'gone'"},
        {"quoted", "\"\"", "preset apply: unknown preset 'quoted'"},
        {"broken", "{\"comp\":", "preset apply: preset 'broken' is unusable"},
        {"array", "[1,2]", "preset apply: preset 'array' is unusable (is not a JSON object)"},
        {"text value", R"({"comp":{"threshold_db":"abc","ratio":5}})",
         "preset apply: preset 'text value' is unusable (comp.threshold_db is not a number)"},
        {"null value", R"({"comp":{"ratio":null}})", "preset apply: preset 'null value'"},
        {"null enabled", R"({"comp":{"enabled":null}})", "preset apply: preset 'null enabled'"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.id);
        // A new world for each case, so that labels, audit rows and broadcasts of one case cannot
        // show up in the next.
        DispatchWorld w(audio_, {});
        // Takes instance 1 off its baseline, so that a refused preset which had already reset the
        // values would be noticed in the comparison below.
        w.send(
            R"({"type":"hushwarden.params.set","kind":"comp","key":"threshold_db","value":-30})");
        // Written straight into the configuration, because an import checks its documents and
        // would skip the broken ones.
        if (b.stored != nullptr) w.config->set(std::string("preset.") + b.id, b.stored);
        // Taken after the value was changed and before the apply, so the comparison covers the
        // apply alone.
        const EngineConfig before = w.engine->currentConfig();
        LogCapture log("hushwarden.ws");

        w.send(std::string(R"({"type":"hushwarden.preset.apply","instance":1,"id":")") + b.id +
               "\"}");

        EXPECT_EQ(w.engine->currentConfig().instances, before.instances);
        // The expected text may be only the start of the logged line, as in the last two cases,
        // which leave out the reason.
        EXPECT_EQ(log.count(b.line), 1) << log.text();
        // Nothing was cleared since the world was made, so this also holds for the value change
        // sent before the apply.
        EXPECT_TRUE(w.broadcasts.empty());
        EXPECT_EQ(w.config->getOr("active_preset.1", ""), "");
        EXPECT_TRUE(w.storage->recent(10, std::nullopt, std::nullopt, std::nullopt).empty());
    }
}

// The list's "unchanged" member, as a browser that asks for the list now receives it.
std::vector<bool> unchangedNow(DispatchWorld& w) {
    // Asks anew each time, because the flags depend on the present values and an earlier broadcast
    // may be older than the last change.
    w.send(R"({"type":"hushwarden.preset.list.request"})");
    // Replies pile up over a test, so the newest one is the answer to this request.
    const Array::Ptr flags = parseObject(w.replies.back())->getArray("unchanged");
    std::vector<bool> out;
    // Without the member the result stays empty, and the comparison with three flags fails instead
    // of dereferencing null.
    if (flags) {
        for (const auto& v : *flags) out.push_back(v.extract<bool>());
    }
    return out;
}

using Flags = std::vector<bool>;

TEST_F(Presets, TheListSaysWhetherEachInstanceStillEqualsItsActivePreset) {
    DispatchWorld w(audio_, {});
    EXPECT_EQ(unchangedNow(w), (Flags{false, false, false}));  // no preset active

    w.send(R"({"type":"hushwarden.preset.apply","id":"studio","instance":2})");
    // The broadcast that follows an apply carries the flags too, so open browsers need not ask for
    // them.
    const Array::Ptr broadcast = lastList(w)->getArray("unchanged");
    ASSERT_TRUE(broadcast);
    EXPECT_EQ(broadcast->size(), 3u);
    EXPECT_TRUE(broadcast->getElement<bool>(1));
    EXPECT_EQ(unchangedNow(w), (Flags{false, true, false}));

    // Any change of a switch or value of instance 2 makes it differ; changing it back makes it
    // equal again. The denoiser's live values count too.
    struct Change {
        const char* away;
        const char* back;
    };
    // Each "back" value is what makes instance 2 equal to studio again, for example a comp ratio
    // of 2. If the factory document changes, these values have to follow it.
    const Change changes[] = {
        {R"({"type":"hushwarden.params.set","instance":2,"kind":"comp","key":"ratio","value":5})",
         R"({"type":"hushwarden.params.set","instance":2,"kind":"comp","key":"ratio","value":2})"},
        {R"({"type":"hushwarden.enabled.set","instance":2,"kind":"expander","on":false})",
         R"({"type":"hushwarden.enabled.set","instance":2,"kind":"expander","on":true})"},
        {R"({"type":"hushwarden.params.set","instance":2,"kind":"hushwarden","key":"mix","value":0.5})",
         R"({"type":"hushwarden.params.set","instance":2,"kind":"hushwarden","key":"mix","value":1})"},
        // A key the preset does not name is compared with the engine's baseline value.
        {R"({"type":"hushwarden.params.set","instance":2,"kind":"comp","key":"sc_hp_hz","value":150})",
         R"({"type":"hushwarden.params.set","instance":2,"kind":"comp","key":"sc_hp_hz","value":0})"},
    };
    // Every pass has to end in the matching state, as the next change starts from there; otherwise
    // its first check would pass for the wrong reason.
    for (const Change& c : changes) {
        SCOPED_TRACE(c.away);
        w.send(c.away);
        EXPECT_EQ(unchangedNow(w), (Flags{false, false, false}));
        w.send(c.back);
        EXPECT_EQ(unchangedNow(w), (Flags{false, true, false}));
    }

    // A user preset saved from values that went through the document's text still matches,
    // on the instance it was saved from and on one it is applied to.
    w.send(R"({"type":"hushwarden.params.set","instance":3,"kind":"agc","key":"target_lufs",)"
           R"("value":-20.7})");
    // Neither -20.7 nor 0.037 has an exact binary form, so they show whether a value written as
    // text and read back is still equal to the live one.
    w.send(R"({"type":"hushwarden.params.set","instance":3,"kind":"hushwarden",)"
           R"("key":"post_filter_beta","value":0.037})");
    // Saving also labels instance 3 with the new name, which is why its flag turns true below
    // without an apply.
    w.send(R"({"type":"hushwarden.preset.save","name":"mine","instance":3})");
    w.send(R"({"type":"hushwarden.preset.apply","id":"mine","instance":1})");
    EXPECT_EQ(unchangedNow(w), (Flags{true, true, true}));

    // A label whose preset no longer exists matches nothing.
    w.config->set("active_preset.1", "gone");
    EXPECT_EQ(unchangedNow(w), (Flags{false, true, true}));
}

TEST_F(Presets, AfterARestartTheActivePresetIsComparedWithItsDocument) {
    // A fresh run: the labels are what the last run left in the database, the instances start
    // from the configuration file. Instance 2 happens to hold the studio values.
    DispatchWorld w(audio_, {});
    // Both instances carry the same label, so any difference between their flags can come only
    // from their values.
    w.config->set("active_preset.1", "studio");
    w.config->set("active_preset.2", "studio");
    std::string why;
    const auto studio = PresetStore::readPreset(factoryPresetJson("studio"), why);
    ASSERT_TRUE(studio) << why;
    // Goes to the engine directly, with index 1 for instance 2, so the values change without the
    // label, audit row and broadcasts of an apply message.
    w.engine->applyPreset(1, *studio);

    EXPECT_EQ(unchangedNow(w), (Flags{false, true, false}));
    EXPECT_FALSE(PresetStore::matchesPreset(factoryPresetJson("studio"), InstanceConfig{}));
    EXPECT_TRUE(PresetStore::matchesPreset(factoryPresetJson("studio"), w.instance(1)));
    // A document that does not read as a preset matches no configuration; it is not an error for
    // the caller.
    EXPECT_FALSE(PresetStore::matchesPreset("[1,2]", w.instance(1)));
}

TEST_F(Presets, SaveTrimsTheNameAndRefusesFactoryIds) {
    DispatchWorld w(audio_, {});
    w.send(
        R"({"type":"hushwarden.params.set","instance":3,"kind":"comp","key":"ratio","value":7})");
    w.send(R"({"type":"hushwarden.preset.save","name":"  my set  ","instance":3})");
    // Only the list goes out, as saving changes no value of the instance.
    EXPECT_EQ(typesOf(w.broadcasts), Strings{"hushwarden.preset.list"});
    EXPECT_EQ(texts(lastList(w)->getArray("user")), Strings{"my set"});
    EXPECT_EQ(w.config->getOr("active_preset.3", ""), "my set");
    const Object::Ptr stored = parseObject(w.config->getOr("preset.my set", ""));
    // The saved document holds the whole instance and not just the changed ratio, so applying it
    // elsewhere brings all its values.
    EXPECT_EQ(stored->size(), 9u);
    EXPECT_EQ(stored->getObject("comp")->getValue<double>("ratio"), 7.0);

    // The saved preset brings its values to another instance.
    w.send(R"({"type":"hushwarden.preset.apply","id":"my set","instance":1})");
    EXPECT_EQ(w.instance(0).stages.comp.ratio, 7.0);

    // A factory id, a name that is empty once trimmed, and one that is empty from the start.
    for (const char* name : {"outdoor", "   ", ""}) {
        SCOPED_TRACE(name);
        w.clear();
        LogCapture log("hushwarden.ws");
        w.send(std::string(R"({"type":"hushwarden.preset.save","name":")") + name + "\"}");
        EXPECT_TRUE(w.broadcasts.empty());
        EXPECT_TRUE(log.has("preset save: refused name '"));
    }
    // No row at all, unlike a deleted preset, whose row stays with an empty text.
    EXPECT_EQ(w.config->get("preset.outdoor"), std::nullopt);
}

// The sender of a save learns what became of it; a name that reads as a factory preset's (its
// id or its label, in any letter case) is refused there and skipped on import, so that no list
// shows two "Alles aus". One stored before under such a name still applies and deletes.
TEST_F(Presets, SaveAnswersTheSenderAndKeepsFactoryNamesApart) {
    DispatchWorld w(audio_, {});
    // The reply, members in ascending key order.
    const auto saved = [](const char* name, int instance, bool replaced) {
        return std::string(R"({"instance":)") + std::to_string(instance) + R"(,"name":")" + name +
               R"(","ok":true,"replaced":)" + (replaced ? "true" : "false") +
               R"(,"type":"hushwarden.preset.save.result"})";
    };
    // Members come in key order here too, which puts "error" at the front; the replies are
    // compared as exact text.
    const auto refusal = [](const char* name, int instance, const char* error) {
        return std::string(R"({"error":")") + error + R"(","instance":)" +
               std::to_string(instance) + R"(,"name":")" + name +
               R"(","ok":false,"type":"hushwarden.preset.save.result"})";
    };
    w.send(R"({"type":"hushwarden.preset.save","name":"mine","instance":2})");
    EXPECT_EQ(w.replies, Strings{saved("mine", 2, false)});
    w.clear();
    // The blanks are trimmed before the lookup, so this finds the preset saved above and answers
    // "replaced" with the short name.
    w.send(R"({"type":"hushwarden.preset.save","name":" mine ","instance":1})");
    EXPECT_EQ(w.replies, Strings{saved("mine", 1, true)});
    EXPECT_EQ(typesOf(w.broadcasts), Strings{"hushwarden.preset.list"});

    // Covers labels and ids in their own and in other letter cases, and with blanks around them.
    // The error tells a factory name from an empty one.
    const struct {
        const char* sent;
        const char* name;  // as answered: trimmed
        const char* error;
    } refused[] = {
        {"Alles aus", "Alles aus", "factory preset name"},
        {"alles AUS", "alles AUS", "factory preset name"},
        {" Studio / Raum ", "Studio / Raum", "factory preset name"},
        {"STUDIO", "STUDIO", "factory preset name"},
        {"bypass", "bypass", "factory preset name"},
        {"  ", "", "empty name"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.sent);
        w.clear();
        LogCapture log("hushwarden.ws");
        w.send(std::string(R"({"type":"hushwarden.preset.save","instance":1,"name":")") + c.sent +
               R"("})");
        EXPECT_EQ(w.replies, Strings{refusal(c.name, 1, c.error)});
        EXPECT_TRUE(w.broadcasts.empty());
        EXPECT_TRUE(log.has(std::string("preset save: refused name '") + c.name + "'"));
        // For the empty name this looks up the bare key "preset.", which must not have been
        // created either.
        EXPECT_EQ(w.config->get(std::string("preset.") + c.name), std::nullopt);
    }
    // Still the label from the second save: the refused saves for instance 1 left it alone.
    EXPECT_EQ(w.config->getOr("active_preset.1", ""), "mine");

    // Import skips such names as it skips factory ids.
    w.clear();
    // The first two members read as factory labels, one of them in capitals, and are skipped;
    // "talk" is the one that is added.
    w.send(R"({"type":"hushwarden.preset.import","data":{"ALLES AUS":{"comp":{"ratio":3}},)"
           R"("Telefon / Hybrid":{},"talk":{"comp":{"ratio":3}}}})");
    EXPECT_EQ(w.replies.back(),
              R"({"added":1,"replaced":0,"skipped":2,"type":"hushwarden.preset.import.result"})");
    EXPECT_EQ(texts(lastList(w)->getArray("user")), (Strings{"mine", "talk"}));

    // A preset stored under such a name before still applies and can be deleted.
    ASSERT_TRUE(w.config->set("preset.Alles aus", R"({"comp":{"ratio":5}})"));
    w.send(R"({"type":"hushwarden.preset.apply","id":"Alles aus","instance":3})");
    EXPECT_EQ(w.instance(2).stages.comp.ratio, 5.0);
    w.send(R"({"type":"hushwarden.preset.delete","name":"Alles aus"})");
    // The fallback "x" shows that the row exists and holds an empty text; a removed row would give
    // "x". The same goes for the label below.
    EXPECT_EQ(w.config->getOr("preset.Alles aus", "x"), "");
    EXPECT_EQ(w.config->getOr("active_preset.3", "x"), "");

    // Without a store the sender still gets an answer, with its own error. The message names no
    // instance, so the reply says 1.
    DispatchWorld bare(audio_, {.withStore = false});
    bare.send(R"({"type":"hushwarden.preset.save","name":"x"})");
    EXPECT_EQ(bare.replies, Strings{refusal("x", 1, "presets unavailable")});
}

TEST_F(Presets, DeleteEmptiesTheLabelsThatShowIt) {
    DispatchWorld w(audio_, {});
    // The save labels instance 1 and the apply after it labels instance 3, so one delete has two
    // labels to empty, while studio on instance 2 has to stay.
    w.send(R"({"type":"hushwarden.preset.save","name":"talk","instance":1})");
    w.send(R"({"type":"hushwarden.preset.apply","id":"talk","instance":3})");
    w.send(R"({"type":"hushwarden.preset.apply","id":"studio","instance":2})");
    w.clear();

    // The name is trimmed as on saving; otherwise " talk " would find nothing to delete.
    w.send(R"({"type":"hushwarden.preset.delete","name":" talk "})");

    EXPECT_EQ(typesOf(w.broadcasts), Strings{"hushwarden.preset.list"});
    EXPECT_EQ(texts(lastList(w)->getArray("active")), (Strings{"", "studio", ""}));
    EXPECT_TRUE(lastList(w)->getArray("user")->size() == 0);
    EXPECT_EQ(w.config->get("preset.talk"), std::optional<std::string>(""));  // the row stays

    // Factory ids and empty names are not deleted, and nothing is broadcast.
    w.clear();
    w.send(R"({"type":"hushwarden.preset.delete","name":"studio"})");
    // A missing name reads as an empty text and takes the same path as an empty one.
    w.send(R"({"type":"hushwarden.preset.delete"})");
    EXPECT_TRUE(w.broadcasts.empty());
    EXPECT_EQ(w.config->getOr("active_preset.2", ""), "studio");
}

TEST_F(Presets, ImportTakesTheExportDocumentAndABareObject) {
    DispatchWorld w(audio_, {});
    // The presets sit one level down, under "presets". The members around them, such as "version",
    // are not presets and do not count as skipped.
    const std::string exported =
        R"({"type":"hushwarden.preset.import","data":{"type":"vantorell-hushwarden-presets",)"
        R"("version":1,"app":"Vantorell Hushwarden","presets":{)"
        R"("b":{"comp":{"ratio":4}},"a":{"expander":{"enabled":true}}}}})";
    w.send(exported);
    ASSERT_EQ(w.replies.size(), 1u);
    EXPECT_EQ(w.replies[0],
              R"({"added":2,"replaced":0,"skipped":0,"type":"hushwarden.preset.import.result"})");
    EXPECT_EQ(typesOf(w.broadcasts), Strings{"hushwarden.preset.list"});
    // The list gives "a" before "b", although the document names "b" first.
    EXPECT_EQ(texts(lastList(w)->getArray("user")), (Strings{"a", "b"}));
    EXPECT_EQ(w.config->getOr("preset.b", ""), R"({"comp":{"ratio":4}})");

    // Again: both replaced. Over a deleted one: added.
    w.clear();
    // Leaves an empty row for "a", so importing the same document again counts "a" as added and
    // only "b" as replaced.
    w.send(R"({"type":"hushwarden.preset.delete","name":"a"})");
    w.send(exported);
    EXPECT_EQ(w.replies.back(),
              R"({"added":1,"replaced":1,"skipped":0,"type":"hushwarden.preset.import.result"})");

    // A bare object: "type" (a text), "b" (a number) and "outdoor" are skipped.
    DispatchWorld bare(audio_, {});
    LogCapture log("hushwarden.ws");
    // Here "type" does not mark an export document, so the object itself is taken as the map of
    // names to presets. The empty object "a" is a valid preset.
    bare.send(R"({"type":"hushwarden.preset.import","data":)"
              R"({"type":"x","a":{},"b":3,"outdoor":{"comp":{}}}})");
    EXPECT_EQ(bare.replies.back(),
              R"({"added":1,"replaced":0,"skipped":3,"type":"hushwarden.preset.import.result"})");
    EXPECT_TRUE(log.has("preset import: 1 added, 0 replaced, 3 skipped"));
    EXPECT_EQ(bare.config->get("preset.outdoor"), std::nullopt);
    // An import only stores presets; it makes none of them active.
    EXPECT_EQ(bare.config->getOr("active_preset.1", ""), "");
}

TEST_F(Presets, ImportChecksEveryDocumentAndIsBounded) {
    DispatchWorld w(audio_, {});
    LogCapture log("hushwarden.ws");
    // Unknown stages and keys are let through whatever they hold, so "ok" is added. A known key
    // must hold a real number: the text "4" is refused here, although readParamValue takes a
    // number from a text.
    w.send(R"({"type":"hushwarden.preset.import","data":{)"
           R"("ok":{"comp":{"ratio":4,"future_key":"x"},"future_stage":[1]},)"
           R"("bad value":{"comp":{"ratio":"4"}},"bad flag":{"agc":{"enabled":null}}}})");
    EXPECT_EQ(w.replies.back(),
              R"({"added":1,"replaced":0,"skipped":2,"type":"hushwarden.preset.import.result"})");
    EXPECT_EQ(w.config->get("preset.bad value"), std::nullopt);
    EXPECT_TRUE(log.has("preset import: 'bad value' skipped: comp.ratio is not a number"))
        << log.text();

    // Nothing usable: a result of zeros and the list all the same.
    for (const char* message : {R"({"type":"hushwarden.preset.import"})",
                                R"({"type":"hushwarden.preset.import","data":[{"a":{}}]})"}) {
        w.clear();
        w.send(message);
        EXPECT_EQ(
            w.replies.back(),
            R"({"added":0,"replaced":0,"skipped":0,"type":"hushwarden.preset.import.result"})");
        EXPECT_EQ(typesOf(w.broadcasts), Strings{"hushwarden.preset.list"});
    }
    // The capture spans both messages of the loop, hence two lines, one for each.
    EXPECT_EQ(log.count("preset import: nothing usable in the payload"), 2);

    // Past the bound, the remaining members count as skipped and are not stored.
    std::string many = R"({"type":"hushwarden.preset.import","data":{)";
    // Runs up to and including the bound, which makes exactly one preset too many.
    for (std::size_t i = 0; i <= PresetStore::kMaxImportPresets; ++i) {
        char name[16];
        // Padding with zeros makes the order by name the same as the order by number, so p01000 is
        // last either way and is the one left out.
        std::snprintf(name, sizeof name, "p%05zu", i);
        many += (i ? "," : "") + std::string("\"") + name + "\":{}";
    }
    many += "}}";
    w.clear();
    w.send(many);
    // With a bound of 1000, the names p00000 to p00999 are added and the one after them is
    // skipped.
    EXPECT_EQ(w.replies.back(), R"({"added":1000,"replaced":0,"skipped":1,)"
                                R"("type":"hushwarden.preset.import.result"})");
    EXPECT_EQ(w.config->get("preset.p01000"), std::nullopt);
}

TEST_F(Presets, WithoutConfigPresetsAreListedButNotStored) {
    DispatchWorld w(audio_, {.withStore = false});
    w.send(R"({"type":"hushwarden.preset.save","name":"x"})");
    // Factory presets need no store, so this apply still reaches the engine and broadcasts as
    // usual.
    w.send(R"({"type":"hushwarden.preset.apply","id":"hybrid","instance":2})");
    w.send(R"({"type":"hushwarden.preset.list.request"})");
    EXPECT_EQ(typesOf(w.broadcasts), kPresetBroadcasts);  // save broadcasts nothing
    EXPECT_EQ(w.instance(1).stages.bandpass1.freqLo, 150.0);
    const Object::Ptr list = parseObject(w.replies.back());
    EXPECT_EQ(list->getArray("factory")->size(), 5u);
    // The apply above had nowhere to keep its label, so the list shows no active preset although
    // the values are in place.
    EXPECT_EQ(texts(list->getArray("active")), (Strings{"", "", ""}));
}

TEST_F(Presets, LayoutsArePerUserAndBounded) {
    DispatchWorld w(audio_, {});
    w.send(R"({"type":"hushwarden.layout.request"})", "carol");
    ASSERT_EQ(w.replies.size(), 1u);
    // A user without a saved layout gets a JSON null, not silence and not an empty text.
    EXPECT_EQ(w.replies[0], R"({"json":null,"type":"hushwarden.layout"})");

    // The layout may come as a text or, in the next message, as an object. Both are kept as JSON
    // text and come back as such.
    w.send(R"({"type":"hushwarden.layout.save","json":"{\"panes\":2}"})", "carol");
    w.send(R"({"type":"hushwarden.layout.save","json":{"panes":3}})", "dave");
    w.send(R"({"type":"hushwarden.layout.save","json":""})", "carol");  // empty: kept
    w.clear();
    w.send(R"({"type":"hushwarden.layout.request"})", "carol");
    w.send(R"({"type":"hushwarden.layout.request"})", "dave");
    ASSERT_EQ(w.replies.size(), 2u);
    EXPECT_EQ(parseObject(w.replies[0])->getValue<std::string>("json"), R"({"panes":2})");
    EXPECT_EQ(parseObject(w.replies[1])->getValue<std::string>("json"), R"({"panes":3})");
    EXPECT_TRUE(w.broadcasts.empty());

    LogCapture log("hushwarden.ws");
    // One byte past the bound: 262144 + 1 gives the 262145 named in the log line.
    const std::string big(MessageDispatcher::kMaxLayoutBytes + 1, 'x');
    w.send(R"({"type":"hushwarden.layout.save","json":")" + big + "\"}", "carol");
    EXPECT_TRUE(log.has("layout.save: refused a layout of 262145 bytes")) << log.text();
    // A refused layout leaves the one saved before in place.
    EXPECT_EQ(w.storage->loadLayout("carol"), std::optional<std::string>(R"({"panes":2})"));

    DispatchWorld none(audio_, {.withStore = false});
    none.send(R"({"type":"hushwarden.layout.request"})");
    none.send(R"({"type":"hushwarden.layout.save","json":"x"})");
    // Without a store the request gets no reply at all, which differs from the null given when
    // nothing is saved yet.
    EXPECT_TRUE(none.replies.empty());
}

}  // namespace
}  // namespace vantorell::hushwarden
