#include "common/ErrorText.h"

#include "Poco/Exception.h"

namespace vantorell::hushwarden {

std::string exceptionText(const std::exception& e) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}

std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return exceptionText(e);
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace vantorell::hushwarden
