// The asset embedder, run as the built program on a small UI folder made here.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Poco/Pipe.h"
#include "Poco/PipeStream.h"
#include "Poco/Process.h"
#include "Poco/StreamCopier.h"
#include "support/TempDir.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;

// Runs the embedder as a child process on a UI folder written to a temporary directory, then
// checks what it leaves: generated C++ source, a tab-separated manifest, an exit code and stderr
// text. The fixture writes the inputs before each test and builds the arguments; the name given to
// a run picks its two output files, so runs can be compared side by side. Check the exit code
// before reading an output, because reading an absent file just gives an empty string.
struct EmbedRun {
    int exitCode = -1;
    std::string err;
};

// Stdout is drained on a second thread and dropped, while stderr is drained here and kept. Both
// pipes are read to their end before the wait, since a child blocked on a full pipe would not
// exit.
EmbedRun runEmbedder(const std::vector<std::string>& args) {
    Poco::Pipe outPipe;
    Poco::Pipe errPipe;
    Poco::ProcessHandle handle =
        Poco::Process::launch(HUSHWARDEN_ASSET_EMBED_EXE, args, nullptr, &outPipe, &errPipe);
    EmbedRun run;
    std::string out;
    std::thread outReader([&] {
        Poco::PipeInputStream outStream(outPipe);
        Poco::StreamCopier::copyToString(outStream, out);
    });
    Poco::PipeInputStream errStream(errPipe);
    Poco::StreamCopier::copyToString(errStream, run.err);
    outReader.join();
    run.exitCode = handle.wait();
    return run;
}

// The temporary stream closes at the end of its statement, so the file is complete before the
// embedder starts. An existing file is replaced.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A built UI as the bundler leaves it, plus a manual and the admin page.
class UiFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(dist() / "index.html", "<!doctype html><script src=/assets/index-CLbrTsrC.js>");
        writeFile(dist() / "assets/index-CLbrTsrC.js", std::string(5000, 'j') + "console.log(1)");
        writeFile(dist() / "assets/style-BWc_ZSwr.css", "body{margin:0}");
        writeFile(dist() / "assets/inter-latin-wght-italic-DpCbqKDY.woff2", "wOF2\x01\x02");
        writeFile(dist() / "assets/inter-latin-wght-italic.woff2", "no hash in this name");
        // Eight characters follow the last hyphen, as in the hashed names, but the caching test
        // expects no immutable mark here.
        writeFile(dist() / "assets/chunk-fallback.js", "eight lower-case letters are a word");
        writeFile(dist() / "hushwarden.svg", "<svg/>");
        writeFile(dist() / "robots.TXT", "User-agent: *");
        writeFile(dist() / "data.bin", std::string(2, '\0'));
        writeFile(ui() / "manual/user_manual_en.html", "<h1>Manual</h1>");
        writeFile(ui() / "admin.html", "<title>Hushwarden — Admin</title>\"quoted\" ?\?= \\");
    }

    // Outputs go beside dist and ui, not inside them, so one run's files are not picked up by the
    // next run's trees.
    fs::path dist() const { return dir_.path() / "dist"; }
    fs::path ui() const { return dir_.path() / "ui"; }

    std::vector<std::string> args(const std::string& name) const {
        return {"--output",   (dir_.path() / (name + ".cpp")).string(),
                "--manifest", (dir_.path() / (name + ".txt")).string(),
                "--admin",    (ui() / "admin.html").string(),
                "--tree",     "/=" + dist().string(),
                "--tree",     "/manual=" + (ui() / "manual").string()};
    }
    std::string output(const std::string& name) const {
        return readFile(dir_.path() / (name + ".cpp"));
    }

    test::TempDir dir_{"embed"};
};

TEST_F(UiFolder, SameInputGivesTheSameBytes) {
    ASSERT_EQ(runEmbedder(args("first")).exitCode, 0);

    // Other file times, the mounts in another order: nothing in the output may change.
    const auto later = fs::last_write_time(dist() / "index.html") + std::chrono::hours(30);
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), later);
    }
    std::vector<std::string> reordered = args("second");
    // Positions 7 and 9 hold the two mount values in the list from args(), so a change to that
    // list must be followed here.
    std::swap(reordered[7], reordered[9]);
    ASSERT_EQ(runEmbedder(reordered).exitCode, 0);
    EXPECT_EQ(output("first"), output("second"));
    EXPECT_EQ(readFile(dir_.path() / "first.txt"), readFile(dir_.path() / "second.txt"));

    // One changed byte in one file does change it.
    writeFile(dist() / "assets/style-BWc_ZSwr.css", "body{margin:1}");
    ASSERT_EQ(runEmbedder(args("third")).exitCode, 0);
    // The new style sheet is as long as the old one, so the output has to depend on content and
    // not just on size.
    EXPECT_NE(output("first"), output("third"));
}

TEST_F(UiFolder, TypesAndCachingFromTheFileNames) {
    ASSERT_EQ(runEmbedder(args("out")).exitCode, 0);
    std::map<std::string, std::pair<std::string, std::string>> listed;  // path -> type, immutable
    std::vector<std::string> order;
    std::istringstream manifest(readFile(dir_.path() / "out.txt"));
    for (std::string line; std::getline(manifest, line);) {
        std::vector<std::string> f;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, '\t');) f.push_back(field);
        // Five fields are required though only the first three are used. An empty last field would
        // not be counted, since getline finds nothing after the final tab.
        ASSERT_EQ(f.size(), 5u) << line;
        listed[f[0]] = {f[1], f[2]};
        order.push_back(f[0]);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    const struct {
        const char* path;
        const char* type;
        const char* immutable;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8", "0"},
        {"/assets/index-CLbrTsrC.js", "text/javascript; charset=utf-8", "1"},
        {"/assets/style-BWc_ZSwr.css", "text/css; charset=utf-8", "1"},
        {"/assets/inter-latin-wght-italic-DpCbqKDY.woff2", "font/woff2", "1"},
        {"/assets/inter-latin-wght-italic.woff2", "font/woff2", "0"},
        {"/assets/chunk-fallback.js", "text/javascript; charset=utf-8", "0"},
        {"/hushwarden.svg", "image/svg+xml", "0"},
        {"/robots.TXT", "text/plain; charset=utf-8", "0"},
        {"/data.bin", "application/octet-stream", "0"},
        {"/manual/user_manual_en.html", "text/html; charset=utf-8", "0"},
    };
    // Nine files from dist and one manual page make ten, so an equal count shows that the admin
    // page is not listed.
    EXPECT_EQ(listed.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Stops the test on a missing path, because the map's index operator below would insert an
        // empty entry.
        ASSERT_TRUE(listed.count(c.path));
        EXPECT_EQ(listed[c.path].first, c.type);
        EXPECT_EQ(listed[c.path].second, c.immutable);
    }
    const std::string adminSize = std::to_string(readFile(ui() / "admin.html").size());
    EXPECT_NE(output("out").find("kAdminPageSize = " + adminSize + "u;"), std::string::npos);
}

TEST_F(UiFolder, RefusesBadInput) {
    // Exit code 2 goes with arguments that are malformed, 1 with well-formed ones that name
    // something unusable or already taken.
    const struct {
        const char* what;
        std::vector<std::string> extra;
        int exitCode;
    } cases[] = {
        {"unknown option", {"--zip", "x"}, 2},
        {"option without value", {"--file"}, 2},
        {"mount without '='", {"--file", "/x.html"}, 2},
        {"missing folder", {"--tree", "/docs=" + (dir_.path() / "nowhere").string()}, 1},
        {"path given twice", {"--file", "/index.html=" + (ui() / "admin.html").string()}, 1},
        {"missing file", {"--file", "/gone.html=" + (dir_.path() / "gone.html").string()}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> a = args("bad");
        // The fault follows a complete valid list, so it is the only thing wrong. Coming last is
        // also what leaves --file without a value.
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        const EmbedRun run = runEmbedder(a);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_FALSE(run.err.empty());
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
