// What the load tests and the load benchmark share: many simulated modules
// in one kestrane-sim session held in-process, the real program run on the
// session's host side (several at once, each from a thread of its own), and
// the rows of a device listing.
//
// Serial numbers of this area begin with 5E17, which no other test uses.
#ifndef QB_TEST_LOAD_RIG_H
#define QB_TEST_LOAD_RIG_H

#include "RunProgram.h"
#include "SimHost.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qbtest::load {

// "%08X"
std::string hex8(uint32_t value);

// TCP/IP module `index` of a load test: serial number 5E170000 + index, on
// the three networks of the host side by turns (192.0.2.x, 198.51.100.x,
// 203.0.113.x), so that discovery goes out on three interfaces.
uint32_t tcpSerial(int index);
std::string tcpAddress(int index);
qbsim::host::ModuleRequest tcpModule(int index, const std::string& extra = "");

// USB module `index`: serial number 5E171000 + index.
uint32_t usbSerial(int index);
qbsim::host::ModuleRequest usbModule(int index, const std::string& extra = "");

// The program with `args` on the host side of the session, with the
// session's environment (its USB bus). Safe to call from several threads at
// once; each run is a process of its own.
ProgramResult runTool(const qbsim::host::Session& session, const std::vector<std::string>& args,
                      std::chrono::seconds timeout = std::chrono::seconds(300));

// The rows of a device listing: for each serial number, one entry per row
// that names it, the row's IP text ("192.0.2.20") or empty for a row
// without one.
std::map<std::string, std::vector<std::string>> listedDevices(const std::string& out);

// Seconds the program's "Update time: %.4f sec" line gives; -1 without one.
double updateSeconds(const std::string& out);

} // namespace qbtest::load

#endif
