// What discovery takes from the network: a module's 16-byte reply to the
// multicast request (with the address it came from), or a local link
// server's 128-byte linkSpec. The first input byte chooses which. A spec
// made from either goes through the tool's discovery callback into the
// listing of -D, as the tool shows it for each transport.
#include "FuzzSupport.h"
#include "Updater.h"
#include "discover.h"
#include "unix_discovery.h"

#include <cstring>
#include <string>

namespace {

uint32_t sLE32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void sList(const linkSpec& spec) {
    DeviceList devices;
    bool taken = false;
    qbfuzz::check(_discovered_device(&spec, &taken, &devices) && taken && devices.size() == 1);
    qbfuzz::check(memcmp(&devices[0].spec, &spec, sizeof spec) == 0);
    for (uint32_t type : {USB, TCPIP}) {
        qbfuzz::Display display;
        _display_device_list(display, devices, type);
        // The heading, the column titles and one row.
        qbfuzz::check(display.lines.size() == 3);
        for (const std::string& line : display.lines) {
            qbfuzz::check(line.find('\0') == std::string::npos);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qbfuzz::quietLogging(DEBUG_Updater);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qbfuzz::Input input(data, size);
    const bool server = input.choose(2) == 1;
    linkSpec spec;
    memset(&spec, 0xEE, sizeof spec);
    linkSpec untouched = spec;
    if (!server) {
        const uint32_t source = input.word();
        const std::vector<uint8_t> reply = input.rest();
        const bool made = aDiscovery_SpecFromReply(reply.data(), reply.size(), source, &spec);
        qbfuzz::check(made == (reply.size() == aDISCOVERY_MODULE_DATAGRAM));
        if (!made) {
            qbfuzz::check(memcmp(&spec, &untouched, sizeof spec) == 0);
            return 0;
        }
        qbfuzz::check(spec.type == TCPIP && spec.serialNumber == sLE32(&reply[4]) &&
                      spec.moduleAddress == reply[1] && spec.routerAddress == reply[1] &&
                      spec.routerSerialNumber == spec.serialNumber && spec.model == reply[12] &&
                      spec.ipAddress == source &&
                      spec.ipPort == (static_cast<uint32_t>(reply[2]) | reply[3] << 8));
        // Nothing else of the record is set.
        for (size_t i = 8; i < aLINKSPEC_TRANSPORT_SIZE; ++i) {
            qbfuzz::check(spec.transport[i] == 0);
        }
    } else {
        const std::vector<uint8_t> answer = input.rest();
        const bool made = aDiscovery_SpecFromServerAnswer(answer.data(), answer.size(), &spec);
        qbfuzz::check(made == (answer.size() == aLINKSPEC_SIZE && sLE32(answer.data()) == TETHRA));
        if (!made) {
            qbfuzz::check(memcmp(&spec, &untouched, sizeof spec) == 0);
            return 0;
        }
        qbfuzz::check(memcmp(&spec, answer.data(), sizeof spec) == 0);
    }
    sList(spec);
    return 0;
}
