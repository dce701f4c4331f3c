// What the machine says about its hardware: the facts the service's machine serial is made of.
//
// Each reading is taken afresh on every call, straight from the operating system; a reading
// that cannot be had is left empty (a missing file, no permission, no such table), so the call
// itself never fails. The texts are passed on as the system gives them, untrimmed: choosing and
// combining them is the caller's business (api/MachineSerial.h).
//
// Free function without shared state; any thread except an audio thread (file and registry
// reads).
#pragma once

#include <string>
#include <vector>

namespace vantorell::hushwarden {

struct MachineInfo {
    std::string cpuModel;     // the first processor's model name
    std::string boardSerial;  // the mainboard's serial number
    std::string boardName;    // the mainboard's product name
    // The MAC address texts ("aa:bb:cc:dd:ee:ff" or however the system writes them) of the
    // physical network adapters, in the system's enumeration order. Loopback and virtual
    // adapters (bridges, tunnels, container pairs) are left out.
    std::vector<std::string> macAddresses;
};

// Linux: /proc/cpuinfo, /sys/class/dmi/id (board_serial is readable by root only) and
// /sys/class/net, adapters in interface-index order. Windows: the processor's registry entry,
// the firmware's SMBIOS baseboard record and the adapters list of the IP helper.
MachineInfo readMachineInfo();

}  // namespace vantorell::hushwarden
