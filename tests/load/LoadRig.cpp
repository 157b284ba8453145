/*
 * Turns a module index into that module's serial number, address and session request, runs the
 * program in a session, and reads its output. The listing parser and the update-time reader both
 * work on the program's captured stdout text.
 */
#include "LoadRig.h"

#include "SessionProgram.h"

#include <cstdio>
#include <regex>
#include <sstream>

namespace qbtest::load {

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

uint32_t tcpSerial(int index) {
    return 0x5E170000u + static_cast<uint32_t>(index);
}

std::string tcpAddress(int index) {
    static const char* const kNetworks[] = {"192.0.2.", "198.51.100.", "203.0.113."};
    // .20 onwards on each network, 85 modules at most per network.
    return kNetworks[index % 3] + std::to_string(20 + index / 3);
}

qbsim::host::ModuleRequest tcpModule(int index, const std::string& extra) {
    return {qbsim::host::Kind::Tcp, "serial=" + hex8(tcpSerial(index)) + " model=14 ip=" +
                                        tcpAddress(index) + (extra.empty() ? "" : " " + extra)};
}

uint32_t usbSerial(int index) {
    return 0x5E171000u + static_cast<uint32_t>(index);
}

qbsim::host::ModuleRequest usbModule(int index, const std::string& extra) {
    return {qbsim::host::Kind::Usb,
            "serial=" + hex8(usbSerial(index)) + " model=14" + (extra.empty() ? "" : " " + extra)};
}

ProgramResult runTool(const qbsim::host::Session& session, const std::vector<std::string>& args,
                      std::chrono::seconds timeout) {
    std::vector<std::string> argv = args;
    // The program path goes in front as argv[0]; the caller's args are copied, not changed.
    argv.insert(argv.begin(), ToolPath());
    ProgramOptions options;
    options.timeout = timeout;
    return RunInSession(session, argv, options);
}

std::map<std::string, std::vector<std::string>> listedDevices(const std::string& out) {
    // A row is indented four spaces and holds an eight-digit uppercase hex serial, then two
    // spaces. An unmatched optional bracket group pushes an empty string.
    static const std::regex row(R"(^    ([0-9A-F]{8})  .*?(?:\[([0-9.]+)\])?$)");
    std::map<std::string, std::vector<std::string>> listed;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_match(line, match, row)) {
            listed[match[1]].push_back(match[2]);
        }
    }
    return listed;
}

double updateSeconds(const std::string& out) {
    static const std::regex line(R"(Update time: ([0-9]+\.[0-9]{4}) sec)");
    std::smatch match;
    // Only a value with exactly four decimals matches; otherwise -1.
    return std::regex_search(out, match, line) ? std::stod(match[1]) : -1;
}

} // namespace qbtest::load
