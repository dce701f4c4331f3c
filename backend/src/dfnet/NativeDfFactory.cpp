/*
 * Hands out engines that share one parsed model per archive path. Both create and archiveProblem
 * go through model(), which compares the file's size and time with the table entry and loads on a
 * mismatch, so a create that follows a successful check finds the model ready.
 */
#include "dfnet/NativeDfFactory.h"

#include <filesystem>

#include "Poco/Logger.h"
#include "dfnet/NativeDfEngine.h"

namespace vantorell::hushwarden {

std::shared_ptr<const NativeDfModel> NativeDfFactory::model(const std::string& modelPath,
                                                            std::string& whyNot) {
    std::error_code error;
    const auto size = std::filesystem::file_size(modelPath, error);
    const auto modified = error ? std::filesystem::file_time_type{}
                                : std::filesystem::last_write_time(modelPath, error);
    if (error) {
        whyNot = "cannot be opened";
        return nullptr;
    }
    const std::int64_t stamp = modified.time_since_epoch().count();
    // Held through the load as well, so two threads asking for the same path parse it once;
    // requests for other paths wait too.
    std::lock_guard<std::mutex> lock(mutex_);
    Loaded& entry = models_[modelPath];
    if (entry.model && entry.size == size && entry.modified == stamp) return entry.model;
    // Handles made earlier keep the replaced model alive through their own shared_ptr.
    entry.model = NativeDfModel::load(modelPath, whyNot);
    entry.size = size;
    entry.modified = stamp;
    // Copied out first, since the erase destroys `entry`; without an entry a later call tries the
    // file again.
    auto loaded = entry.model;
    if (!loaded) models_.erase(modelPath);
    return loaded;
}

std::unique_ptr<DfEngine> NativeDfFactory::create(const std::string& modelPath, float attenLimDb) {
    std::string whyNot;
    auto loaded = model(modelPath, whyNot);
    if (!loaded) {
        Poco::Logger::get("hushwarden.engine")
            .warning("DeepFilterNet: " + modelPath + " " + whyNot);
        return nullptr;
    }
    try {
        return std::make_unique<NativeDfEngine>(std::move(loaded), attenLimDb);
    } catch (const std::exception& e) {
        Poco::Logger::get("hushwarden.engine")
            .warning("DeepFilterNet: " + modelPath + " cannot be set up: " + e.what());
        return nullptr;
    }
}

std::string NativeDfFactory::archiveProblem(const std::string& modelPath) {
    std::string whyNot;
    model(modelPath, whyNot);
    return whyNot;
}

std::unique_ptr<DfEngine> NativeDfFactory::createChecked(const std::string& modelPath,
                                                         float attenLimDb) {
    return create(modelPath, attenLimDb);
}

}  // namespace vantorell::hushwarden
