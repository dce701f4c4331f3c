#include "platform/Signals.h"

namespace vantorell::hushwarden {

void prepareProcessSignals() noexcept {
    // Console control events and service controls arrive through handlers the application
    // frame installs; there are no signals to route.
}

}  // namespace vantorell::hushwarden
