// The four presets that name parameters share one table of stage members, one column each; a
// member a preset leaves out takes the engine default when the preset is applied. The fifth,
// "bypass", switches every stage off and names nothing else.

#include "live/FactoryPresets.h"

#include <array>
#include <cstddef>
#include <sstream>

#include "Poco/JSON/Object.h"
#include "chain/ParamSchema.h"

namespace vantorell::hushwarden {

namespace {

using Poco::JSON::Object;

// One cell of the table: absent, a boolean, a JSON integer or a JSON number with a fraction.
struct Cell {
    // The kind, not the value, decides which JSON type columnDocument writes, so a ratio can be
    // the integer 3 in one column and 2.5 in another.
    enum class Kind { Absent, Bool, Int, Num };
    // These defaults make a value-initialised Cell an absent one. That covers kNone and also any
    // cell a row leaves out at its end.
    Kind kind = Kind::Absent;
    double value = 0.0;
};

// Stored as 1.0 or 0.0, so one double serves all kinds; columnDocument turns it back with a test
// against zero.
constexpr Cell B(bool on) {
    return {Cell::Kind::Bool, on ? 1.0 : 0.0};
}
// A double holds every 32-bit int exactly, so the cast back in columnDocument restores the same
// number: -23 becomes -23.0 and then -23 again.
constexpr Cell I(int v) {
    return {Cell::Kind::Int, static_cast<double>(v)};
}
constexpr Cell F(double v) {
    return {Cell::Kind::Num, v};
}
constexpr Cell kNone{};

// Also the index of the first heading that has no column. A new preset with its own values goes
// into kHeadings before "bypass", with this number raised and a cell added to each row; a row that
// is missed still compiles and silently leaves the member absent.
constexpr std::size_t kColumns = 4;  // outdoor, hybrid, studio, denoise

// The views point at string literals, which live as long as the program. Rows of a stage need not
// be adjacent, since stageObject looks the stage up each time.
struct Row {
    std::string_view stage;  // document name
    std::string_view member;
    std::array<Cell, kColumns> cells;
};

struct Heading {
    std::string_view id;
    std::string_view label;
    std::string_view description;
};

// The position matters twice: it is the order of the preset list, and for the first kColumns
// entries it is the column of kRows. Swapping two of them without swapping their columns would
// give each the other's parameters.
constexpr std::array<Heading, 5> kHeadings{{
    {"outdoor", "Outdoor / Reportage",
     "Wind und Verkehr: Rumpelfilter vor dem Denoiser, volle Entrauschung, Expander gegen den "
     "Rest zwischen den Woertern."},
    {"hybrid", "Telefon / Hybrid",
     "Wechselnde Anrufer: hoeher angesetztes Rumpelfilter, engeres Band nach dem Denoiser, "
     "kraeftigere Regelung gegen schwankende Pegel."},
    {"studio", "Studio / Raum",
     "Mikrofon in einem lauten Raum: leichte Hand, damit die Stimme bleibt, wie sie klingt. "
     "Wenig Regelung, offener Klang."},
    {"denoise", "Nur entrauschen",
     "Denoiser und die beiden Filter, sonst nichts. Fuer eine Strecke, die hinter Hushwarden "
     "noch in einen eigenen Prozessor laeuft."},
    {"bypass", "Alles aus",
     "Jede Stufe aus, auch der Denoiser. Das Signal geht unveraendert durch -- der "
     "Ausgangspunkt fuer einen A/B-Vergleich."},
}};

// Columns: outdoor, hybrid, studio, denoise.
constexpr Row kRows[] = {
    {"bandpass1", "enabled", {B(true), B(true), B(true), B(true)}},
    {"bandpass1", "freq_lo", {I(100), I(150), I(60), I(80)}},
    {"bandpass1", "freq_hi", {I(18000), I(18000), I(20000), I(18000)}},
    {"bandpass1", "q", {F(0.707), F(0.707), F(0.707), F(0.707)}},
    {"bandpass1", "slope", {I(24), I(24), I(12), I(24)}},
    {"hushwarden", "enabled", {B(true), B(true), B(true), B(true)}},
    {"hushwarden", "atten_lim", {I(100), I(100), I(100), I(100)}},
    {"hushwarden", "post_filter_beta", {F(0.02), F(0.02), F(0.02), F(0.02)}},
    {"hushwarden", "mix", {F(1.0), F(1.0), F(1.0), F(1.0)}},
    {"bandpass2", "enabled", {B(true), B(true), B(true), B(true)}},
    {"bandpass2", "freq_lo", {I(30), I(120), I(25), I(25)}},
    {"bandpass2", "freq_hi", {I(10000), I(8000), I(12000), I(10000)}},
    {"bandpass2", "q", {F(0.707), F(0.707), F(0.707), F(0.707)}},
    {"bandpass2", "slope", {I(12), I(12), I(12), I(12)}},
    {"agc_r128", "enabled", {B(true), B(true), B(true), B(false)}},
    {"agc_r128", "target_lufs", {I(-23), I(-23), I(-23), kNone}},
    {"agc_r128", "max_gain_db", {I(12), I(18), I(8), kNone}},
    {"agc_r128", "max_atten_db", {I(-12), I(-18), I(-8), kNone}},
    {"agc_r128", "tolerance_lu", {F(1.0), F(1.0), F(1.5), kNone}},
    {"agc_r128", "up_db_per_s", {F(0.3), F(0.5), F(0.15), kNone}},
    {"agc_r128", "down_db_per_s", {F(1.0), F(1.5), F(0.5), kNone}},
    {"agc_r128", "gate_lufs", {I(-40), I(-42), I(-45), kNone}},
    {"expander", "enabled", {B(true), B(true), B(true), B(false)}},
    {"expander", "threshold_db", {I(-45), I(-42), I(-48), kNone}},
    {"expander", "ratio", {I(3), I(4), F(2.5), kNone}},
    {"expander", "attack_ms", {I(1), I(1), I(1), kNone}},
    {"expander", "release_ms", {I(120), I(120), I(150), kNone}},
    {"expander", "hold_ms", {I(60), I(60), I(80), kNone}},
    {"expander", "range_db", {I(-15), I(-18), I(-10), kNone}},
    {"desser", "enabled", {B(true), B(true), B(true), B(false)}},
    {"desser", "freq", {I(6500), I(5500), I(7000), kNone}},
    {"desser", "freq_hi", {I(12000), I(9000), I(13000), kNone}},
    {"desser", "threshold_db", {I(-22), I(-24), I(-20), kNone}},
    {"desser", "ratio", {I(4), I(4), I(3), kNone}},
    {"desser", "range_db", {I(-9), I(-9), I(-6), kNone}},
    {"desser", "prog", {F(0.6), F(0.6), F(0.6), kNone}},
    {"comp", "enabled", {B(true), B(true), B(true), B(false)}},
    {"comp", "threshold_db", {I(-14), I(-18), I(-12), kNone}},
    {"comp", "ratio", {F(2.5), F(3.5), I(2), kNone}},
    {"comp", "attack_ms", {I(20), I(15), I(30), kNone}},
    {"comp", "release_ms", {I(200), I(180), I(250), kNone}},
    {"comp", "knee_db", {I(6), I(6), I(8), kNone}},
    {"comp", "makeup_db", {I(2), I(4), I(0), kNone}},
    {"softclip", "enabled", {B(true), B(true), B(true), B(true)}},
    {"softclip", "threshold_db", {I(-2), I(-2), I(-2), I(-2)}},
    {"softclip", "ceiling_db", {F(-0.5), F(-0.5), F(-0.5), F(-0.5)}},
    {"brickwall", "enabled", {B(true), B(true), B(true), B(true)}},
    {"brickwall", "ceiling_db", {I(-1), I(-1), I(-1), I(-1)}},
};

std::string compact(const Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// Returns a counted pointer to the object held in the document, not a copy, so members set through
// it appear in the document. The first "bandpass1" row creates the object and the later ones find
// it again.
Object::Ptr stageObject(Object& document, std::string_view stage) {
    const std::string name(stage);
    if (!document.has(name)) document.set(name, Object::Ptr(new Object));
    return document.getObject(name);
}

// Walks the whole table and takes one cell per row. For "denoise", column 3, "agc_r128" has only
// its "enabled" cell, so the stage is written as {"enabled":false} and its other members are left
// to the defaults. REQUIRES: column < kColumns, as the array access is not checked.
std::string columnDocument(std::size_t column) {
    Object document;
    for (const Row& row : kRows) {
        const Cell& cell = row.cells[column];
        // Comes before stageObject, so an absent cell cannot create an empty stage object.
        if (cell.kind == Cell::Kind::Absent) continue;
        Object::Ptr stage = stageObject(document, row.stage);
        const std::string member(row.member);
        switch (cell.kind) {
            case Cell::Kind::Bool:
                stage->set(member, cell.value != 0.0);
                break;
            case Cell::Kind::Int:
                stage->set(member, static_cast<int>(cell.value));
                break;
            case Cell::Kind::Num:
                stage->set(member, cell.value);
                break;
            // Already skipped above; naming it keeps the switch complete, so a compiler can warn
            // when a new Kind has no case.
            case Cell::Kind::Absent:
                break;
        }
    }
    return compact(document);
}

// Every stage of the chain, each only switched off.
std::string allOffDocument() {
    // Takes its stages from the schema and not from kRows, so a stage added to the chain is
    // switched off here without a change to this file, while the four table presets need new rows
    // for it.
    Object document;
    for (const StageSchema& stage : stageSchemas()) {
        stageObject(document, stage.document)->set("enabled", false);
    }
    return compact(document);
}

// Indexes 0 to 3 read their column of the table; index 4, "bypass", is past kColumns and gets the
// all-off document.
std::vector<FactoryPreset> buildPresets() {
    std::vector<FactoryPreset> presets;
    for (std::size_t i = 0; i < kHeadings.size(); ++i) {
        const Heading& h = kHeadings[i];
        presets.push_back({std::string(h.id), std::string(h.label), std::string(h.description),
                           i < kColumns ? columnDocument(i) : allOffDocument()});
    }
    return presets;
}

}  // namespace

// Built by the first call and kept until the program ends, so callers may hold on to the
// reference. If building throws, nothing is kept and the next call tries again.
const std::vector<FactoryPreset>& factoryPresets() {
    static const std::vector<FactoryPreset> presets = buildPresets();
    return presets;
}

// Returns a copy. Every preset document has at least its braces, so the empty text cannot be
// mistaken for a preset.
std::string factoryPresetJson(std::string_view id) {
    for (const FactoryPreset& preset : factoryPresets()) {
        if (preset.id == id) return preset.document;
    }
    return {};
}

// Makes the same exact comparison as factoryPresetJson, so the two agree on every id, and copies
// no document.
bool isFactoryPresetId(std::string_view id) {
    for (const FactoryPreset& preset : factoryPresets()) {
        if (preset.id == id) return true;
    }
    return false;
}

}  // namespace vantorell::hushwarden
