// The folders compiled into OpenSSL, where it looks for its configuration, the default trust
// store (Poco's contexts load it), engines and provider modules. On Windows a folder without a
// drive resolves on the current drive, where any user may create it; each must be one that
// only administrators can create. The Linux build uses Debian's libssl, whose folders are
// under /usr.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <string>

namespace vantorell::hushwarden {
namespace {

TEST(OpenSslFolders, AreWhereOnlyAdministratorsCanWrite) {
#ifdef _WIN32
    const std::string expected = "C:/Program Files/Vantorell Hushwarden/ssl";
#else
    const std::string expected = "/usr/";
#endif
    const struct {
        const char* what;
        const char* folder;
    } cases[] = {
        {"configuration", OPENSSL_info(OPENSSL_INFO_CONFIG_DIR)},
        {"engines", OPENSSL_info(OPENSSL_INFO_ENGINES_DIR)},
        {"provider modules", OPENSSL_info(OPENSSL_INFO_MODULES_DIR)},
        {"trust store file", X509_get_default_cert_file()},
        {"trust store folder", X509_get_default_cert_dir()},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.folder, nullptr) << c.what;
        EXPECT_EQ(std::string(c.folder).rfind(expected, 0), 0u)
            << c.what << ": " << c.folder << " does not start with " << expected;
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
