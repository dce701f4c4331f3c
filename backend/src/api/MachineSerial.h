// The machine serial the manifest reports: a short, stable name for this computer derived from
// its processor, mainboard and first physical network adapter, without revealing any of them.
//
// "HUSH" followed by the first 24 lower-case hexadecimal digits of SHA-256 over
// cpu + "|" + board + "|" + mac, where
//   cpu   = the processor's model name, trimmed;
//   board = the mainboard's serial number, trimmed, or its name when the serial is empty or a
//           vendor placeholder ("to be filled ...", "default string", any case);
//   mac   = the first adapter's MAC text, trimmed, in upper case, skipping empty texts,
//           "00:00:00:00:00:00" and "<unknown>".
// Trimming removes blanks, tabs, carriage returns and line feeds at both ends. When all three
// parts are empty the serial is empty.
//
// Pure functions apart from machineSerial(), which reads the hardware afresh on every call;
// any thread except an audio thread.
#pragma once

#include <string>

#include "platform/MachineInfo.h"

namespace vantorell::hushwarden {

// The serial for the given readings; 28 characters, or empty.
std::string machineSerial(const MachineInfo& readings);

// The serial of this machine (readMachineInfo()).
std::string machineSerial();

}  // namespace vantorell::hushwarden
