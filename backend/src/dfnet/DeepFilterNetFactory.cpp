#include "dfnet/DeepFilterNetFactory.h"

#include "Poco/Logger.h"
#include "dfnet/DeepFilterNetEngine.h"
#include "dfnet/DfModelArchive.h"

namespace vantorell::hushwarden {

DeepFilterNetFactory::DeepFilterNetFactory(std::shared_ptr<const DfRuntimeLibrary> runtime)
    : runtime_(std::move(runtime)) {}

std::shared_ptr<DeepFilterNetFactory> DeepFilterNetFactory::find(const std::string& exeDir,
                                                                 std::string& whyNot) {
    auto runtime = DfRuntimeLibrary::find(exeDir, whyNot);
    if (!runtime) return nullptr;
    return std::make_shared<DeepFilterNetFactory>(std::move(runtime));
}

std::unique_ptr<DfEngine> DeepFilterNetFactory::create(const std::string& modelPath,
                                                       float attenLimDb) {
    DfModelInfo info;
    const std::string problem = DfModelArchive::inspect(modelPath, &info);
    if (!problem.empty()) {
        Poco::Logger::get("hushwarden.engine")
            .warning("DeepFilterNet: " + modelPath + " " + problem);
        return nullptr;
    }
    DFState* state = runtime_->api().create(modelPath.c_str(), attenLimDb, nullptr);
    if (state == nullptr) return nullptr;
    std::unique_ptr<DeepFilterNetEngine> engine;
    try {
        engine = std::make_unique<DeepFilterNetEngine>(runtime_, state, info);
    } catch (...) {
        runtime_->api().free(state);
        throw;
    }
    if (engine->frameLength() == 0) return nullptr;
    return engine;
}

}  // namespace vantorell::hushwarden
