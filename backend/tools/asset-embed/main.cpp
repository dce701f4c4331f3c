// hushwarden-asset-embed: writes the source file that embeds the browser UI in the service.
//
//   hushwarden-asset-embed --output <file.cpp> [--manifest <file.txt>] [--admin <admin.html>]
//                          [--tree <prefix>=<folder>]... [--file <path>=<file>]...
//
// --tree mounts every file below a folder at prefix + "/" + its relative path ("" or "/" for
// the root); --file mounts one file at a request path. Exit code 0 on success, 2 on bad
// arguments, 1 when an input cannot be read or the output cannot be written.
#include <iostream>
#include <stdexcept>
#include <string>

#include "asset-embed/AssetEmbedder.h"

namespace {

void splitMount(const std::string& value, std::string& left, std::string& right) {
    const auto eq = value.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("expected <path>=<file>: " + value);
    left = value.substr(0, eq);
    right = value.substr(eq + 1);
}

}  // namespace

int main(int argc, char** argv) {
    using vantorell::hushwarden::AssetEmbedder;
    AssetEmbedder embedder;
    std::string output;
    std::string manifest;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (i + 1 >= argc) throw std::invalid_argument("missing value after " + arg);
            const std::string value = argv[++i];
            std::string left;
            std::string right;
            if (arg == "--output") {
                output = value;
            } else if (arg == "--manifest") {
                manifest = value;
            } else if (arg == "--admin") {
                embedder.setAdminPage(value);
            } else if (arg == "--tree") {
                splitMount(value, left, right);
                if (left == "/") left.clear();
                embedder.addTree(left, right);
            } else if (arg == "--file") {
                splitMount(value, left, right);
                embedder.addFile(left, right);
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
        if (output.empty()) throw std::invalid_argument("--output is required");
    } catch (const std::invalid_argument& e) {
        std::cerr << "hushwarden-asset-embed: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "hushwarden-asset-embed: " << e.what() << '\n';
        return 1;
    }
    try {
        embedder.write(output, manifest);
    } catch (const std::exception& e) {
        std::cerr << "hushwarden-asset-embed: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
