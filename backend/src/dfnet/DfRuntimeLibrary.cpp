#include "dfnet/DfRuntimeLibrary.h"

#include "Poco/Exception.h"
#include "Poco/File.h"
#include "Poco/Path.h"
#include "Poco/SharedLibrary.h"

namespace vantorell::hushwarden {

namespace {

// Resolves `name` into `slot`; false when the library does not export it.
template <typename Fn>
bool resolve(Poco::SharedLibrary& library, const char* name, Fn& slot, std::string& missing) {
    void* symbol = library.hasSymbol(name) ? library.getSymbol(name) : nullptr;
    if (symbol == nullptr) {
        missing += missing.empty() ? name : std::string(", ") + name;
        return false;
    }
    slot = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace

std::vector<std::string> DfRuntimeLibrary::fileNames() {
    // The packaged runtime ships as "deepfilter"; a plain cargo build of the crate names it "df".
#if defined(_WIN32)
    return {"deepfilter.dll", "df.dll"};
#elif defined(__APPLE__)
    return {"libdeepfilter.dylib", "libdf.dylib"};
#else
    return {"libdeepfilter.so", "libdf.so"};
#endif
}

std::shared_ptr<const DfRuntimeLibrary> DfRuntimeLibrary::load(const std::string& path,
                                                               std::string& whyNot) {
    Poco::SharedLibrary library;
    try {
        // Local binding: the runtime's own symbols must not resolve anything else's.
        library.load(path, Poco::SharedLibrary::SHLIB_LOCAL);
    } catch (const Poco::Exception& e) {
        whyNot = path + ": " + (e.message().empty() ? e.displayText() : e.message());
        return nullptr;
    }
    DfRuntimeApi api;
    std::string missing;
    bool complete = resolve(library, "df_create", api.create, missing);
    complete = resolve(library, "df_get_frame_length", api.getFrameLength, missing) && complete;
    complete = resolve(library, "df_process_frame", api.processFrame, missing) && complete;
    complete = resolve(library, "df_set_atten_lim", api.setAttenLim, missing) && complete;
    complete =
        resolve(library, "df_set_post_filter_beta", api.setPostFilterBeta, missing) && complete;
    complete = resolve(library, "df_free", api.free, missing) && complete;
    if (!complete) {
        // None of its code has run beyond its initialisers: this library can go again.
        library.unload();
        whyNot = path + ": not the DeepFilterNet runtime (does not export " + missing + ")";
        return nullptr;
    }
    // The Poco object goes out of scope without unloading: the library stays for the process.
    return std::shared_ptr<const DfRuntimeLibrary>(new DfRuntimeLibrary(path, api));
}

std::shared_ptr<const DfRuntimeLibrary> DfRuntimeLibrary::find(const std::string& exeDir,
                                                               std::string& whyNot) {
    std::string tried;
    const auto note = [&tried](const std::string& what) {
        tried += tried.empty() ? what : "; " + what;
    };
    const std::vector<std::string> names = fileNames();
    if (!exeDir.empty()) {
        for (const std::string& name : names) {
            const std::string path = Poco::Path(Poco::Path::forDirectory(exeDir), name).toString();
            bool present = false;
            try {
                present = Poco::File(path).isFile();
            } catch (const Poco::Exception&) {
            }
            if (!present) continue;
            std::string reason;
            if (auto library = load(path, reason)) return library;
            note(reason);
        }
    }
    for (const std::string& name : names) {
        std::string reason;
        if (auto library = load(name, reason)) return library;
        note(reason);
    }
    std::string wanted;
    for (const std::string& name : names) wanted += (wanted.empty() ? "" : " or ") + name;
    whyNot = "no usable " + wanted + " in " + (exeDir.empty() ? "(no folder)" : exeDir) +
             " or on the library search path (" + tried + ")";
    return nullptr;
}

}  // namespace vantorell::hushwarden
