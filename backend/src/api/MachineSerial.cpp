/*
 * Condenses the processor, board and network adapter readings into one hashed identifier. Each
 * reading is cleaned separately, then the three are joined and hashed, and the start of the digest
 * follows a fixed prefix. Equal readings give equal text, so changing the trimming, the fallbacks,
 * the separator or the order would give existing machines a new serial.
 */
#include "api/MachineSerial.h"

#include "Poco/DigestEngine.h"
#include "Poco/SHA2Engine.h"
#include "Poco/String.h"

namespace vantorell::hushwarden {

namespace {

constexpr const char* kSerialPrefix = "HUSH";
constexpr std::size_t kSerialDigits = 24;

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    // For "\tAB12 \n" first is 1 and last is 4, so 4 characters are kept.
    return text.substr(first, last - first + 1);
}

// Firmware vendors leave these in the serial field of boards they never numbered.
bool isPlaceholderSerial(const std::string& serial) {
    const std::string lower = Poco::toLower(serial);
    return lower.find("to be filled") != std::string::npos ||
           lower.find("default string") != std::string::npos;
}

std::string boardPart(const MachineInfo& readings) {
    const std::string serial = trimmed(readings.boardSerial);
    if (!serial.empty() && !isPlaceholderSerial(serial)) return serial;
    return trimmed(readings.boardName);
}

std::string macPart(const MachineInfo& readings) {
    for (const auto& text : readings.macAddresses) {
        const std::string mac = trimmed(text);
        if (mac.empty() || mac == "00:00:00:00:00:00" || Poco::toLower(mac) == "<unknown>") {
            continue;
        }
        return Poco::toUpper(mac);
    }
    return {};
}

}  // namespace

std::string machineSerial(const MachineInfo& readings) {
    const std::string cpu = trimmed(readings.cpuModel);
    const std::string board = boardPart(readings);
    const std::string mac = macPart(readings);
    if (cpu.empty() && board.empty() && mac.empty()) return {};

    Poco::SHA2Engine sha(Poco::SHA2Engine::SHA_256);
    // The bars keep the parts distinct: "AB" and "C" hash differently from "A" and "BC".
    sha.update(cpu + "|" + board + "|" + mac);
    const std::string hex = Poco::DigestEngine::digestToHex(sha.digest());
    // The digest prints as 64 digits, so 24 can always be taken.
    return kSerialPrefix + hex.substr(0, kSerialDigits);
}

std::string machineSerial() {
    return machineSerial(readMachineInfo());
}

}  // namespace vantorell::hushwarden
