// Process entry of vantorell-hushwarden-svc.

#include <iostream>

#include "Poco/Exception.h"
#include "host/ServiceApp.h"
#include "platform/Signals.h"

namespace {

// One body serves both entry points, with Char as wchar_t under Windows and char elsewhere.
template <typename Char>
int runService(int argc, Char** argv) {
    vantorell::hushwarden::prepareProcessSignals();
    try {
        vantorell::hushwarden::ServiceApp app;
        return app.run(argc, argv);
    } catch (const Poco::Exception& e) {
        // Poco::Exception derives from std::exception, so its handler has to stand first;
        // displayText() adds the message text that what() leaves out.
        std::cerr << e.displayText() << std::endl;
        return 70;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 70;
    }
}

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
    return runService(argc, argv);
}
#else
int main(int argc, char** argv) {
    return runService(argc, argv);
}
#endif
