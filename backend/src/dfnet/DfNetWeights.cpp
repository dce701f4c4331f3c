/*
 * Maps three parsed ONNX graphs onto one fixed layer sequence and throws on the first thing that
 * does not fit. The constructor checks the dimensions, then gives each graph its own LayerWalker,
 * which lists the weighted nodes and hands them out through a single cursor. Each call to conv,
 * grouped, gru or dense takes the next node, so the order of calls in the constructor is itself
 * the expected layer order. Nodes without weights are not counted; where one matters, as with a
 * bias Add, it is found by the name of the value it reads.
 */
#include "dfnet/DfNetWeights.h"

#include <algorithm>
#include <stdexcept>

namespace vantorell::hushwarden {

namespace {

// Never returns, so callers may use a pointer or index right after the check that calls this,
// without an else branch.
[[noreturn]] void refuse(const std::string& graph, const std::string& what) {
    throw std::runtime_error(graph + ": " + what);
}

// Dimensions {1,768,256} become "[1,768,256]"; an empty list becomes "[]".
std::string shapeText(const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t k = 0; k < dims.size(); ++k) {
        text += (k ? "," : "") + std::to_string(dims[k]);
    }
    return text + "]";
}

// The weighted nodes of one graph, in graph order, with their weights looked up.
class LayerWalker {
  public:
    // Checks the operator of every node first, so an unknown one is refused before a weight is
    // read. The walker keeps a reference to the graph and pointers into its node list, so the
    // graph must outlive it and stay unchanged.
    LayerWalker(std::string name, const OnnxGraph& graph) : name_(std::move(name)), graph_(graph) {
        const auto& known = DfNetWeights::knownOperators();
        for (const OnnxNode& node : graph.nodes) {
            if (std::find(known.begin(), known.end(), node.opType) == known.end()) {
                refuse(name_, "operator " + node.opType + " is not implemented");
            }
            // Only these kinds move the cursor. An Add or Reshape between two layers therefore
            // does not shift the positions that next() counts.
            if (node.opType == "Conv" || node.opType == "ConvTranspose" ||
                node.opType == "Einsum" || node.opType == "GRU" || node.opType == "MatMul") {
                layers_.push_back(&node);
            }
        }
    }

    // Takes one layer on each call. The cursor moves before the kind is compared, so the position
    // in the message counts from 1.
    const OnnxNode& next(const std::string& op) {
        if (pos_ >= layers_.size())
            refuse(name_, "has fewer layers than expected (wanted " + op + ")");
        const OnnxNode& node = *layers_[pos_++];
        // Kept because dense() returns weights only, while the constructor still needs the MatMul
        // node to follow its output.
        last_ = &node;
        if (node.opType != op) {
            refuse(name_,
                   "layer " + std::to_string(pos_) + " is " + node.opType + ", expected " + op);
        }
        return node;
    }

    void finish() const {
        // Without this check, layers after the last one asked for would be ignored and the network
        // would compute something else.
        if (pos_ != layers_.size()) refuse(name_, "has more layers than expected");
    }

    // Input 0 of a layer is its data, so weights start at input 1. An empty name is how ONNX marks
    // an omitted optional input, and data type 1 is its 32-bit float. The shape must match
    // exactly, rank included, because callers index the flat values by it. The result refers into
    // the graph.
    const OnnxTensor& tensor(const OnnxNode& node, std::size_t input,
                             const std::vector<std::int64_t>& dims) const {
        if (node.inputs.size() <= input || node.inputs[input].empty()) {
            refuse(name_, node.opType + " " + node.name + " lacks input " + std::to_string(input));
        }
        const OnnxTensor* t = graph_.value(node.inputs[input]);
        if (t == nullptr || t->dataType != 1) {
            refuse(name_, node.opType + " " + node.name + ": input " + std::to_string(input) +
                              " is not a float weight");
        }
        if (t->dims != dims) {
            refuse(name_, node.opType + " " + node.name + ": weight shape " + shapeText(t->dims) +
                              ", expected " + shapeText(dims));
        }
        return *t;
    }

    // A convolution with the given channels and groups that maps inF frequency bins to outF;
    // the kernel, stride and padding come from the node and must fit the frame-by-frame
    // computation (a time kernel only where `timeKernel` allows one).
    DfConv conv(std::uint32_t inCh, std::uint32_t outCh, std::uint32_t groups, bool bias,
                std::uint32_t inF, std::uint32_t outF, bool timeKernel = false,
                bool transposed = false) {
        const OnnxNode& node = next(transposed ? "ConvTranspose" : "Conv");
        DfConv c;
        c.transposed = transposed;
        c.inCh = inCh;
        c.outCh = outCh;
        // ONNX treats a missing group attribute as one group.
        c.groups = static_cast<std::uint32_t>(node.intOr("group", 1));
        if (c.groups != groups) {
            refuse(name_, node.name + ": " + std::to_string(c.groups) + " groups, expected " +
                              std::to_string(groups));
        }
        const auto kernel = node.ints("kernel_shape");
        const auto strides = node.ints("strides");
        const auto pads = node.ints("pads");
        const auto dilations = node.ints("dilations");
        // Must come before the two reads below, which take the time size from kernel[0] and the
        // frequency size from kernel[1].
        if (kernel.size() != 2) refuse(name_, node.name + ": not a 2-D convolution");
        c.kernelT = static_cast<std::uint32_t>(kernel[0]);
        c.kernelF = static_cast<std::uint32_t>(kernel[1]);
        // Each input frame has to give one output frame, which a time stride above 1 would break.
        if (!strides.empty() && (strides.size() != 2 || strides[0] != 1)) {
            refuse(name_, node.name + ": a stride over time is not implemented");
        }
        c.strideF = strides.empty() ? 1 : static_cast<std::uint32_t>(strides[1]);
        for (std::int64_t d : dilations) {
            if (d != 1) refuse(name_, node.name + ": dilation is not implemented");
        }
        if (!pads.empty()) {
            // ONNX orders these as time begin, frequency begin, time end, frequency end. Time
            // padding must be zero because past frames come from a history buffer, and both
            // frequency sides must agree because DfConv holds one padF: {0,1,0,1} gives padF 1.
            if (pads.size() != 4 || pads[0] != 0 || pads[2] != 0 || pads[1] != pads[3]) {
                refuse(name_, node.name + ": padding " + shapeText(pads) + " is not implemented");
            }
            c.padF = static_cast<std::uint32_t>(pads[1]);
        }
        if (transposed) {
            if (c.kernelT != 1) refuse(name_, node.name + ": transposed time kernel is not 1");
            const auto outPad = node.ints("output_padding");
            if (outPad.size() == 2) c.outPadF = static_cast<std::uint32_t>(outPad[1]);
            // ONNX puts the input channels first for a transposed convolution and the output
            // channels first for a plain one, hence the two shapes.
            c.weight = tensor(node, 1, {inCh, outCh / groups, 1, c.kernelF}).floats;
        } else {
            c.weight = tensor(node, 1, {outCh, inCh / groups, c.kernelT, c.kernelF}).floats;
        }
        // Has to run before the span is computed, which divides by strideF. The limit of 64 also
        // bounds how many past frames a layer can ask to have stored.
        if (c.kernelT == 0 || c.kernelF == 0 || c.strideF == 0 || c.padF >= c.kernelF ||
            c.outPadF >= c.strideF || (!timeKernel && c.kernelT != 1) || c.kernelT > 64) {
            refuse(name_, node.name + ": kernel, stride or padding not implemented");
        }
        // With 32 bins, kernel 3, stride 2 and padding 1, a plain convolution gives (32 + 2 - 3) /
        // 2 + 1 = 16. Transposed, 8 bins with output padding 1 give 7 * 2 + 3 + 1 - 2 = 16.
        const std::int64_t span =
            transposed ? (static_cast<std::int64_t>(inF) - 1) * c.strideF + c.kernelF + c.outPadF -
                             2 * std::int64_t{c.padF}
                       : (static_cast<std::int64_t>(inF) + 2 * c.padF - c.kernelF) / c.strideF + 1;
        // The kernel test is needed beside the span test because division rounds toward zero: 1
        // bin, kernel 2, stride 2 and no padding give -1 / 2 + 1 = 1, which looks valid. It also
        // keeps the unsigned arithmetic in DfConv::outF from wrapping for a plain convolution.
        if (static_cast<std::int64_t>(inF) + 2 * c.padF < c.kernelF || span != outF) {
            refuse(name_, node.name + ": maps " + std::to_string(inF) + " frequency bins to " +
                              std::to_string(span) + ", expected " + std::to_string(outF));
        }
        if (bias) {
            c.bias = tensor(node, 2, {outCh}).floats;
        } else if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
            // A bias the caller did not ask for is refused, since dropping it would change the
            // output without notice.
            refuse(name_, node.name + ": unexpected bias");
        }
        return c;
    }

    // The number of groups comes from the weight itself; only the totals are fixed by the caller.
    // A weight of [16,32,16] has 16 * 32 = 512 inputs and 16 * 16 = 256 outputs.
    DfGroupedLinear grouped(std::uint32_t in, std::uint32_t out) {
        const OnnxNode& node = next("Einsum");
        const OnnxAttribute* eq = node.attribute("equation");
        // The equation fixes the weight's axes as group, input, output, which the reordering below
        // depends on.
        if (eq == nullptr || eq->s != "btgi,gih->btgh") {
            refuse(name_, node.name + ": Einsum equation is not btgi,gih->btgh");
        }
        const OnnxTensor* t = node.inputs.size() > 1 ? graph_.value(node.inputs[1]) : nullptr;
        if (t == nullptr || t->dims.size() != 3 || t->dataType != 1) {
            refuse(name_, node.name + ": grouped weight missing");
        }
        DfGroupedLinear g;
        g.groups = static_cast<std::uint32_t>(t->dims[0]);
        g.inPerGroup = static_cast<std::uint32_t>(t->dims[1]);
        g.outPerGroup = static_cast<std::uint32_t>(t->dims[2]);
        if (g.in() != in || g.out() != out) {
            refuse(name_, node.name + ": grouped weight " + shapeText(t->dims) + " does not map " +
                              std::to_string(in) + " to " + std::to_string(out));
        }
        g.weight.resize(t->floats.size());
        for (std::uint32_t gi = 0; gi < g.groups; ++gi) {
            const std::size_t base = static_cast<std::size_t>(gi) * g.inPerGroup * g.outPerGroup;
            for (std::uint32_t i = 0; i < g.inPerGroup; ++i) {
                for (std::uint32_t h = 0; h < g.outPerGroup; ++h) {
                    // Swaps input and output inside a group; the base is the same in both layouts.
                    // With 2 inputs and 3 outputs per group, input 1 of output 0 moves from offset
                    // 1 * 3 + 0 = 3 to 0 * 2 + 1 = 1.
                    g.weight[base + h * g.inPerGroup + i] = t->floats[base + i * g.outPerGroup + h];
                }
            }
        }
        return g;
    }

    DfGru gru(std::uint32_t input, std::uint32_t hidden) {
        const OnnxNode& node = next("GRU");
        // ONNX defaults linear_before_reset to 0, which applies the reset gate before the
        // recurrent product. gruStep applies it afterwards, so only 1 fits.
        if (node.intOr("linear_before_reset", 0) != 1 ||
            node.intOr("hidden_size", 0) != static_cast<std::int64_t>(hidden)) {
            refuse(name_, node.name + ": GRU variant or size not implemented");
        }
        const OnnxAttribute* direction = node.attribute("direction");
        if (direction != nullptr && direction->s != "forward") {
            refuse(name_, node.name + ": only a forward GRU is implemented");
        }
        // Refused whenever present, even if the attribute spells out the defaults: gruStep has
        // sigmoid gates and a tanh candidate built in.
        if (node.attribute("activations") != nullptr || node.attribute("clip") != nullptr) {
            refuse(name_, node.name + ": custom GRU activations are not implemented");
        }
        // Input 4 of an ONNX GRU holds the sequence lengths.
        if (node.inputs.size() > 4 && !node.inputs[4].empty()) {
            refuse(name_, node.name + ": sequence lengths are not implemented");
        }
        DfGru g;
        g.input = input;
        g.hidden = hidden;
        // The leading 1 is the number of directions, and the 3 * hidden rows stack the three
        // gates.
        g.w = dfkernels::pack(tensor(node, 1, {1, 3 * hidden, input}).floats.data(), 3 * hidden,
                              input);
        g.r = dfkernels::pack(tensor(node, 2, {1, 3 * hidden, hidden}).floats.data(), 3 * hidden,
                              hidden);
        g.b = tensor(node, 3, {1, 6 * hidden}).floats;
        return g;
    }

    // MatMul by an [in][out] weight, then Add of an [out] bias.
    DfDense dense(std::uint32_t in, std::uint32_t out) {
        // The weight comes from the cursor, but the bias belongs to an Add, which is not a counted
        // layer, so it is found through the MatMul's output name.
        const OnnxNode& node = next("MatMul");
        DfDense d;
        d.in = in;
        d.out = out;
        d.weight = tensor(node, 1, {in, out}).floats;
        const OnnxNode* add = consumer(node.outputs.at(0), "Add");
        if (add == nullptr) refuse(name_, node.name + ": MatMul without a bias");
        // Addition has no fixed operand order, so the bias is whichever input is not the MatMul
        // result.
        const std::string& other =
            add->inputs.at(0) == node.outputs[0] ? add->inputs.at(1) : add->inputs.at(0);
        const OnnxTensor* b = graph_.value(other);
        if (b == nullptr || b->floats.size() != out) refuse(name_, node.name + ": bias missing");
        d.bias = b->floats;
        return d;
    }

    // The one node of kind `op` that reads `value`, or null.
    const OnnxNode* consumer(const std::string& value, const std::string& op) const {
        // Scans in graph order and returns the first match; null lets callers decide whether a
        // missing node is an error.
        for (const OnnxNode& node : graph_.nodes) {
            if (node.opType != op) continue;
            if (std::find(node.inputs.begin(), node.inputs.end(), value) != node.inputs.end()) {
                return &node;
            }
        }
        return nullptr;
    }

    // The scalar constant that a binary node applies to `value`.
    float scalarBeside(const OnnxNode& node, const std::string& value) const {
        if (node.inputs.size() != 2) refuse(name_, node.name + ": not a binary node");
        // The constant may stand on either side. Only its element count is checked, so the shapes
        // [] and [1] both pass.
        const std::string& other = node.inputs[0] == value ? node.inputs[1] : node.inputs[0];
        const OnnxTensor* t = graph_.value(other);
        if (t == nullptr || t->floats.size() != 1) refuse(name_, node.name + ": no scalar");
        return t->floats[0];
    }

    // Valid only after next() has succeeded once, directly or through a layer method; before that
    // there is no node to refer to.
    const OnnxNode& lastNode() const { return *last_; }

  private:
    std::string name_;
    const OnnxGraph& graph_;
    std::vector<const OnnxNode*> layers_;
    // Index of the layer that the next call to next() will take.
    std::size_t pos_ = 0;
    const OnnxNode* last_ = nullptr;
};

// Inputs are matched by name; their order and any further inputs do not matter.
void requireIo(const std::string& name, const OnnxGraph& graph,
               const std::vector<std::string>& inputs) {
    for (const std::string& in : inputs) {
        if (std::find(graph.inputs.begin(), graph.inputs.end(), in) == graph.inputs.end()) {
            refuse(name, "has no input '" + in + "'");
        }
    }
}

}  // namespace

// Being listed means that the walker lets an operator pass, not that it is evaluated. The list is
// built on the first call and then shared.
const std::vector<std::string>& DfNetWeights::knownOperators() {
    static const std::vector<std::string> ops = {
        "Add",           "Cast",   "Concat",    "Constant", "ConstantOfShape", "Conv",
        "ConvTranspose", "Einsum", "GRU",       "Gather",   "MatMul",          "Mul",
        "Pad",           "Relu",   "Reshape",   "Shape",    "Sigmoid",         "Slice",
        "Squeeze",       "Tanh",   "Transpose", "Unsqueeze"};
    return ops;
}

DfNetWeights::DfNetWeights(const DfNetDims& d, const OnnxGraph& enc, const OnnxGraph& erbDecGraph,
                           const OnnxGraph& dfDecGraph)
    : dims(d) {
    const std::uint32_t C = d.convCh;
    const std::uint32_t E = d.nbErb;
    const std::uint32_t D = d.nbDf;
    // E is halved twice and D once on the way down, so they must divide evenly: E = 32 gives 16
    // and 8 bins. At least two embedding layers are needed because the encoder takes one and the
    // ERB decoder must have one too.
    if (C == 0 || E % 8 != 0 || E == 0 || D % 2 != 0 || D == 0 || d.dfOrder == 0 ||
        d.embHidden == 0 || d.dfHidden == 0 || d.embLayers < 2 || d.dfLayers < 1 ||
        d.dfKernelT == 0) {
        throw std::runtime_error("config.ini: model dimensions not supported");
    }
    // C channels of E/4 bins laid end to end: C = 64 and E = 32 give 512.
    const std::uint32_t embDim = C * E / 4;

    {
        requireIo("enc.onnx", enc, {"feat_erb", "feat_spec"});
        LayerWalker w("enc.onnx", enc);
        // The trailing true allows a time kernel. In the encoder only the first convolution of
        // each path gets one, so only those two need past frames.
        erbConv0 = w.conv(1, C, 1, true, E, E, true);
        // With as many groups as channels, each channel is filtered alone while the band is
        // halved; the 1-group layer after it mixes the channels.
        erbConv1Dw = w.conv(C, C, C, false, E, E / 2);
        erbConv1Pw = w.conv(C, C, 1, true, E / 2, E / 2);
        erbConv2Dw = w.conv(C, C, C, false, E / 2, E / 4);
        erbConv2Pw = w.conv(C, C, 1, true, E / 4, E / 4);
        erbConv3Dw = w.conv(C, C, C, false, E / 4, E / 4);
        erbConv3Pw = w.conv(C, C, 1, true, E / 4, E / 4);
        // Two groups keep the two input channels apart; the next layer is the first to combine
        // them.
        dfConv0 = w.conv(2, C, 2, false, D, D, true);
        dfConv0Pw = w.conv(C, C, 1, true, D, D);
        dfConv1Dw = w.conv(C, C, C, false, D, D / 2);
        dfConv1Pw = w.conv(C, C, 1, true, D / 2, D / 2);
        dfFcEmb = w.grouped(C * (D / 2), embDim);
        encGruIn = w.grouped(embDim, d.embHidden);
        encGru.push_back(w.gru(d.embHidden, d.embHidden));
        encGruOut = w.grouped(d.embHidden, embDim);
        lsnrFc = w.dense(embDim, 1);
        // Must be taken before another layer is requested, which would replace the remembered
        // node.
        const OnnxNode& matmul = w.lastNode();
        w.finish();
        // lsnr = sigmoid(fc(emb)) * scale + offset
        const OnnxNode* add = w.consumer(matmul.outputs.at(0), "Add");
        // Each step passes a null on, so the single test of offset covers a break anywhere in the
        // chain.
        const OnnxNode* sigmoid = add ? w.consumer(add->outputs.at(0), "Sigmoid") : nullptr;
        const OnnxNode* mul = sigmoid ? w.consumer(sigmoid->outputs.at(0), "Mul") : nullptr;
        const OnnxNode* offset = mul ? w.consumer(mul->outputs.at(0), "Add") : nullptr;
        if (offset == nullptr)
            refuse("enc.onnx", "the local SNR output is not sigmoid*scale+offset");
        lsnrScale = w.scalarBeside(*mul, sigmoid->outputs[0]);
        lsnrOffset = w.scalarBeside(*offset, mul->outputs[0]);
    }
    {
        requireIo("erb_dec.onnx", erbDecGraph, {"emb", "e3", "e2", "e1", "e0"});
        LayerWalker w("erb_dec.onnx", erbDecGraph);
        erbGruIn = w.grouped(embDim, d.embHidden);
        // One layer fewer than embLayers, since the encoder already holds one: 3 gives 2 here.
        for (std::uint32_t k = 0; k + 1 < d.embLayers; ++k) {
            erbGru.push_back(w.gru(d.embHidden, d.embHidden));
        }
        erbGruOut = w.grouped(d.embHidden, embDim);
        conv3p = w.conv(C, C, C, true, E / 4, E / 4);
        convt3Dw = w.conv(C, C, C, false, E / 4, E / 4);
        convt3Pw = w.conv(C, C, 1, true, E / 4, E / 4);
        conv2p = w.conv(C, C, C, true, E / 4, E / 4);
        // The last two arguments mean no time kernel and transposed. This layer doubles the bins
        // from E/4 to E/2, and convt1 goes on to E.
        convt2 = w.conv(C, C, C, false, E / 4, E / 2, false, true);
        convt2Pw = w.conv(C, C, 1, true, E / 2, E / 2);
        conv1p = w.conv(C, C, C, true, E / 2, E / 2);
        convt1 = w.conv(C, C, C, false, E / 2, E, false, true);
        convt1Pw = w.conv(C, C, 1, true, E, E);
        conv0p = w.conv(C, C, C, true, E, E);
        // Reduces C channels to one, leaving a single value for each ERB band.
        conv0Out = w.conv(C, 1, 1, true, E, E);
        w.finish();
    }
    {
        requireIo("df_dec.onnx", dfDecGraph, {"emb", "c0"});
        LayerWalker w("df_dec.onnx", dfDecGraph);
        dfGruIn = w.grouped(embDim, d.dfHidden);
        for (std::uint32_t k = 0; k < d.dfLayers; ++k) {
            dfGru.push_back(w.gru(d.dfHidden, d.dfHidden));
        }
        // Its output has the size of the GRU state because decodeDf adds the two together.
        dfSkip = w.grouped(embDim, d.dfHidden);
        dfConvp = w.conv(C, 2 * d.dfOrder, 2, false, D, D, true);
        dfConvpPw = w.conv(2 * d.dfOrder, 2 * d.dfOrder, 1, true, D, D);
        // Has to be requested even though its values go unused: otherwise the cursor would still
        // stand on this MatMul when dfOut asks for an Einsum, and the graph would be refused.
        dfFcA = w.dense(d.dfHidden, 1);
        // Two values for each tap and bin: 96 bins with order 5 give 96 * 2 * 5 = 960 outputs.
        dfOut = w.grouped(d.dfHidden, D * 2 * d.dfOrder);
        w.finish();
        // conv() takes the kernel size from the node and only limits its range, so agreement with
        // the configuration is checked here.
        if (dfConvp.kernelT != d.dfKernelT || dfConvp.kernelF != 1) {
            refuse("df_dec.onnx", "the deep-filter pathway convolution does not fit config.ini");
        }
    }
}

}  // namespace vantorell::hushwarden
