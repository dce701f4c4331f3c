// The ONNX reader on small models written here field by field: nodes with their attributes,
// weights from raw_data and from float_data, Constant values, graph inputs that are not weights,
// unknown fields skipped; and malformed files refused with an exception, never a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dfnet/OnnxGraph.h"

namespace vantorell::hushwarden {
namespace {

// A minimal protobuf writer.
struct Pb {
    std::string bytes;
    // Seven bits per byte, lowest first, with the top bit set while more follow: 12345 becomes B9
    // 60. Zero still writes one byte.
    Pb& varint(std::uint64_t v) {
        while (v >= 0x80) {
            bytes.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        bytes.push_back(static_cast<char>(v));
        return *this;
    }
    // The field number sits above three bits of wire type: field 1 as a varint is the byte 08,
    // while field 99 gives 792 and takes two bytes.
    Pb& key(std::uint32_t field, std::uint32_t wire) { return varint((field << 3) | wire); }
    Pb& integer(std::uint32_t field, std::uint64_t v) { return key(field, 0).varint(v); }
    // Wire type 2: key, byte count, then the bytes. Strings, raw data, packed lists and nested
    // messages all share this form.
    Pb& text(std::uint32_t field, const std::string& s) {
        key(field, 2).varint(s.size());
        bytes += s;
        return *this;
    }
    // Copies the nested bytes at once, so a message must be complete before it is added to its
    // parent.
    Pb& message(std::uint32_t field, const Pb& m) { return text(field, m.bytes); }
    Pb& fixed32(std::uint32_t field, float f) {
        key(field, 5);
        char raw[4];
        // Copies the float in the host's byte order; protobuf wants little-endian, so this relies
        // on a little-endian host.
        std::memcpy(raw, &f, 4);
        bytes.append(raw, 4);
        return *this;
    }
};

// Writes the same values in one of two forms: raw puts all of them in one block of field 9,
// otherwise each float gets its own key in field 4.
Pb floatTensor(const std::string& name, std::vector<std::int64_t> dims,
               const std::vector<float>& values, bool raw) {
    Pb t;
    // One key per dimension, not packed: {2, 1, 1, 3} becomes 08 02 08 01 08 01 08 03, the byte
    // run that the malformed-file test searches for.
    for (auto d : dims) t.integer(1, static_cast<std::uint64_t>(d));
    // Data type 1 is FLOAT in ONNX.
    t.integer(2, 1);
    if (raw) {
        t.text(9, std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
    } else {
        for (float v : values) t.fixed32(4, v);
    }
    if (!name.empty()) t.text(8, name);
    return t;
}

// Builds the model from the inside out: attributes, nodes, graph, then the model around them.
// Changing names, shapes or field order here affects both tests below.
std::string smallModel() {
    Pb conv;
    conv.text(1, "x").text(1, "w").text(2, "y").text(3, "conv0").text(4, "Conv");
    Pb group;
    // The value is in field 3 and field 20 gives the type INT; the other two attributes carry no
    // type, so the reader has to cope without it.
    group.text(1, "group").integer(3, 2).integer(20, 2);
    Pb packed;  // ints written packed, as exporters do
    packed.varint(1).varint(3);
    Pb kernel;
    kernel.text(1, "kernel_shape").text(8, packed.bytes);
    conv.message(5, group).message(5, kernel);
    Pb constant;
    constant.text(2, "c").text(4, "Constant");
    Pb value;
    // The tensor has no name of its own; the reader must file it under the node's output, c.
    value.text(1, "value").message(5, floatTensor("", {2}, {1.5f, -2.0f}, false));
    constant.message(5, value);
    Pb input;
    input.text(1, "x");
    Pb inputW;
    inputW.text(1, "w");
    Pb output;
    output.text(1, "y");
    Pb graph;
    graph.message(1, conv).message(1, constant).text(2, "g");
    graph.message(5, floatTensor("w", {2, 1, 1, 3}, {1, 2, 3, 4, 5, 6}, true));
    // w is listed as an input and also stored as a weight, so the reader has to take it off the
    // input list.
    graph.message(11, input).message(11, inputW).message(12, output);
    graph.integer(99, 12345);  // an unknown field, skipped
    Pb opset;
    opset.text(1, "").integer(2, 12);
    Pb model;
    model.integer(1, 8).text(2, "test").message(7, graph).message(8, opset);
    return model.bytes;
}

TEST(OnnxGraph, ReadsNodesWeightsConstantsAndInputs) {
    const OnnxGraph graph = OnnxGraph::parse(smallModel());
    EXPECT_EQ(graph.opsetVersion, 12);
    ASSERT_EQ(graph.nodes.size(), 2u);
    const OnnxNode& conv = graph.nodes[0];
    EXPECT_EQ(conv.opType, "Conv");
    EXPECT_EQ(conv.name, "conv0");
    EXPECT_EQ(conv.inputs, (std::vector<std::string>{"x", "w"}));
    EXPECT_EQ(conv.outputs, (std::vector<std::string>{"y"}));
    // The fallback 1 differs from the stored 2, so an attribute that was not read would show.
    EXPECT_EQ(conv.intOr("group", 1), 2);
    EXPECT_EQ(conv.ints("kernel_shape"), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(conv.intOr("missing", 7), 7);
    ASSERT_NE(graph.value("w"), nullptr);
    EXPECT_EQ(graph.value("w")->dims, (std::vector<std::int64_t>{2, 1, 1, 3}));
    EXPECT_EQ(graph.value("w")->floats, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    ASSERT_NE(graph.value("c"), nullptr);
    EXPECT_EQ(graph.value("c")->floats, (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(graph.inputs, (std::vector<std::string>{"x"}));  // w is a weight
    EXPECT_EQ(graph.outputs, (std::vector<std::string>{"y"}));
}

TEST(OnnxGraph, MalformedFilesAreRefusedWithAReason) {
    const std::string good = smallModel();
    std::string badTensor = good;
    // A raw_data that does not match the tensor's shape: cut the float count by rewriting dims.
    const auto pos = badTensor.find(std::string("\x08\x02\x08\x01\x08\x01\x08\x03", 8));
    ASSERT_NE(pos, std::string::npos);
    // The byte at pos is the key and the next one the first dimension. Changing that byte alone
    // leaves every length prefix right, so only the check of shape against data can refuse the
    // file.
    badTensor[pos + 1] = 3;  // dims 3x1x1x3 = 9 floats, raw_data holds 6
    // Cutting one byte makes the last field, the opset, run past the end. The "no graph" bytes are
    // sound protobuf, field 1 with value 8, but hold no graph field.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated in the middle", good.substr(0, good.size() / 2)},
        {"cut by one byte", good.substr(0, good.size() - 1)},
        {"no graph", std::string("\x08\x08", 2)},
        {"not protobuf", std::string("this is not a model at all, just text\xff\xff", 40)},
        {"tensor size mismatch", badTensor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            OnnxGraph::parse(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // Only std::runtime_error is caught; another exception type leaves the test body and
            // GoogleTest reports it as a failure.
            EXPECT_NE(std::string(e.what()).find("malformed ONNX file"), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
