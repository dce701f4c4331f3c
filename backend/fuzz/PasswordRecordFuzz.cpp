// The password file: its record read at start ("pbkdf2$<iterations>$<salt>$<hex>").
//
// Any file text must leave either no password (a malformed record) or a record whose parts
// come back unchanged when written out again: iterations from 1 to INT_MAX, a salt and a hash
// that are not empty, a salt without "$" and a hash without a line feed. Loading the same text
// as a password file must agree with the parser about whether a password is set.
// fuzz-links: hw_web

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Poco/AutoPtr.h"
#include "Poco/Logger.h"
#include "Poco/NullChannel.h"
#include "web/UiAuth.h"

namespace hw = vantorell::hushwarden;

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "PasswordRecordFuzz: %s: %s\n", what, text.c_str());
    std::abort();
}

// What the loader strips from the end of the file before parsing.
std::string withoutTrailingBlanks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        Poco::Logger::root().setChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel));
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);

    int iterations = 0;
    std::string salt, hash;
    const std::string record = withoutTrailingBlanks(text);
    const bool parsed = hw::UiAuth::parseRecord(record, iterations, salt, hash);
    if (parsed) {
        if (iterations < 1) fail("iterations below 1", record);
        if (salt.empty() || hash.empty()) fail("an empty salt or hash", record);
        if (salt.find('$') != std::string::npos) fail("a salt holding '$'", record);
        if (hash.find('\n') != std::string::npos) fail("a hash holding a line feed", record);
        int again = 0;
        std::string salt2, hash2;
        const std::string rewritten =
            "pbkdf2$" + std::to_string(iterations) + "$" + salt + "$" + hash;
        if (!hw::UiAuth::parseRecord(rewritten, again, salt2, hash2) || again != iterations ||
            salt2 != salt || hash2 != hash) {
            fail("a record that does not read back", record);
        }
    }

    static const std::string path =
        "/dev/shm/hushwarden-password-fuzz-" + std::to_string(::getpid()) + ".dat";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
    }
    hw::UiAuth auth;
    auth.initialise(path);
    if (auth.hasPassword() != parsed) fail("the loader and the parser disagree", record);
    return 0;
}
