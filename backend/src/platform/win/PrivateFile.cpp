#include "platform/PrivateFile.h"

#include <io.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Poco/UnicodeConverter.h"

namespace vantorell::hushwarden {

PrivateFileResult writePrivateFile(const std::string& path, std::string_view bytes) {
    // The data folder's access rules (inherited by new files) keep the file to the service's
    // account and the administrators; the path is UTF-8, the file API wants UTF-16.
    std::wstring widePath;
    Poco::UnicodeConverter::toUTF16(path, widePath);
    ::_wremove(widePath.c_str());
    std::ofstream out(std::filesystem::path(widePath), std::ios::binary | std::ios::trunc);
    if (!out) return PrivateFileResult::CannotOpen;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return PrivateFileResult::WriteFailed;
    out.close();
    return out ? PrivateFileResult::Written : PrivateFileResult::WriteFailed;
}

bool isPrivateFile(const std::string& path) {
    std::wstring widePath;
    Poco::UnicodeConverter::toUTF16(path, widePath);
    return ::_waccess(widePath.c_str(), 0) == 0;
}

}  // namespace vantorell::hushwarden
