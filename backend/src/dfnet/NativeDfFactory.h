// Creates native DeepFilterNet handles (NativeDfEngine). The model of an archive is loaded once
// and shared read-only by every handle made from it; it is read again only when the file's size
// or modification time changed, and stays loaded while the factory lives. A rejected archive is
// reported on "hushwarden.engine" (warning: "DeepFilterNet: <path> <what is wrong>") and gives
// no handle.
//
// Threads: create on control threads; a mutex guards the table of loaded models.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dfnet/DfEngine.h"
#include "dfnet/NativeDfModel.h"

namespace vantorell::hushwarden {

class NativeDfFactory final : public DfEngineFactory {
  public:
    NativeDfFactory() = default;
    NativeDfFactory(const NativeDfFactory&) = delete;
    NativeDfFactory& operator=(const NativeDfFactory&) = delete;

    std::unique_ptr<DfEngine> create(const std::string& modelPath, float attenLimDb) override;
    // Loads (or finds loaded) the model; empty when it is usable, else why not.
    std::string archiveProblem(const std::string& modelPath) override;
    std::unique_ptr<DfEngine> createChecked(const std::string& modelPath,
                                            float attenLimDb) override;

    // The loaded model for `modelPath`, or null with `whyNot` set.
    std::shared_ptr<const NativeDfModel> model(const std::string& modelPath, std::string& whyNot);

  private:
    std::mutex mutex_;
    struct Loaded {
        std::uintmax_t size = 0;
        std::int64_t modified = 0;
        std::shared_ptr<const NativeDfModel> model;
    };
    std::map<std::string, Loaded> models_;  // by archive path
};

}  // namespace vantorell::hushwarden
