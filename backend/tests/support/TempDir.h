// A folder of its own under the system's temporary folder, made fresh (mkdtemp) and removed
// with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vantorell::hushwarden::test {

class TempDir {
  public:
    // `tag` goes into the folder's name, to tell which test left it behind after a crash.
    explicit TempDir(const std::string& tag = "test") {
#ifdef _WIN32
        // No mkdtemp: a random name, taken only if this call created the folder.
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto candidate = std::filesystem::temp_directory_path() /
                                   ("hw-" + tag + "-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary folder for " + tag);
#else
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("hw-" + tag + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        }
        path_ = pattern;
#endif
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const {
        return path_;
    }
    // The path of `name` inside the folder (which need not exist).
    std::string file(const std::string& name) const {
        return (path_ / name).string();
    }

  private:
    std::filesystem::path path_;
};

}  // namespace vantorell::hushwarden::test
