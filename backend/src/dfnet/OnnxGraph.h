// The parts of an ONNX model file that the native DeepFilterNet engine reads: the graph's nodes
// with their attributes, its weights (initializers and the values of Constant nodes) and the
// default opset.
//
// The file is protobuf; this is a decoder of our own for exactly the five messages needed
// (ModelProto, GraphProto, NodeProto, TensorProto, AttributeProto). Debian's protobuf would need
// the schema taken from elsewhere at set-up time and a code-generation step for a few hundred
// bytes of wire format; a bounds-checked reader is smaller and fails with a message instead.
// Unknown fields are skipped, as protobuf requires. Float tensors are kept as floats (from
// raw_data or float_data), integer tensors as int64 values.
//
// Threads: any; parse has no shared state. The result is plain data, safe to share read-only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell::hushwarden {

struct OnnxTensor {
    std::vector<std::int64_t> dims;
    std::int32_t dataType = 0;  // 1 = float, 6 = int32, 7 = int64
    std::vector<float> floats;
    std::vector<std::int64_t> ints;

    std::size_t elementCount() const;
};

struct OnnxAttribute {
    std::string name;
    float f = 0.0f;
    std::int64_t i = 0;
    std::string s;
    std::vector<std::int64_t> ints;
    std::vector<float> floats;
    OnnxTensor t;
};

struct OnnxNode {
    std::string opType;
    std::string name;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<OnnxAttribute> attributes;

    // The attribute called `name`, or null.
    const OnnxAttribute* attribute(std::string_view name) const;
    std::vector<std::int64_t> ints(std::string_view name) const;  // empty when absent
    std::int64_t intOr(std::string_view name, std::int64_t fallback) const;
};

struct OnnxGraph {
    std::int64_t opsetVersion = 0;  // of the default domain
    std::vector<OnnxNode> nodes;
    std::vector<std::string> inputs;  // graph inputs that are not initializers
    std::vector<std::string> outputs;
    std::map<std::string, OnnxTensor> values;  // initializers and Constant outputs, by name

    // Decodes a serialised ModelProto. Throws std::runtime_error naming what is malformed.
    static OnnxGraph parse(std::string_view bytes);

    // The weight or constant called `name`, or null.
    const OnnxTensor* value(const std::string& name) const;
};

}  // namespace vantorell::hushwarden
