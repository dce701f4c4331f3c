// hushwarden-soak: the service under load for a given time on a private JACK dummy server; see
// --help.
//
// Exit codes: 0 passed; 1 failed (the report says why); 2 bad arguments or a run that could not
// be set up.

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Poco/Exception.h"
#include "hushwarden-soak/SoakOptions.h"
#include "hushwarden-soak/SoakRun.h"

int main(int argc, char** argv) {
    using namespace vantorell::hushwarden;
    // A client connection the service closes must end in an error, not in SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::error_code ignored;
    const std::string ownFolder =
        std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path().string();
    try {
        const SoakOptions options = parseSoakOptions(args, ownFolder);
        if (options.help) {
            std::cout << soakUsage();
            return 0;
        }
        SoakRun run(options);
        return run.run(std::cout);
    } catch (const SoakUsageError& e) {
        std::cerr << "hushwarden-soak: " << e.what() << "\n";
        return 2;
    } catch (const Poco::Exception& e) {
        std::cerr << "hushwarden-soak: " << e.displayText() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "hushwarden-soak: " << e.what() << "\n";
        return 2;
    }
}
