/*
 * Decodes the protobuf bytes of an ONNX model into nodes, named constant tensors and the names of
 * inputs and outputs, without a protobuf library. A small reader walks one message; each nested
 * message is handed as a byte view to a function with a reader of its own, from the model down
 * through graph, node and attribute to tensor. Unknown fields are skipped, while broken encoding
 * and tensors or operators that can't be represented end the parse with std::runtime_error. What
 * is kept gets copied, so the finished graph doesn't depend on the input bytes.
 */
#include "dfnet/OnnxGraph.h"

#include <cstring>
#include <set>
#include <stdexcept>

namespace vantorell::hushwarden {

namespace {

// One protobuf message's bytes, read field by field.
class WireReader {
  public:
    // Keeps a view, not a copy: the bytes must outlive the reader and the views that bytes()
    // returns.
    explicit WireReader(std::string_view bytes) : data_(bytes) {}

    bool done() const { return pos_ >= data_.size(); }

    // Reads the next key; false at the end of the message.
    bool next(std::uint32_t& field, std::uint32_t& wireType) {
        if (done()) return false;
        // Key 0x3A is 58, which is field 7 (58 >> 3) with wire type 2 (58 & 7). The caller must
        // then read or skip the value, or the next call would take the value's bytes for a key.
        const std::uint64_t key = varint();
        field = static_cast<std::uint32_t>(key >> 3);
        wireType = static_cast<std::uint32_t>(key & 7);
        if (field == 0) fail("field number 0");
        return true;
    }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        // Seven bits a byte, lowest group first, with the high bit set while more follow: AC 02
        // gives 44 + (2 << 7) = 300. Shifts 0 to 63 allow ten bytes.
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= data_.size()) fail("truncated varint");
            const auto byte = static_cast<unsigned char>(data_[pos_++]);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        fail("varint longer than 10 bytes");
        return 0;
    }

    std::string_view bytes() {
        const std::uint64_t length = varint();
        // Compared with the bytes left rather than by adding to `pos_`, since a huge length could
        // wrap the sum around and pass.
        if (length > data_.size() - pos_) fail("length-delimited field runs past its message");
        const std::string_view out = data_.substr(pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return out;
    }

    std::uint32_t fixed32() {
        if (data_.size() - pos_ < 4) fail("truncated fixed32");
        std::uint32_t value = 0;
        // The wire order is little-endian and the copy takes the host's order, so this relies on a
        // little-endian host. memcpy also copes with an unaligned position.
        std::memcpy(&value, data_.data() + pos_, 4);
        pos_ += 4;
        return value;
    }

    void skip(std::uint32_t wireType) {
        // Even an ignored field must be stepped over by its exact size, or the reader would lose
        // its place. The group types 3 and 4 end up in the default branch.
        switch (wireType) {
            case 0:
                varint();
                return;
            case 1:
                if (data_.size() - pos_ < 8) fail("truncated fixed64");
                pos_ += 8;
                return;
            case 2:
                bytes();
                return;
            case 5:
                fixed32();
                return;
            default:
                fail("unsupported wire type " + std::to_string(wireType));
        }
    }

    [[noreturn]] static void fail(const std::string& what) {
        throw std::runtime_error("malformed ONNX file: " + what);
    }

  private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

// Reinterprets the bits, not the number: 0x3F800000 becomes 1.0.
float asFloat(std::uint32_t bits) {
    float value = 0.0f;
    std::memcpy(&value, &bits, 4);
    return value;
}

// Repeated varints, packed or not.
void readInts(WireReader& reader, std::uint32_t wireType, std::vector<std::int64_t>& out) {
    if (wireType == 0) {
        // Negative values travel as 64-bit two's complement in ten bytes, and the cast brings the
        // sign back.
        out.push_back(static_cast<std::int64_t>(reader.varint()));
    } else if (wireType == 2) {
        WireReader packed(reader.bytes());
        while (!packed.done()) out.push_back(static_cast<std::int64_t>(packed.varint()));
    } else {
        WireReader::fail("integer list with wire type " + std::to_string(wireType));
    }
}

// Repeated floats, packed or not.
void readFloats(WireReader& reader, std::uint32_t wireType, std::vector<float>& out) {
    if (wireType == 5) {
        out.push_back(asFloat(reader.fixed32()));
    } else if (wireType == 2) {
        const std::string_view raw = reader.bytes();
        if (raw.size() % 4 != 0) WireReader::fail("float list not a multiple of 4 bytes");
        if (raw.empty()) return;  // an empty packed list: nothing to copy (and no buffer)
        const std::size_t start = out.size();
        // Appends rather than replaces, because a repeated field may arrive in several pieces.
        out.resize(start + raw.size() / 4);
        std::memcpy(out.data() + start, raw.data(), raw.size());
    } else {
        WireReader::fail("float list with wire type " + std::to_string(wireType));
    }
}

// Fields may come in any order, so raw data is only remembered as a view during the loop and
// decoded once shape and type are known. `name` may be null when the caller has no use for the
// tensor's name.
OnnxTensor readTensor(std::string_view bytes, std::string* name) {
    OnnxTensor tensor;
    std::string_view raw;
    bool hasRaw = false;
    WireReader reader(bytes);
    std::uint32_t field = 0;
    std::uint32_t wire = 0;
    while (reader.next(field, wire)) {
        switch (field) {
            case 1:
                readInts(reader, wire, tensor.dims);
                break;
            case 2:
                tensor.dataType = static_cast<std::int32_t>(reader.varint());
                break;
            case 4:
                readFloats(reader, wire, tensor.floats);
                break;
            case 5:
                readInts(reader, wire, tensor.ints);
                break;  // int32_data
            case 7:
                readInts(reader, wire, tensor.ints);
                break;  // int64_data
            case 8:
                if (name != nullptr)
                    *name = std::string(reader.bytes());
                else
                    reader.skip(wire);
                break;
            case 9:
                raw = reader.bytes();
                hasRaw = true;
                break;
            case 14:
                // The presence of this field is enough to refuse the tensor; its value is not
                // looked at.
                WireReader::fail("tensor with external data is not supported");
            default:
                reader.skip(wire);
        }
    }
    // Checked before the dimensions are multiplied: a negative one would turn into a huge size_t.
    // The upper limit for each is 268435456.
    for (std::int64_t d : tensor.dims) {
        if (d < 0 || d > (1 << 28)) WireReader::fail("tensor dimension out of range");
    }
    const std::size_t count = tensor.elementCount();
    if (hasRaw) {
        // The declared shape sets the expected size: dims 2 and 3 mean 6 floats, so exactly 24 raw
        // bytes. An empty tensor skips the copy, as its pointers may be null.
        if (tensor.dataType == 1) {
            if (raw.size() != count * 4) WireReader::fail("float tensor size does not match");
            tensor.floats.resize(count);
            if (count > 0) std::memcpy(tensor.floats.data(), raw.data(), raw.size());
        } else if (tensor.dataType == 7) {
            if (raw.size() != count * 8) WireReader::fail("int64 tensor size does not match");
            tensor.ints.resize(count);
            if (count > 0) std::memcpy(tensor.ints.data(), raw.data(), raw.size());
        } else if (tensor.dataType == 6) {
            if (raw.size() != count * 4) WireReader::fail("int32 tensor size does not match");
            tensor.ints.resize(count);
            // Each element is widened to 64 bits with its sign, so integer tensors of both widths
            // are read from the same `ints` list.
            for (std::size_t k = 0; k < count; ++k) {
                std::int32_t v = 0;
                std::memcpy(&v, raw.data() + 4 * k, 4);
                tensor.ints[k] = v;
            }
        }
    } else if (tensor.dataType == 1 && tensor.floats.size() != count) {
        WireReader::fail("float tensor size does not match its shape");
    }
    return tensor;
}

// The attribute's kind is not recorded here: a caller has to know from the name which member to
// read, and a member that was not in the file keeps its default.
OnnxAttribute readAttribute(std::string_view bytes) {
    OnnxAttribute attribute;
    WireReader reader(bytes);
    std::uint32_t field = 0;
    std::uint32_t wire = 0;
    while (reader.next(field, wire)) {
        switch (field) {
            case 1:
                attribute.name = std::string(reader.bytes());
                break;
            case 2:
                attribute.f = asFloat(reader.fixed32());
                break;
            case 3:
                attribute.i = static_cast<std::int64_t>(reader.varint());
                break;
            case 4:
                attribute.s = std::string(reader.bytes());
                break;
            case 5:
                attribute.t = readTensor(reader.bytes(), nullptr);
                break;
            case 7:
                readFloats(reader, wire, attribute.floats);
                break;
            case 8:
                readInts(reader, wire, attribute.ints);
                break;
            default:
                reader.skip(wire);
        }
    }
    return attribute;
}

OnnxNode readNode(std::string_view bytes) {
    OnnxNode node;
    WireReader reader(bytes);
    std::uint32_t field = 0;
    std::uint32_t wire = 0;
    while (reader.next(field, wire)) {
        switch (field) {
            case 1:
                // An empty name is kept too. ONNX uses it for an omitted optional input, and
                // dropping it would shift the inputs behind it.
                node.inputs.emplace_back(reader.bytes());
                break;
            case 2:
                node.outputs.emplace_back(reader.bytes());
                break;
            case 3:
                node.name = std::string(reader.bytes());
                break;
            case 4:
                node.opType = std::string(reader.bytes());
                break;
            case 5:
                node.attributes.push_back(readAttribute(reader.bytes()));
                break;
            case 7: {  // domain: only the default one is understood
                const std::string_view domain = reader.bytes();
                // An operator of another domain could share a name with a standard one and mean
                // something else, so it stops the parse instead of being taken for it.
                if (!domain.empty() && domain != "ai.onnx") {
                    WireReader::fail("operator of domain '" + std::string(domain) + "'");
                }
                break;
            }
            default:
                reader.skip(wire);
        }
    }
    return node;
}

// Stops at the name and ignores the type and shape behind it; the result is empty when there is no
// name.
std::string valueInfoName(std::string_view bytes) {
    WireReader reader(bytes);
    std::uint32_t field = 0;
    std::uint32_t wire = 0;
    while (reader.next(field, wire)) {
        if (field == 1) return std::string(reader.bytes());
        reader.skip(wire);
    }
    return {};
}

// Collects everything in one pass, then settles what depends on the whole graph: which declared
// inputs are real ones and which nodes are constants.
void readGraph(std::string_view bytes, OnnxGraph& graph) {
    WireReader reader(bytes);
    std::uint32_t field = 0;
    std::uint32_t wire = 0;
    std::vector<std::string> declaredInputs;
    while (reader.next(field, wire)) {
        switch (field) {
            case 1:
                graph.nodes.push_back(readNode(reader.bytes()));
                break;
            case 5: {
                std::string name;
                OnnxTensor tensor = readTensor(reader.bytes(), &name);
                graph.values[name] = std::move(tensor);
                break;
            }
            case 11:
                declaredInputs.push_back(valueInfoName(reader.bytes()));
                break;
            case 12:
                graph.outputs.push_back(valueInfoName(reader.bytes()));
                break;
            default:
                reader.skip(wire);
        }
    }
    // Some exporters list the weights among the inputs as well. With inputs x and w and a stored
    // tensor w, only x remains. This waits for the end of the loop because tensors may follow the
    // inputs.
    for (const std::string& name : declaredInputs) {
        if (graph.values.count(name) == 0) graph.inputs.push_back(name);
    }
    for (const OnnxNode& node : graph.nodes) {
        // Constants join the stored tensors under their output name, so value() finds both alike.
        // The node itself stays in the list, and anyone walking the nodes will still meet it.
        if (node.opType != "Constant") continue;
        const OnnxAttribute* value = node.attribute("value");
        if (value == nullptr || node.outputs.size() != 1) {
            WireReader::fail("Constant node without a tensor value");
        }
        graph.values[node.outputs[0]] = value->t;
    }
}

}  // namespace

std::size_t OnnxTensor::elementCount() const {
    // Starts at 1, so a scalar without dimensions counts one element; a dimension of 0 makes the
    // whole count 0.
    std::size_t count = 1;
    for (std::int64_t d : dims) count *= static_cast<std::size_t>(d);
    return count;
}

// Gives the first match, or null. The pointer leads into this node's attribute list and ends with
// it.
const OnnxAttribute* OnnxNode::attribute(std::string_view wanted) const {
    for (const OnnxAttribute& a : attributes) {
        if (a.name == wanted) return &a;
    }
    return nullptr;
}

std::vector<std::int64_t> OnnxNode::ints(std::string_view wanted) const {
    const OnnxAttribute* a = attribute(wanted);
    // A missing attribute and an empty list look the same to the caller.
    return a != nullptr ? a->ints : std::vector<std::int64_t>{};
}

std::int64_t OnnxNode::intOr(std::string_view wanted, std::int64_t fallback) const {
    const OnnxAttribute* a = attribute(wanted);
    // The fallback covers only a missing attribute; one stored with the value 0 gives 0.
    return a != nullptr ? a->i : fallback;
}

// The outermost message: it needs a graph and takes the opset version from the entry for the
// default domain. Opsets of other domains are passed over.
OnnxGraph OnnxGraph::parse(std::string_view bytes) {
    OnnxGraph graph;
    WireReader reader(bytes);
    std::uint32_t field = 0;
    std::uint32_t wire = 0;
    bool hasGraph = false;
    while (reader.next(field, wire)) {
        if (field == 7 && wire == 2) {
            readGraph(reader.bytes(), graph);
            hasGraph = true;
        } else if (field == 8 && wire == 2) {
            WireReader opset(reader.bytes());
            std::string domain;
            std::int64_t version = 0;
            std::uint32_t f = 0;
            std::uint32_t w = 0;
            // Domain and version may come in either order, so the version is used only after the
            // whole entry has been read.
            while (opset.next(f, w)) {
                if (f == 1)
                    domain = std::string(opset.bytes());
                else if (f == 2)
                    version = static_cast<std::int64_t>(opset.varint());
                else
                    opset.skip(w);
            }
            if (domain.empty() || domain == "ai.onnx") graph.opsetVersion = version;
        } else {
            reader.skip(wire);
        }
    }
    // Random or empty bytes can pass as a message of unknown fields, so a missing graph has to be
    // an error of its own.
    if (!hasGraph) WireReader::fail("no graph");
    return graph;
}

// Covers stored tensors and constants; null means the name is an input or is computed by a node.
// The pointer is good while the graph lives and keeps that entry.
const OnnxTensor* OnnxGraph::value(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

}  // namespace vantorell::hushwarden
