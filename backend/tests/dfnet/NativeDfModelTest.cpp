// Loading the standard archive for the native engine, and refusing, with a reason and without a
// crash, archives it cannot run: each case alters one thing in a copy of the standard archive.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>

#include "dfnet/DfNetWeights.h"
#include "dfnet/DfTestSupport.h"
#include "dfnet/NativeDfFactory.h"
#include "dfnet/NativeDfModel.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;
using dftest::TempDir;

// Has to be a macro used straight in the test body, because GTEST_SKIP returns from the function
// it stands in; inside a helper function it would end only the helper and the test would run on
// without an archive.
#define HW_STANDARD_ARCHIVE_OR_SKIP()           \
    if (!fs::exists(dftest::standardArchive())) \
    GTEST_SKIP() << "no model at " << dftest::standardArchive() << " (run scripts/setup)"

// Reads in binary mode so that archives and ONNX files come back byte for byte. Only the test that
// is left out on Windows calls these three helpers, hence maybe_unused.
[[maybe_unused]] std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is flushed and closed when the statement ends; a tar command
// run next sees the whole file.
[[maybe_unused]] void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

[[maybe_unused]] void replaceAll(std::string& text, const std::string& from,
                                 const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. An empty search text would match everywhere, so callers must
    // pass a non-empty one.
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

TEST(NativeDfModel, TheStandardArchiveLoadsWithItsConfigValues) {
    HW_STANDARD_ARCHIVE_OR_SKIP();
    std::string whyNot;
    const auto model = NativeDfModel::load(dftest::standardArchive().string(), whyNot);
    ASSERT_TRUE(model) << whyNot;
    EXPECT_EQ(model->info.sampleRateHz, 48000u);
    EXPECT_EQ(model->info.hopSamples, 480u);
    EXPECT_EQ(model->info.fftSize, 960u);
    EXPECT_EQ(model->info.lookaheadHops, 2u);
    // One hop of framing plus two hops of look-ahead: 480 + 960 = 1440 samples, the figure the
    // factory test below expects from a handle.
    EXPECT_EQ(model->info.delaySamples(), 480u + 2u * 480u);
    EXPECT_EQ(model->dfOrder, 5u);
    EXPECT_FLOAT_EQ(model->normAlpha, 0.99f);
    EXPECT_EQ(model->erbWidths.size(), 32u);
    // A real FFT of 960 samples has 960 / 2 + 1 = 481 bins, so the 32 band widths must add up to
    // exactly that.
    EXPECT_EQ(std::accumulate(model->erbWidths.begin(), model->erbWidths.end(), 0u), 481u);
    const DfNetWeights& w = *model->weights;
    EXPECT_EQ(w.encGru.size(), 1u);
    EXPECT_EQ(w.erbGru.size(), 2u);
    EXPECT_EQ(w.dfGru.size(), 2u);
    EXPECT_EQ(w.dfConvp.kernelT, 5u);
    EXPECT_FLOAT_EQ(w.lsnrScale, 50.0f);  // lsnr_max 35 - lsnr_min -15
    EXPECT_FLOAT_EQ(w.lsnrOffset, -15.0f);
}

#ifndef _WIN32  // unpacks the archive with the tar command
TEST(NativeDfModel, ArchivesTheEngineCannotRunAreRefusedWithAReason) {
    HW_STANDARD_ARCHIVE_OR_SKIP();
    TempDir dir("native-model");
    const fs::path unpacked = dir.path() / "unpacked";
    fs::create_directories(unpacked);
    // Stops the test if tar fails, since every altered copy below starts from this folder. The
    // single quotes keep a path with spaces in one piece.
    ASSERT_EQ(std::system(("tar xzf '" + dftest::standardArchive().string() + "' -C '" +
                           unpacked.string() + "'")
                              .c_str()),
              0);
    // The model folder is found by its config.ini, so the test does not depend on how deep the
    // archive nests it.
    fs::path folder;
    for (const auto& e : fs::recursive_directory_iterator(unpacked)) {
        if (e.path().filename() == "config.ini") folder = e.path().parent_path();
    }
    ASSERT_FALSE(folder.empty());
    const std::string standard = readFile(dftest::standardArchive());

    using Change = std::function<void(const fs::path&)>;
    // Wraps a text edit into a Change that reads the named file, edits it and writes it back.
    // Captures by value, because the Change runs in the loop long after this call has returned;
    // the name pointer stays valid as it comes from a string literal.
    const auto editFile = [](const char* name, std::function<void(std::string&)> edit) {
        return Change([name, edit](const fs::path& f) {
            std::string text = readFile(f / name);
            edit(text);
            writeFile(f / name, text);
        });
    };
    // A case sets either rawArchive or change: change may be nullptr only where rawArchive is not
    // empty. Tanx is as long as Tanh on purpose, which keeps the length prefixes inside the ONNX
    // file right, so the refusal comes from the operator and not from the parsing.
    const struct {
        const char* what;
        Change change;           // applied to an unpacked copy, then packed again
        std::string rawArchive;  // used as it is when not empty
        // A part of the message that must appear in whyNot, not the whole text.
        const char* reason;
    } cases[] = {
        {"a truncated archive", nullptr, standard.substr(0, standard.size() / 2),
         "damaged gzip data"},
        {"an operator the engine lacks",
         editFile("df_dec.onnx", [](std::string& t) { replaceAll(t, "Tanh", "Tanx"); }), "",
         "df_dec.onnx: operator Tanx is not implemented"},
        {"an encoder that is not ONNX",
         editFile("enc.onnx", [](std::string& t) { t = "not a network"; }), "",
         "enc.onnx: malformed ONNX file"},
        {"a channel count the weights do not have",
         editFile("config.ini",
                  [](std::string& t) { replaceAll(t, "conv_ch = 64", "conv_ch = 32"); }),
         "", "enc.onnx"},
        {"another model type",
         editFile("config.ini",
                  [](std::string& t) {
                      replaceAll(t, "model = deepfilternet3", "model = deepfilternet2");
                  }),
         "", "deepfilternet2"},
        {"a deep-filter order the decoder was not made for",
         editFile("config.ini",
                  [](std::string& t) { replaceAll(t, "df_order = 5", "df_order = 4"); }),
         "", "df_dec.onnx"},
    };
    NativeDfFactory factory;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter moves on here, so the folder name below uses the next number: the second
        // case packs copy2 into case1.tar.gz. Each case has its own archive path, so an answer the
        // factory keeps for one path cannot stand in for another.
        const fs::path archive = dir.path() / ("case" + std::to_string(n++) + ".tar.gz");
        if (!c.rawArchive.empty()) {
            writeFile(archive, c.rawArchive);
        } else {
            const fs::path copy = dir.path() / ("copy" + std::to_string(n));
            // A fresh copy for each case keeps one alteration from carrying over into the next.
            fs::copy(unpacked, copy, fs::copy_options::recursive);
            // Finds the model folder at the same relative place inside the copy.
            fs::path copyFolder = copy / fs::relative(folder, unpacked);
            c.change(copyFolder);
            ASSERT_EQ(
                std::system(
                    ("tar czf '" + archive.string() + "' -C '" + copy.string() + "' .").c_str()),
                0);
        }
        std::string whyNot;
        EXPECT_FALSE(NativeDfModel::load(archive.string(), whyNot));
        EXPECT_NE(whyNot.find(c.reason), std::string::npos) << whyNot;
        EXPECT_EQ(factory.create(archive.string(), 100.0f), nullptr);
        // The factory must pass on the very text that the direct load gave, not a message of its
        // own.
        EXPECT_EQ(factory.archiveProblem(archive.string()), whyNot);
    }
}
#endif

TEST(NativeDfFactory, HandlesOfOneArchiveShareOneCopyOfTheWeights) {
    HW_STANDARD_ARCHIVE_OR_SKIP();
    NativeDfFactory factory;
    const std::string path = dftest::standardArchive().string();
    ASSERT_EQ(factory.archiveProblem(path), "");
    std::string whyNot;
    const auto first = factory.model(path, whyNot);
    auto a = factory.createChecked(path, 100.0f);
    auto b = factory.create(path, 12.0f);
    ASSERT_TRUE(a && b && first);
    // Compares the handles, not the contents, so a second load of the same file would fail here
    // even with equal weights.
    EXPECT_EQ(factory.model(path, whyNot), first);  // not read again
    EXPECT_EQ(a->frameLength(), 480u);
    EXPECT_EQ(a->modelSampleRateHz(), 48000u);
    EXPECT_EQ(a->framingDelaySamples(), std::optional<std::uint32_t>(1440u));
}

}  // namespace
}  // namespace vantorell::hushwarden
