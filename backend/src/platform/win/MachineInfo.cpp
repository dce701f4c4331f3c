#include "platform/MachineInfo.h"

// winsock2.h before windows.h, and both before the IP helper headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "Poco/UnicodeConverter.h"

namespace vantorell::hushwarden {

namespace {

// HKLM\HARDWARE\DESCRIPTION\System\CentralProcessor\0, value ProcessorNameString.
std::string cpuModelName() {
    const wchar_t* key = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
    const wchar_t* value = L"ProcessorNameString";
    DWORD bytes = 0;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        bytes == 0) {
        return {};
    }
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, text.data(),
                       &bytes) != ERROR_SUCCESS) {
        return {};
    }
    text.resize(std::wcslen(text.c_str()));
    std::string utf8;
    Poco::UnicodeConverter::toUTF8(text, utf8);
    return utf8;
}

// The raw SMBIOS table as GetSystemFirmwareTable('RSMB') returns it: a small header
// (RawSMBIOSData in the Windows documentation) followed by the structures.
struct RawSmbiosHeader {
    std::uint8_t used20CallingMethod;
    std::uint8_t majorVersion;
    std::uint8_t minorVersion;
    std::uint8_t dmiRevision;
    std::uint32_t length;  // bytes of structure data after this header
};

// String number `index` (1-based; 0 means none) of the string set that starts at `strings` and
// ends before `end`. Empty when the set has fewer strings.
std::string smbiosString(const std::uint8_t* strings, const std::uint8_t* end, unsigned index) {
    if (index == 0) return {};
    const std::uint8_t* p = strings;
    for (unsigned i = 1; p < end && *p != 0; ++i) {
        const std::uint8_t* start = p;
        while (p < end && *p != 0) ++p;
        if (i == index) {
            return std::string(reinterpret_cast<const char*>(start),
                               static_cast<std::size_t>(p - start));
        }
        ++p;  // past the string's NUL
    }
    return {};
}

// Serial number and product name of the first baseboard record (SMBIOS type 2: byte 5 names
// the product string, byte 7 the serial number string).
void readBaseboard(MachineInfo& info) {
    const DWORD signature = 0x52534D42;  // 'RSMB', the raw SMBIOS table provider
    const UINT size = ::GetSystemFirmwareTable(signature, 0, nullptr, 0);
    if (size < sizeof(RawSmbiosHeader)) return;
    std::vector<std::uint8_t> buffer(size);
    if (::GetSystemFirmwareTable(signature, 0, buffer.data(), size) != size) return;
    RawSmbiosHeader header;
    std::memcpy(&header, buffer.data(), sizeof header);
    const std::uint8_t* p = buffer.data() + sizeof header;
    const std::uint8_t* end = buffer.data() + buffer.size();
    if (header.length < static_cast<std::size_t>(end - p)) end = p + header.length;

    while (p + 4 <= end) {
        const std::uint8_t type = p[0];
        const std::uint8_t length = p[1];  // formatted part only, header included
        if (length < 4 || p + length > end) return;
        const std::uint8_t* strings = p + length;
        // The string set ends with two NUL bytes (a set without strings is just those two).
        const std::uint8_t* next = strings;
        while (next + 1 < end && !(next[0] == 0 && next[1] == 0)) ++next;
        const std::uint8_t* setEnd = next;
        next += 2;
        if (type == 2 && length >= 8) {
            info.boardName = smbiosString(strings, setEnd, p[5]);
            info.boardSerial = smbiosString(strings, setEnd, p[7]);
            return;
        }
        if (type == 127) return;  // end-of-table record
        p = next;
    }
}

std::vector<std::string> physicalMacs() {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                        GAA_FLAG_SKIP_UNICAST;
    ULONG bytes = 16 * 1024;
    std::vector<std::uint8_t> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(bytes);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &bytes);
    }
    std::vector<std::string> macs;
    if (rc != NO_ERROR) return macs;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
         a = a->Next) {
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->IfType == IF_TYPE_TUNNEL) continue;
        if (a->PhysicalAddressLength == 0) continue;
        std::string text;
        for (ULONG i = 0; i < a->PhysicalAddressLength; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : ":%02X", a->PhysicalAddress[i]);
            text += byte;
        }
        macs.push_back(std::move(text));
    }
    return macs;
}

}  // namespace

MachineInfo readMachineInfo() {
    MachineInfo info;
    info.cpuModel = cpuModelName();
    readBaseboard(info);
    info.macAddresses = physicalMacs();
    return info;
}

}  // namespace vantorell::hushwarden
