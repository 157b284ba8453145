// A second process that wants a module another process may already share
// through a local link server:
//
//   linkserver_test_client SERIAL COUNT TAG GOFILE [INTERFACE]
//
// Without INTERFACE it first tries to open the module directly ("direct:
// refused" or "direct: opened"), then connects a Module with the library's
// defaults, which makes a server or joins the one there is. With INTERFACE
// (a dotted IPv4 address of this host) it looks for the module's server by
// the beacon on that interface and joins it. Either way it prints "connect:
// <error name>" and "joined: USB|TETHRA port N". It then creates
// GOFILE.ready and waits for GOFILE ("-": no waiting), sends COUNT echo
// requests [23, TAG, n] and checks that each reply is its own ("replies: R
// of COUNT"), and that no other packet came ("foreign: F"). Exit status 0
// when everything was as it should be for a client; the output says what
// happened. The process that hosts the emulated bus gives it the bus's
// environment.
#include "Link.h"
#include "Module.h"
#include "aLink.h"
#include "qbusb_driver.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

using Kestrane::Quorbital::Link;
using Kestrane::Quorbital::Module;

namespace {

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

bool waitForFile(const std::string& path) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int run(uint32_t serial, int count, uint8_t tag, const std::string& go, const char* interface) {
    Module module(2, 0); // the library's defaults: through a local link server
    aErr connected;
    if (interface == nullptr) {
        int32_t direct = aLink_CreateUSB(serial);
        printf("direct: %s\n", direct != 0 ? "opened" : "refused");
        if (direct != 0) {
            aLink_Destroy(&direct);
        }
        connected = module.connect(USB, serial);
    } else {
        Kestrane::Quorbital::aTethraConfig config;
        in_addr address{};
        inet_pton(AF_INET, interface, &address);
        config.networkInterface = address.s_addr;
        config.localOnly = false;
        module.setConfig(config);
        connected = module.discoverAndConnect(TETHRA, serial);
    }
    printf("connect: %s\n", aError_GetErrorText(connected));
    if (connected != aErrNone) {
        return 1;
    }
    linkSpec spec;
    module.getLinkSpecifier(&spec);
    printf("joined: %s port %u\n", spec.type.get() == TETHRA ? "TETHRA" : "USB",
           spec.type.get() == TETHRA ? static_cast<unsigned>(spec.ipPort.get()) : 0u);
    fflush(stdout);

    if (go != "-") {
        FILE* ready = fopen((go + ".ready").c_str(), "w");
        if (ready != nullptr) {
            fclose(ready);
        }
        if (!waitForFile(go)) {
            printf("no go\n");
            return 1;
        }
    }

    Link* link = module.getLink();
    const uint8_t address = module.getModuleAddress();
    int replies = 0;
    for (int i = 0; i < count; i++) {
        const uint8_t data[3] = {tag, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        const uint8_t pattern[4] = {23, data[0], data[1], data[2]};
        uint8_t length = sizeof pattern;
        uint8_t buffer[28] = {};
        if (link->sendPacket(address, 23, sizeof data, data) == aErrNone &&
            link->receivePacket(address, pattern, &length, buffer) == aErrNone &&
            length == sizeof pattern) {
            replies++;
        }
    }
    // Anything else that came would have been another client's.
    int foreign = 0;
    uint8_t length = 0;
    uint8_t buffer[28];
    while (link->receivePacket(address, nullptr, &length, buffer) == aErrNone) {
        foreign++;
        length = 0;
    }
    printf("replies: %d of %d\nforeign: %d\n", replies, count, foreign);
    module.disconnect();
    return replies == count && foreign == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: %s SERIAL COUNT TAG GOFILE [INTERFACE]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int status =
        run(static_cast<uint32_t>(strtoul(argv[1], nullptr, 16)), atoi(argv[2]),
            static_cast<uint8_t>(atoi(argv[3])), argv[4], argc == 6 ? argv[5] : nullptr);
    Quorbital_libusb_exit();
    return status;
}
