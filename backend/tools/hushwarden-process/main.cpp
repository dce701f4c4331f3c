// hushwarden-process: the offline file processor. Runs one instance's processing chain over an
// audio file and reports loudness and gain reduction; see --help.
//
// Exit codes: 0 done; 2 bad arguments or a file that cannot be used (one line on stderr);
// 1 the processing failed midway.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Poco/AutoPtr.h"
#include "Poco/ConsoleChannel.h"
#include "Poco/Exception.h"
#include "Poco/File.h"
#include "Poco/Logger.h"
#include "Poco/Message.h"
#include "Poco/Path.h"
#include "Poco/UnicodeConverter.h"
#include "dfnet/DeepFilterNetFactory.h"
#include "dfnet/NativeDfFactory.h"
#include "host/ServiceSettings.h"
#include "hushwarden-process/FileProcessor.h"
#include "hushwarden-process/ParamDocument.h"
#include "hushwarden-process/ProcessOptions.h"
#include "platform/ProcessPaths.h"

namespace vantorell::hushwarden {
namespace {

std::string readTextFile(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw UsageError(std::string("cannot read ") + what + " '" + path +
                         "': " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The instance's settings: the configuration file's instance keys first (or the file defaults
// without one), then the parameter document.
InstanceConfig instanceConfigFor(const ProcessOptions& o) {
    InstanceSettings settings;
    if (!o.configPath.empty()) {
        ServiceSettings file;
        try {
            file = readServiceSettings(o.configPath);
        } catch (const Poco::Exception& e) {
            throw UsageError("cannot read configuration file '" + o.configPath +
                             "': " + e.displayText());
        }
        if (o.instanceNumber > file.instances.size()) {
            throw UsageError("configuration file '" + o.configPath + "' has " +
                             std::to_string(file.instances.size()) + " instance(s); there is no " +
                             "instance " + std::to_string(o.instanceNumber));
        }
        settings = file.instances[o.instanceNumber - 1];
    }
    InstanceConfig config = toInstanceConfig(settings);
    config.model.clear();  // only --model loads a model here
    if (!o.paramsPath.empty()) {
        applyParamDocument(config, readTextFile(o.paramsPath, "parameter document"),
                           "parameter document '" + o.paramsPath + "'");
    }
    return config;
}

// The folder of this program, without a trailing separator.
std::string executableFolder() {
    std::string folder = Poco::Path(executablePath()).parent().toString();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// --model NAME|PATH: a NAME is model/NAME.tar.gz beside this program; a PATH (with a "/" or
// ending in .tar.gz) is used as it is.
ModelSource modelSourceFor(const std::string& model, const std::string& engine,
                           std::shared_ptr<DfEngineFactory>& keep) {
    static const std::string kSuffix = ".tar.gz";
    const bool endsInSuffix =
        model.size() > kSuffix.size() &&
        model.compare(model.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
    ModelSource source;
    std::string file;
    if (model.find('/') != std::string::npos || endsInSuffix) {
        if (!endsInSuffix)
            throw UsageError("--model: a model file ends in .tar.gz: '" + model + "'");
        const Poco::Path path(model);
        source.folder = path.parent().toString();
        if (source.folder.empty()) source.folder = ".";
        source.name = path.getFileName().substr(0, path.getFileName().size() - kSuffix.size());
        file = model;
    } else {
        source.folder = executableFolder() + "/model";
        source.name = model;
        file = source.folder + "/" + model + kSuffix;
    }
    while (source.folder.size() > 1 && source.folder.back() == '/') source.folder.pop_back();
    bool exists = false;
    try {
        exists = Poco::File(file).isFile();
    } catch (const Poco::Exception&) {
    }
    if (!exists) throw UsageError("--model: no model file '" + file + "'");

    if (engine == "native") {
        keep = std::make_shared<NativeDfFactory>();
        source.factory = keep.get();
        return source;
    }
    std::string whyNot;
    keep = DeepFilterNetFactory::find(executableFolder(), whyNot);
    if (!keep) throw UsageError("--model: no DeepFilterNet runtime: " + whyNot);
    source.factory = keep.get();
    return source;
}

int run(const std::vector<std::string>& args) {
    const ProcessOptions options = parseProcessOptions(args);
    if (options.help) {
        std::cout << processHelpText();
        return 0;
    }
    // The chain and the model loader log on the service's loggers; here only on request.
    if (options.verbose) {
        Poco::AutoPtr<Poco::ConsoleChannel> console(new Poco::ConsoleChannel);
        Poco::Logger::root().setChannel(console);
        Poco::Logger::root().setLevel(Poco::Message::PRIO_INFORMATION);
    } else {
        Poco::Logger::root().setLevel(Poco::Message::PRIO_FATAL);
    }

    InstanceConfig config = instanceConfigFor(options);
    std::shared_ptr<DfEngineFactory> factory;
    ModelSource model;
    if (!options.model.empty()) {
        model = modelSourceFor(options.model, options.engine, factory);
        config.dfEnabled = true;  // a model is asked for to be run
    }

    const ProcessReport report = processFile(options, config, model);
    std::cout << formatReport(report);
    return 0;
}

}  // namespace
}  // namespace vantorell::hushwarden

namespace {

// The arguments after the program name, as UTF-8.
#if !defined(_WIN32)
std::vector<std::string> argumentsOf(int argc, char** argv) {
    return {argv + 1, argv + argc};
}
#else
std::vector<std::string> argumentsOf(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string utf8;
        Poco::UnicodeConverter::toUTF8(argv[i], utf8);
        args.push_back(std::move(utf8));
    }
    return args;
}
#endif

template <typename Char>
int runProcessor(int argc, Char** argv) {
    const std::vector<std::string> args = argumentsOf(argc, argv);
    try {
        return vantorell::hushwarden::run(args);
    } catch (const vantorell::hushwarden::UsageError& e) {
        std::cerr << "hushwarden-process: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "hushwarden-process: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

#if defined(_WIN32)
// wmain: file names arrive as UTF-16, not squeezed through the ANSI code page.
int wmain(int argc, wchar_t** argv) {
    return runProcessor(argc, argv);
}
#else
int main(int argc, char** argv) {
    return runProcessor(argc, argv);
}
#endif
