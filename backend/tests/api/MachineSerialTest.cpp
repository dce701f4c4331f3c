// The machine serial's rules over injected hardware readings, and the reader on this machine.
#include "api/MachineSerial.h"

#include <gtest/gtest.h>

namespace vantorell::hushwarden {
namespace {

// Checks how raw hardware readings become a serial and what that serial looks like on a real
// machine. The first test passes hand-made readings to machineSerial and compares the result with
// fixed strings, so trimming, fallback and skipping rules are pinned exactly. The second reads the
// machine it runs on, whose values cannot be known here, and so checks only shape and
// repeatability.
TEST(MachineSerial, ChoosesAndCombinesTheReadings) {
    // Expected values: "HUSH" + the first 24 hex digits of `printf '%s' 'cpu|board|mac' |
    // sha256sum`, worked out outside this program.
    const struct {
        const char* name;
        // In order: CPU model, board serial, board name, list of MAC addresses.
        MachineInfo readings;
        const char* serial;
    } cases[] = {
        {"nothing readable", {}, ""},
        {"only blanks", {" \t", "\r\n", " ", {"  ", "00:00:00:00:00:00", "<Unknown>"}}, ""},
        {"all three, trimmed, MAC in upper case",
         {" Ryzen 7\n", "\tX570 AORUS ", "", {" 00:1a:2b:3c:4d:5e\r\n"}},
         "HUSH38df56a943fa2b80e6758a03"},
        {"cpu only", {"Intel(R) Xeon(R) CPU", "", "", {}}, "HUSH0a3d5a327417c501cf27650d"},
        {"board serial wins over its name",
         {"cpu", "SN123", "PRIME B450M", {}},
         "HUSH5ff4216d7bf975934af989c5"},
        {"placeholder serial, any case",
         {"", "To Be Filled By O.E.M.", " PRIME B450M", {}},
         "HUSHeb0f12b0111def1b0ebd23e6"},
        {"placeholder inside a longer serial",
         {"", "xx TO BE FILLED xx", "PRIME B450M", {}},
         "HUSHeb0f12b0111def1b0ebd23e6"},
        {"default string serial",
         {"", "Default String", "PRIME B450M", {}},
         "HUSHeb0f12b0111def1b0ebd23e6"},
        {"empty serial", {"", "  ", "PRIME B450M", {}}, "HUSHeb0f12b0111def1b0ebd23e6"},
        {"placeholder name is still used",
         {"cpu", "Default string", "default string board", {}},
         "HUSH961c45efbb6423eb9ffb54a9"},
        {"board only", {"", "BOARD-42", "", {}}, "HUSHe29f1e8272903dca9ed5c649"},
        {"first usable MAC",
         {"",
          "",
          "",
          {"", "00:00:00:00:00:00", "<UNKNOWN>", "aa:bb:cc:dd:ee:ff", "11:22:33:44:55:66"}},
         "HUSH41870cb7f03a3042e70d7195"},
    };
    // Four rows share the serial ending in 23e6: a placeholder or blank board serial must give the
    // same result as the trimmed board name alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(machineSerial(c.readings), c.serial);
    }
}

TEST(MachineSerial, ThisMachineHasAStableSerial) {
    const MachineInfo info = readMachineInfo();
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_FALSE(info.cpuModel.empty());  // every x86 /proc/cpuinfo has "model name"
#endif
    const std::string serial = machineSerial();
    // "HUSH" plus 24 hex digits makes 28. A machine without a single usable reading would give an
    // empty serial and fail here.
    EXPECT_EQ(serial.size(), 28u) << serial;
    EXPECT_EQ(serial.rfind("HUSH", 0), 0u);
    EXPECT_EQ(machineSerial(), serial);
}

}  // namespace
}  // namespace vantorell::hushwarden
