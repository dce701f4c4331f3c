/*
 * Builds an immutable model from an archive's config.ini and its three ONNX graphs. load reads the
 * archive and turns exceptions into a reason string, while fromFiles does the work and throws at
 * the first value it can't accept. The settings are checked before the graphs are parsed, and the
 * network sizes among them go to DfNetWeights together with the graphs. The engine sizes its
 * buffers from the same values without checking them again, so a check relaxed here needs a look
 * there too.
 */
#include "dfnet/NativeDfModel.h"

#include <sstream>
#include <stdexcept>

#include "Poco/AutoPtr.h"
#include "Poco/Exception.h"
#include "Poco/NumberParser.h"
#include "Poco/Util/IniFileConfiguration.h"
#include "dfnet/DfSpectral.h"
#include "dfnet/OnnxGraph.h"

namespace vantorell::hushwarden {

namespace {

class ConfigReader {
  public:
    explicit ConfigReader(const std::string& text) {
        std::istringstream in(text);
        // The AutoPtr takes over the new object's single reference, so no release call is needed.
        ini_ = new Poco::Util::IniFileConfiguration(in);
    }

    std::string text(const std::string& key) const {
        if (!ini_->hasProperty(key)) throw std::runtime_error("config.ini has no " + key);
        return ini_->getString(key);
    }

    // The first of the keys present, as an unsigned number.
    std::uint32_t number(std::initializer_list<const char*> keys) const {
        // The first key that exists decides: if its value is not a number this throws and does not
        // try the next name. The list lets a setting stand in either of two sections.
        for (const char* key : keys) {
            if (!ini_->hasProperty(key)) continue;
            unsigned value = 0;
            if (!Poco::NumberParser::tryParseUnsigned(ini_->getString(key), value)) {
                throw std::runtime_error(std::string("config.ini: ") + key +
                                         " is not a whole number");
            }
            return value;
        }
        throw std::runtime_error(std::string("config.ini has no ") + *keys.begin());
    }

    bool has(const std::string& key) const { return ini_->hasProperty(key); }

    float real(const std::string& key) const {
        double value = 0.0;
        if (!Poco::NumberParser::tryParseFloat(text(key), value)) {
            throw std::runtime_error("config.ini: " + key + " is not a number");
        }
        return static_cast<float>(value);
    }

  private:
    Poco::AutoPtr<Poco::Util::IniFileConfiguration> ini_;
};

// The parser's messages don't tell which graph failed, so the name goes in front, as in "enc.onnx:
// malformed ONNX file: no graph".
OnnxGraph parseGraph(const std::string& name, const std::string& bytes) {
    try {
        return OnnxGraph::parse(bytes);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(name + ": " + e.what());
    }
}

}  // namespace

std::shared_ptr<const NativeDfModel> NativeDfModel::load(const std::string& path,
                                                         std::string& whyNot) {
    DfModelFiles files;
    DfModelInfo info;
    whyNot = DfModelArchive::read(path, &info, &files);
    if (!whyNot.empty()) return nullptr;
    try {
        return fromFiles(files);
    } catch (const Poco::Exception& e) {
        // This handler has to come first, because Poco::Exception derives from std::exception; its
        // what() gives only the kind of error, while displayText adds the message.
        whyNot = "config.ini cannot be read: " + e.displayText();
    } catch (const std::exception& e) {
        whyNot = e.what();
    }
    return nullptr;
}

std::shared_ptr<const NativeDfModel> NativeDfModel::fromFiles(const DfModelFiles& files) {
    auto model = std::make_shared<NativeDfModel>();
    const ConfigReader ini(files.config);
    if (ini.text("train.model") != "deepfilternet3") {
        throw std::runtime_error("config.ini names model type '" + ini.text("train.model") +
                                 "'; the native engine runs deepfilternet3");
    }
    model->info.sampleRateHz = ini.number({"df.sr"});
    model->info.hopSamples = ini.number({"df.hop_size"});
    model->info.fftSize = ini.number({"df.fft_size"});
    model->dfOrder = ini.number({"df.df_order", "deepfilternet.df_order"});
    model->dfLookahead = ini.number({"df.df_lookahead", "deepfilternet.df_lookahead"});
    model->convLookahead = ini.number({"deepfilternet.conv_lookahead"});
    // The larger of the two, not their sum: 2 and 2 give a look-ahead of 2 hops.
    model->info.lookaheadHops = std::max(model->dfLookahead, model->convLookahead);
    const DfModelInfo& info = model->info;
    // A hop of 480 with an FFT of 960 just passes, as 2 * 480 is not above 960. DfStft requires
    // the even size.
    if (info.sampleRateHz == 0 || info.hopSamples == 0 || info.fftSize % 2 != 0 ||
        info.fftSize > 16384 || 2 * info.hopSamples > info.fftSize) {
        throw std::runtime_error("config.ini: framing (sr, hop_size, fft_size) not supported");
    }
    DfNetDims dims;
    dims.convCh = ini.number({"deepfilternet.conv_ch"});
    dims.nbErb = ini.number({"df.nb_erb"});
    dims.nbDf = ini.number({"df.nb_df"});
    dims.dfOrder = model->dfOrder;
    dims.embHidden = ini.number({"deepfilternet.emb_hidden_dim"});
    dims.dfHidden = ini.number({"deepfilternet.df_hidden_dim"});
    dims.embLayers = ini.number({"deepfilternet.emb_num_layers"});
    dims.dfLayers = ini.number({"deepfilternet.df_num_layers"});
    dims.dfKernelT = ini.number({"deepfilternet.df_pathway_kernel_size_t"});
    // An FFT of 960 has 481 bins, so neither count may exceed 481.
    if (dims.nbDf > info.fftSize / 2 + 1 || dims.nbErb > info.fftSize / 2 + 1 || dims.nbErb < 2) {
        throw std::runtime_error("config.ini: nb_erb or nb_df does not fit fft_size");
    }
    // With a dfLookahead of 2, order 2 is refused and order 3 passes this first test. An order
    // that passes is at least 1, which keeps the engine's spectrum rings from being empty.
    if (model->dfOrder <= model->dfLookahead || model->dfOrder < info.lookaheadHops) {
        throw std::runtime_error("config.ini: df_order must exceed the look-ahead");
    }
    // norm_tau is asked for only when norm_alpha is absent, so a config that has norm_alpha may
    // leave it out.
    model->normAlpha =
        ini.has("df.norm_alpha")
            ? ini.real("df.norm_alpha")
            : dfspectral::normAlpha(info.sampleRateHz, info.hopSamples, ini.real("df.norm_tau"));
    model->erbWidths = dfspectral::erbBandWidths(info.sampleRateHz, info.fftSize, dims.nbErb,
                                                 ini.number({"df.min_nb_erb_freqs"}));
    for (std::uint32_t w : model->erbWidths) {
        if (w == 0) throw std::runtime_error("config.ini: an ERB band has no frequency bin");
    }
    const OnnxGraph enc = parseGraph("enc.onnx", files.encoder);
    const OnnxGraph erb = parseGraph("erb_dec.onnx", files.erbDecoder);
    const OnnxGraph df = parseGraph("df_dec.onnx", files.dfDecoder);
    // The graphs end with this function, so DfNetWeights has to own whatever it keeps from them.
    model->weights = std::make_shared<const DfNetWeights>(dims, enc, erb, df);
    return model;
}

}  // namespace vantorell::hushwarden
