#include "platform/MachineInfo.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

namespace vantorell::hushwarden {

namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs or procfs file without its line end; empty when unreadable.
std::string readFirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    return line;
}

// The value of the first "model name" line of /proc/cpuinfo ("model name\t: Intel(R) ...").
std::string cpuModelName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        return line.substr(colon + 1);
    }
    return {};
}

// Physical adapters only: an interface with a "device" link sits on a bus; bridges, tunnels,
// veth pairs and the loopback have none and are listed under /sys/devices/virtual/net.
std::vector<std::string> physicalMacs() {
    std::vector<std::pair<long, std::string>> found;  // (ifindex, MAC text)
    std::error_code ec;
    for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        const std::string name = dir.filename().string();
        std::error_code probe;
        if (name == "lo" || !fs::exists(dir / "device", probe) ||
            fs::exists(fs::path("/sys/devices/virtual/net") / name, probe)) {
            continue;
        }
        long index = 0;
        std::istringstream(readFirstLine(dir / "ifindex")) >> index;
        found.emplace_back(index, readFirstLine(dir / "address"));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> macs;
    macs.reserve(found.size());
    for (auto& entry : found) macs.push_back(std::move(entry.second));
    return macs;
}

}  // namespace

MachineInfo readMachineInfo() {
    MachineInfo info;
    info.cpuModel = cpuModelName();
    info.boardSerial = readFirstLine("/sys/class/dmi/id/board_serial");
    info.boardName = readFirstLine("/sys/class/dmi/id/board_name");
    info.macAddresses = physicalMacs();
    return info;
}

}  // namespace vantorell::hushwarden
