// The archive check that stands between a model file and the runtime, which would end the
// process on an archive it cannot read: archives built here member by member, the standard
// model, and damaged copies of it.
#include "dfnet/DfModelArchive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Poco/DeflatingStream.h"
#include "dfnet/DfTestSupport.h"

namespace vantorell::hushwarden {
namespace {

using dftest::TempDir;

// Builds model archives in memory and compares the text DfModelArchive::problem returns for them,
// where an empty string means the archive was accepted. modelMembers supplies filler networks and
// this config, a test alters one member or some config text, and tarOf and gzipOf turn the list
// into bytes. The bytes are written into a TempDir because problem takes a path. The config starts
// out complete, so a message can be tied to the edit that caused it. The second test works on the
// standard model and skips when it is absent.
const std::string kConfig =
    "[train]\nmodel = deepfilternet3\n\n"
    "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\nnb_df = 96\nnorm_tau = 1\n"
    "min_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\n\n"
    "[deepfilternet]\nconv_lookahead = 2\n";

struct Member {
    std::string name;
    std::string data;
    // The ustar type flag: '0' is a regular file and '5' a directory.
    char type = '0';
};

// One ustar header block; names longer than 100 characters go into the prefix field.
std::string header(const Member& m) {
    // The zero fill ends the shorter text fields with a NUL. Each replace below must put in as
    // many bytes as it takes out, or every later field shifts and the block is no longer 512
    // bytes.
    std::string block(512, '\0');
    std::string name = m.name;
    std::string prefix;
    if (name.size() > 100) {
        // Splits at the last slash, which belongs to neither field. A name over 100 characters
        // must therefore contain one, with at most 100 characters after it and at most 155 before
        // it.
        const auto slash = name.rfind('/', name.size() - 1);
        prefix = name.substr(0, slash);
        name = name.substr(slash + 1);
    }
    block.replace(0, name.size(), name);
    block.replace(100, 7, "0000644");
    block.replace(108, 7, "0000000");
    block.replace(116, 7, "0000000");
    char size[13];
    // Sizes are octal text: 1000 bytes become "00000001750".
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(m.data.size()));
    block.replace(124, 11, size);
    block.replace(136, 11, "00000000000");
    block[156] = m.type;
    // The explicit length 6 keeps the NUL after "ustar"; a plain literal would stop at five
    // characters and shift the rest of the block.
    block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(263, 2, "00");
    block.replace(345, prefix.size(), prefix);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        // The checksum is defined with its own eight bytes read as spaces, so they count as ' '
        // here although the block still holds zeros there.
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    }
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    block.replace(148, 7, std::string(checksum, 6) + '\0');
    return block;
}

std::string tarOf(const std::vector<Member>& members) {
    std::string tar;
    for (const Member& m : members) {
        tar += header(m) + m.data;
        // Pads the data to a whole 512-byte block: 1000 bytes need 24 more and 700 need 324. The
        // outer modulo turns 512 into 0 for empty data or an exact multiple.
        tar.append((512 - m.data.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of a tar archive.
    return tar + std::string(1024, '\0');
}

std::string gzipOf(const std::string& data) {
    std::ostringstream out;
    Poco::DeflatingOutputStream gz(out, Poco::DeflatingStreamBuf::STREAM_GZIP);
    gz << data;
    // close() flushes the compressor and writes the gzip trailer, so it has to come before
    // out.str().
    gz.close();
    return out.str();
}

std::vector<Member> modelMembers(const std::string& config = kConfig) {
    // The encoder must stay first: tests below edit index 0, and the cut at 1300 bytes relies on
    // its 512-byte header and 1000 bytes of data, ending 788 bytes into that data.
    return {{"export/enc.onnx", std::string(1000, 'e')},
            {"export/erb_dec.onnx", std::string(1000, 'r')},
            {"export/df_dec.onnx", std::string(700, 'd')},
            {"export/config.ini", config}};
}

std::string without(std::vector<Member> members, const std::string& name) {
    // Matches the full path, so the name needs its "export/" part; a name that matches nothing
    // would leave the archive complete.
    std::erase_if(members, [&](const Member& m) { return m.name == name; });
    return gzipOf(tarOf(members));
}

std::string replaced(const std::string& text, const std::string& what, const std::string& with) {
    std::string out = text;
    // Changes the first occurrence only. If the text is not found, replace throws
    // std::out_of_range, so a stale pattern cannot slip by as an unedited config.
    out.replace(out.find(what), what.size(), with);
    return out;
}

TEST(DfModelArchive, SaysWhatKeepsAFileFromTheRuntime) {
    // 131 characters, so header() stores 122 in the prefix field and "enc.onnx" in the name field.
    const std::string deepName = "a/" + std::string(120, 'x') + "/enc.onnx";
    std::vector<Member> deep = modelMembers();
    deep[0].name = deepName;
    std::vector<Member> emptyEncoder = modelMembers();
    emptyEncoder[0].data.clear();
    std::vector<Member> folderNamedLikeAMember = modelMembers();
    folderNamedLikeAMember[0] = {"export/enc.onnx/", "", '5'};
    const std::string good = gzipOf(tarOf(modelMembers()));

    // The problem field is the expected start of the message, or empty for an archive that must
    // pass.
    const struct {
        const char* name;
        std::string bytes;
        std::string problem;
    } cases[] = {
        {"a complete archive", good, ""},
        {"a long path through the ustar prefix", gzipOf(tarOf(deep)), ""},
        {"empty file", "", "is not a gzip file"},
        {"plain text", "not a real archive", "is not a gzip file"},
        {"gzip of text", gzipOf(std::string(2000, 'z')), "is not a tar archive"},
        {"truncated gzip", good.substr(0, good.size() / 2), "has damaged gzip data"},
        {"tar cut inside a member", gzipOf(tarOf(modelMembers()).substr(0, 1300)), "is truncated"},
        {"no encoder", without(modelMembers(), "export/enc.onnx"), "has no enc.onnx"},
        {"no config", without(modelMembers(), "export/config.ini"), "has no config.ini"},
        {"empty encoder", gzipOf(tarOf(emptyEncoder)), "enc.onnx is empty"},
        {"a folder named enc.onnx", gzipOf(tarOf(folderNamedLikeAMember)), "has no enc.onnx"},
        {"unknown model type",
         gzipOf(tarOf(modelMembers(replaced(kConfig, "deepfilternet3", "deepfilternet9")))),
         "config.ini names an unsupported model type 'deepfilternet9'"},
        // A quoted value stays on the problem's one line.
        {"model type with a control character",
         gzipOf(tarOf(modelMembers(replaced(kConfig, "deepfilternet3", "deep\rfilternet")))),
         "config.ini names an unsupported model type 'deep\\x0Dfilternet'"},
        {"no train section",
         gzipOf(tarOf(modelMembers(replaced(kConfig, "[train]\nmodel = deepfilternet3\n", "")))),
         "config.ini has no [train] model"},
        {"hop size not a number",
         gzipOf(tarOf(modelMembers(replaced(kConfig, "hop_size = 480", "hop_size = fast")))),
         "config.ini: df.hop_size is not a whole number"},
        {"hop size zero",
         gzipOf(tarOf(modelMembers(replaced(kConfig, "hop_size = 480", "hop_size = 0")))),
         "config.ini: df.hop_size is 0"},
        {"hop size with a separator",
         gzipOf(tarOf(modelMembers(replaced(kConfig, "hop_size = 480", "hop_size = 4,80")))),
         "config.ini: df.hop_size is not a whole number"},
        {"df_order only under deepfilternet",
         gzipOf(tarOf(
             modelMembers(replaced(replaced(kConfig, "df_order = 5\n", ""), "conv_lookahead = 2\n",
                                   "conv_lookahead = 2\ndf_order = 5\n")))),
         ""},
        {"no df_order anywhere",
         gzipOf(tarOf(modelMembers(replaced(kConfig, "df_order = 5\n", "")))),
         "config.ini has no df_order"},
        {"no normalisation", gzipOf(tarOf(modelMembers(replaced(kConfig, "norm_tau = 1\n", "")))),
         "config.ini has neither df.norm_alpha nor df.norm_tau"},
    };
    TempDir dir("archive");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("model.tar.gz");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before problem opens it. Truncation matters because the cases reuse one path.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        const std::string problem = DfModelArchive::problem(path);
        // An empty expectation needs its own comparison, since every string starts with the empty
        // string and the prefix check below would accept any message.
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
        }
    }
    EXPECT_EQ(DfModelArchive::problem(dir.file("absent.tar.gz")), "cannot be opened");
}

TEST(DfModelArchive, PassesTheStandardModelAndRejectsItsDamagedCopies) {
    if (!dftest::fs::exists(dftest::standardArchive())) {
        GTEST_SKIP() << "no standard model in " << dftest::modelDir() << " (run scripts/setup)";
    }
    EXPECT_EQ(DfModelArchive::problem(dftest::standardArchive().string()), "");

    std::ifstream in(dftest::standardArchive(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A changed byte inside the compressed networks: caught by the gzip checksum at the latest.
    std::string flipped = bytes;
    // XOR with a nonzero value is certain to change the byte, whatever it was.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    const struct {
        const char* name;
        std::string bytes;
    } damaged[] = {
        {"first half", bytes.substr(0, bytes.size() / 2)},
        {"one byte changed", flipped},
    };
    TempDir dir("damaged");
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        const std::string path = dir.file("copy.tar.gz");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << d.bytes;
        // Only a refusal is required, as the message depends on where the damage shows up.
        EXPECT_NE(DfModelArchive::problem(path), "");
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
