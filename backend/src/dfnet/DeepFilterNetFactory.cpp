/*
 * Checks model archives and turns them into engine handles. create does both steps for one handle,
 * while a caller that wants several runs archiveProblem once and then createChecked for each. The
 * framing found by the check travels between the two in a map keyed by path and guarded by
 * framingMutex_.
 */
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
    const std::string problem = archiveProblem(modelPath);
    if (!problem.empty()) {
        Poco::Logger::get("hushwarden.engine")
            .warning("DeepFilterNet: " + modelPath + " " + problem);
        return nullptr;
    }
    return createChecked(modelPath, attenLimDb);
}

std::string DeepFilterNetFactory::archiveProblem(const std::string& modelPath) {
    DfModelInfo info;
    std::string problem = DfModelArchive::inspect(modelPath, &info);
    // The inspection above runs outside the lock, which covers just the map update.
    std::lock_guard<std::mutex> lock(framingMutex_);
    if (problem.empty()) {
        framing_[modelPath] = info;
    } else {
        // A path that passed earlier and fails now must not keep its old framing.
        framing_.erase(modelPath);
    }
    return problem;
}

std::unique_ptr<DfEngine> DeepFilterNetFactory::createChecked(const std::string& modelPath,
                                                              float attenLimDb) {
    DfModelInfo info;
    {
        std::lock_guard<std::mutex> lock(framingMutex_);
        const auto it = framing_.find(modelPath);
        if (it != framing_.end()) info = it->second;
    }
    DFState* state = runtime_->api().create(modelPath.c_str(), attenLimDb, nullptr);
    if (state == nullptr) return nullptr;
    std::unique_ptr<DeepFilterNetEngine> engine;
    try {
        engine = std::make_unique<DeepFilterNetEngine>(runtime_, state, info);
    } catch (...) {
        // The engine's destructor does not run when its construction throws, so the state is freed
        // here.
        runtime_->api().free(state);
        throw;
    }
    // Returning null destroys the engine, and its destructor frees the state.
    if (engine->frameLength() == 0) return nullptr;
    return engine;
}

}  // namespace vantorell::hushwarden
