// Creates DeepFilterNet handles with the official runtime (DeepFilterNetEngine).
//
// An archive reaches df_create only after DfModelArchive found nothing wrong with it, because
// the runtime ends the process instead of failing on an archive it cannot read; a rejected
// archive is reported on "hushwarden.engine" (warning: "DeepFilterNet: <path> <what is wrong>")
// and gives no handle, which the loader reports as a failed create. The runtime gets no log
// level, so it logs nothing.
//
// Threads: create on control threads, one at a time per factory (the engine's instance
// mutex serialises them). Owns a reference to the loaded runtime and the framing of the
// archives it has checked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dfnet/DfEngine.h"
#include "dfnet/DfModelArchive.h"
#include "dfnet/DfRuntimeLibrary.h"

namespace vantorell::hushwarden {

class DeepFilterNetFactory final : public DfEngineFactory {
  public:
    // REQUIRES: `runtime` is not null.
    explicit DeepFilterNetFactory(std::shared_ptr<const DfRuntimeLibrary> runtime);
    DeepFilterNetFactory(const DeepFilterNetFactory&) = delete;
    DeepFilterNetFactory& operator=(const DeepFilterNetFactory&) = delete;

    // A factory on the runtime found beside `exeDir`'s executable or on the system's search
    // path (DfRuntimeLibrary::find); null with `whyNot` set when there is none.
    static std::shared_ptr<DeepFilterNetFactory> find(const std::string& exeDir,
                                                      std::string& whyNot);

    // A handle for the archive at `modelPath`, or null when the archive is not a readable
    // model or the runtime gives no state or a hop of 0.
    std::unique_ptr<DfEngine> create(const std::string& modelPath, float attenLimDb) override;
    // DfModelArchive's verdict on the archive; an archive found sound has its framing
    // (rate, hop, delay) remembered for the handles createChecked makes from it.
    std::string archiveProblem(const std::string& modelPath) override;
    std::unique_ptr<DfEngine> createChecked(const std::string& modelPath,
                                            float attenLimDb) override;

    const DfRuntimeLibrary& runtime() const noexcept { return *runtime_; }

  private:
    std::shared_ptr<const DfRuntimeLibrary> runtime_;
    std::mutex framingMutex_;
    std::map<std::string, DfModelInfo> framing_;  // by archive path, from archiveProblem
};

}  // namespace vantorell::hushwarden
