// The embedded UI files and the admin page, served by a real server on 127.0.0.1 port 0 through
// the real handler factory, checked against the files the asset embedder read.

#include "web/EmbeddedAssets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Poco/InflatingStream.h"
#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/StreamCopier.h"
#include "support/TempDir.h"
#include "web/UiAuth.h"
#include "web/WebServer.h"

namespace vantorell::hushwarden {
namespace {

// Compared with the whole reply body, so a change in spacing, key order or wording of the 404
// reply fails those rows.
constexpr const char* kNotFound = R"({"ok":false,"error":"not found"})";
constexpr const char* kNoCache = "no-cache, must-revalidate";
// 31536000 s is 365 days. It is expected only for entries marked immutable; the pages with a fixed
// name must carry kNoCache, since their content can change under the same URL.
constexpr const char* kForever = "public, max-age=31536000, immutable";

struct Reply {
    int status = 0;
    // Only the four names that request() copies can ever be here, so any other header reads as
    // absent even if the server sent it.
    std::map<std::string, std::string> headers;  // those the tests look at; absent = "<none>"
    std::string body;

    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "<none>" : it->second;
    }
};

// Sends one request and gathers the reply into a value that no longer depends on the session. The
// body is returned as it came over the wire: Poco does not undo Content-Encoding, so an asset's
// body is still gzip here.
Reply request(Poco::Net::HTTPClientSession& session, const std::string& method,
              const std::string& uri,
              const std::vector<std::pair<std::string, std::string>>& headers = {},
              const std::string& body = {}) {
    Poco::Net::HTTPRequest req(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    req.setKeepAlive(true);
    for (const auto& [name, value] : headers) req.set(name, value);
    // With an empty body neither Content-Type nor Content-Length is set, which is what the row for
    // a POST without a body length relies on.
    if (!body.empty()) {
        req.setContentType("text/plain");
        req.setContentLength64(static_cast<Poco::Int64>(body.size()));
    }
    // sendRequest writes the header right away, so every header has to be set before this line.
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse response;
    // The stream belongs to the session and is gone with the next request, hence the copy of the
    // body into the reply below.
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    reply.status = response.getStatus();
    for (const char* name :
         {"Content-Type", "Content-Length", "Content-Encoding", "Cache-Control"}) {
        // Poco's get() throws for a header that is missing, so has() must come first.
        if (response.has(name)) reply.headers[name] = response.get(name);
    }
    // For HEAD the stream is empty whatever Content-Length says, so the body becomes "".
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

// Works on a copy, so the table itself stays as stored. The length comes from asset.size because
// the data is binary and may contain zero bytes. The result is the gzip stream, not yet the source
// text.
std::string unscrambled(const EmbeddedAsset& asset) {
    std::string bytes(reinterpret_cast<const char*>(asset.bytes), asset.size);
    scrambleAssetBytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    return bytes;
}

std::string gunzip(const std::string& gz) {
    std::istringstream in(gz);
    Poco::InflatingInputStream inflate(in, Poco::InflatingStreamBuf::STREAM_GZIP);
    std::string out;
    Poco::StreamCopier::copyToString(inflate, out);
    return out;
}

// Binary mode keeps line ends untouched for byte comparisons. A file that cannot be opened gives
// "" and no error, so callers have to notice that themselves.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Request path -> the source file the embedder read, from the manifest it wrote.
std::map<std::string, std::string> manifestSources() {
    std::map<std::string, std::string> sources;
    std::ifstream in(HUSHWARDEN_ASSET_MANIFEST);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string f; std::getline(row, f, '\t');) fields.push_back(f);
        // Field 0 is the request path and field 4 the source file. Rows without exactly five
        // fields are dropped silently; a row ending in a tab counts as four, because getline
        // yields no empty last field. The size comparison in EveryAssetGunzipsToItsSourceFile
        // shows up such losses.
        if (fields.size() == 5) sources[fields[0]] = fields[4];
    }
    return sources;
}

// Each test gets its own server and client session. The server is handed a pointer to auth_, so
// auth_ is declared before server_ and thereby destroyed after it; keep that order.
class EmbeddedAssetsServed : public ::testing::Test {
  protected:
    void SetUp() override {
        auth_.initialise(dir_.file("ui_password.dat"));
        WebServices services;
        services.auth = &auth_;
        server_ = std::make_unique<WebServer>("127.0.0.1", 0, 0, 0, services);
        server_->start();
        // Port 0 lets the system choose a free port, so the session can be created only after
        // start(), when boundPort() is known.
        session_ =
            std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", server_->boundPort());
    }
    void TearDown() override { server_->stop(); }

    test::TempDir dir_{"assets"};
    UiAuth auth_;
    std::unique_ptr<WebServer> server_;
    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
};

// The serving rules, one row per request, all on one keep-alive connection (so a POST body
// that was not read would break the rows after it).
TEST_F(EmbeddedAssetsServed, ServingRules) {
    const EmbeddedAsset* index = findEmbeddedAsset("/index.html");
    ASSERT_NE(index, nullptr);
    const EmbeddedAsset* history = findEmbeddedAsset("/updates/hushwarden/history.html");
    ASSERT_NE(history, nullptr);
    // Stays null when no entry is immutable; the caching check at the end of the test is then
    // skipped.
    const EmbeddedAsset* hashed = nullptr;  // a content-hashed bundle file, when the UI is built
    std::string hashedPath;
    for (const EmbeddedAssetEntry& e : embeddedAssets()) {
        if (e.asset.immutable) {
            hashed = &e.asset;
            hashedPath = e.path;
            break;
        }
    }

    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The admin page is served byte for byte as written in the source tree.
    const std::string adminPage = readFile(HUSHWARDEN_SOURCE_DIR "/ui/admin.html");
    // readFile gives "" for a missing file, and an empty embedded page would then compare equal.
    ASSERT_FALSE(adminPage.empty());
    EXPECT_EQ(adminPageHtml(), adminPage);
    // A row either names an asset, and then type, length and body are taken from the table entry
    // while wantBody and contentType are ignored, or leaves it null and spells out both.
    const struct {
        const char* what;
        std::string method, uri;
        Headers headers;
        std::string body;
        int status;
        const EmbeddedAsset* asset;  // expected asset, or nullptr for a fixed body
        std::string wantBody;        // for asset == nullptr
        std::string contentType, cacheControl;
    } cases[] = {
        {"root is the shell page", "GET", "/", {}, "", 200, index, "", "", kNoCache},
        {"shell page by name", "GET", "/index.html", {}, "", 200, index, "", "", kNoCache},
        {"query string cut off", "GET", "/index.html?v=2", {}, "", 200, index, "", "", kNoCache},
        {"gzip even when the client refuses it",
         "GET",
         "/index.html",
         {{"Accept-Encoding", "identity"}},
         "",
         200,
         index,
         "",
         "",
         kNoCache},
        {"POST like GET, body dropped",
         "POST",
         "/index.html",
         {},
         "ignored body",
         200,
         index,
         "",
         "",
         kNoCache},
        // Without Content-Length a POST has no body; reading one would wait for the close.
        {"POST without a body length", "POST", "/index.html", {}, "", 200, index, "", "", kNoCache},
        {"HEAD: headers, no body", "HEAD", "/index.html", {}, "", 200, index, "", "", kNoCache},
        {"history page",
         "GET",
         "/updates/hushwarden/history.html",
         {},
         "",
         200,
         history,
         "",
         "",
         kNoCache},
        {"case matters",
         "GET",
         "/INDEX.HTML",
         {},
         "",
         404,
         nullptr,
         kNotFound,
         "application/json; charset=utf-8",
         "<none>"},
        {"no trailing slash",
         "GET",
         "/index.html/",
         {},
         "",
         404,
         nullptr,
         kNotFound,
         "application/json; charset=utf-8",
         "<none>"},
        {"no folder index",
         "GET",
         "/assets/",
         {},
         "",
         404,
         nullptr,
         kNotFound,
         "application/json; charset=utf-8",
         "<none>"},
        {"no percent-decoding",
         "GET",
         "/index%2Ehtml",
         {},
         "",
         404,
         nullptr,
         kNotFound,
         "application/json; charset=utf-8",
         "<none>"},
        {"admin page without role header",
         "GET",
         "/admin",
         {},
         "",
         200,
         nullptr,
         adminPage,
         "text/html; charset=utf-8",
         "<none>"},
        {"admin page, role admin in any case",
         "POST",
         "/admin/",
         {{"X-Vantorell-Role", "ADMIN"}},
         "x",
         200,
         nullptr,
         adminPage,
         "text/html; charset=utf-8",
         "<none>"},
        {"admin page refused to a viewer",
         "GET",
         "/admin",
         {{"X-Vantorell-Role", "viewer"}},
         "",
         403,
         nullptr,
         R"({"ok":false,"error":"admin role required"})",
         "application/json; charset=utf-8",
         "<none>"},
        {"HEAD on the admin page",
         "HEAD",
         "/admin",
         {},
         "",
         200,
         nullptr,
         "",
         "text/html; charset=utf-8",
         "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = request(*session_, c.method, c.uri, c.headers, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Cache-Control"), c.cacheControl);
        if (c.asset != nullptr) {
            EXPECT_EQ(r.header("Content-Type"), c.asset->mimeType);
            EXPECT_EQ(r.header("Content-Encoding"), "gzip");
            // The length is that of the compressed data, and HEAD must announce the same number as
            // GET although its body is empty.
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.asset->size));
            EXPECT_EQ(r.body, c.method == "HEAD" ? "" : unscrambled(*c.asset));
        } else {
            EXPECT_EQ(r.header("Content-Type"), c.contentType);
            EXPECT_EQ(r.header("Content-Encoding"), "<none>");
            EXPECT_EQ(r.body, c.wantBody);
            // The only HEAD row without an asset is the admin page, so its size is the expected
            // length. A HEAD row for another fixed body would need its own length here.
            if (c.method == "HEAD") {
                EXPECT_EQ(r.header("Content-Length"), std::to_string(adminPage.size()));
            }
        }
    }

    // Placed after the loop so that all rows have run by now; a failure among them still fails the
    // test despite the skip.
    if (hashed == nullptr) {
        GTEST_SKIP() << "the UI is not built: no content-hashed file to check for caching";
    }
    const Reply r = request(*session_, "GET", hashedPath);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"), kForever);
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.body, unscrambled(*hashed));
}

// Every embedded file, as served, is a gzip stream of exactly the file the embedder read, and
// the table holds exactly the files the embedder listed.
TEST_F(EmbeddedAssetsServed, EveryAssetGunzipsToItsSourceFile) {
    const std::map<std::string, std::string> sources = manifestSources();
    ASSERT_FALSE(sources.empty()) << "no manifest at " << HUSHWARDEN_ASSET_MANIFEST;
    // Equal counts together with the lookup of each table path below catch a file missing on
    // either side, as long as no path is in the table twice.
    EXPECT_EQ(sources.size(), embeddedAssets().size());
    // A manual absent from both the manifest and the table would pass the comparison between them,
    // so the languages are listed here by hand.
    for (const char* lang : {"de", "en", "es", "fr", "it", "nl", "pt"}) {
        EXPECT_NE(findEmbeddedAsset(std::string("/manual/user_manual_") + lang + ".html"), nullptr)
            << lang;
    }
    for (const EmbeddedAssetEntry& e : embeddedAssets()) {
        SCOPED_TRACE(e.path);
        const auto source = sources.find(e.path);
        // Must be an ASSERT: source is dereferenced below, which is not allowed for end().
        ASSERT_NE(source, sources.end());
        const Reply r = request(*session_, "GET", e.path);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), e.asset.size);
        // Unpacks the served body rather than the table's bytes, so this covers unscrambling,
        // transfer and compression in one comparison.
        EXPECT_EQ(gunzip(r.body), readFile(source->second));
    }
}

// Goes from the stored bytes to the gzip stream and back with the same function, which works in
// place. The data pointer stays valid because the string is never resized.
TEST(EmbeddedAssetScrambling, ScramblingTwiceRestoresTheStoredBytes) {
    const EmbeddedAsset* index = findEmbeddedAsset("/index.html");
    ASSERT_NE(index, nullptr);
    const std::string stored(reinterpret_cast<const char*>(index->bytes), index->size);
    std::string bytes = stored;
    auto* data = reinterpret_cast<unsigned char*>(bytes.data());
    scrambleAssetBytes(data, bytes.size());
    // Unscrambled, the stored bytes start with gzip's magic number: they are not stored plain.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
    // The cast matters where char is signed: 0x8b would then read as -117 and never equal 139.
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
    // Without this, a function that changes nothing would pass the other checks if the assets were
    // stored as plain gzip.
    EXPECT_NE(bytes, stored);
    scrambleAssetBytes(data, bytes.size());
    EXPECT_EQ(bytes, stored);
}

// The lookup does no mapping of its own: "/" finds nothing here, although the server answers it
// with the index page. A missing leading slash, a shortened name and a trailing space must miss
// too.
TEST(EmbeddedAssetLookup, ExactPathsOnly) {
    const struct {
        const char* path;
        bool found;
    } cases[] = {
        {"/index.html", true}, {"/", false},
        {"index.html", false}, {"", false},
        {"/index.htm", false}, {"/index.html ", false},
        {"/manual/", false},   {"/manual/user_manual_en.html", true},
    };
    for (const auto& c : cases) {
        // The quotes make the empty path and the trailing space visible in a failure message.
        EXPECT_EQ(findEmbeddedAsset(c.path) != nullptr, c.found) << '"' << c.path << '"';
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
