#include "unix_discovery.h"

#include "aDebugging.h"
#include "qbusb_driver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ifaddrs.h>
#include <libusb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Most characters read from a serial-number string.
constexpr int sSERIAL_TEXT_MAX = 32;
// A module's serial-number string: exactly this many hexadecimal digits.
constexpr size_t sSERIAL_DIGITS = 8;

// The serial number a serial-number string spells: exactly 8 hexadecimal
// digits (either case). False for anything else, so that a string of 8
// other characters is not read as some number.
bool sParseSerial(const char* text, uint32_t* serial) {
    if (std::strlen(text) != sSERIAL_DIGITS) {
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < sSERIAL_DIGITS; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else {
            return false;
        }
        value = value << 4 | digit;
    }
    *serial = value;
    return true;
}

// Hands one spec to the callback; false when the callback wants no more.
bool sReport(aDiscoveryModuleFoundProc callback, void* reference, const linkSpec& spec,
             uint32_t* count) {
    bool taken = false;
    const bool more = callback(&spec, &taken, reference);
    if (taken) {
        ++*count;
    }
    return more;
}

void sClose(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// One module network enumeration at a time in a network namespace. The
// modules answer every request to port 9889, and of several sockets bound
// there with address reuse the kernel hands each unicast reply to one only:
// two programs searching at the same moment would take each other's
// replies, and each would miss modules. The lock is an abstract local
// socket's name (abstract names belong to the network namespace, as the
// port does); it goes with the process however that ends. Waits at most
// sDISCOVERY_LOCK_WAIT_MS, then searches anyway. -1 when it is not held.
constexpr int sDISCOVERY_LOCK_WAIT_MS = 60000;
constexpr int sDISCOVERY_LOCK_PAUSE_MS = 10;

int sLockDiscovery() {
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    static const char kName[] = "quorbital-module-discovery-9889";
    std::memcpy(name.sun_path + 1, kName, sizeof kName - 1);
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
    for (int waited = 0;; waited += sDISCOVERY_LOCK_PAUSE_MS) {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        if (bind(fd, reinterpret_cast<const sockaddr*>(&name), length) == 0) {
            return fd;
        }
        const int error = errno;
        close(fd);
        if (error != EADDRINUSE || waited >= sDISCOVERY_LOCK_WAIT_MS) {
            aQuorbitalDebug(aQB_DEBUG_DISCOVERY, "discovery: searching without the lock: %s\n",
                            strerror(error));
            return -1;
        }
        usleep(sDISCOVERY_LOCK_PAUSE_MS * 1000);
    }
}

// The socket the modules' replies come to: any address, port 9889, address
// reuse on, 2 s receive time-out. -1 when it cannot be made.
int sReplySocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    timeval timeout{};
    timeout.tv_sec = aDISCOVERY_MODULE_TIMEOUT_MS / 1000;
    timeout.tv_usec = (aDISCOVERY_MODULE_TIMEOUT_MS % 1000) * 1000;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(aDISCOVERY_MODULE_REPLY_PORT);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        aQuorbitalDebug(aQB_DEBUG_DISCOVERY, "discovery: no reply socket on port %u: %s\n",
                        aDISCOVERY_MODULE_REPLY_PORT, strerror(errno));
        sClose(fd);
    }
    return fd;
}

// Sends one discovery request out of the interface with `address` (network
// byte order), or out of the default interface when `address` is null.
bool sSendRequest(const in_addr* address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        return false;
    }
    const int on = 1;
    bool sent = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    if (sent && address != nullptr) {
        sent = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, address, sizeof *address) == 0;
    }
    if (sent) {
        uint8_t request[aDISCOVERY_MODULE_DATAGRAM] = {1};
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_addr.s_addr = htonl(aDISCOVERY_MODULE_GROUP);
        group.sin_port = htons(aDISCOVERY_MODULE_PORT);
        sent = sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&group),
                      sizeof group) == static_cast<ssize_t>(sizeof request);
    }
    char text[INET_ADDRSTRLEN] = "default";
    if (address != nullptr) {
        inet_ntop(AF_INET, address, text, sizeof text);
    }
    aQuorbitalDebug(aQB_DEBUG_DISCOVERY, "discovery: request on %s %s\n", text,
                    sent ? "sent" : "failed");
    sClose(fd);
    return sent;
}

// One request per IPv4 interface address other than loopback and 0.0.0.0;
// one on the default interface when the list cannot be read. Returns how
// many went out.
unsigned sSendRequests() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return sSendRequest(nullptr) ? 1 : 0;
    }
    unsigned sent = 0;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (address.s_addr == htonl(INADDR_LOOPBACK) || address.s_addr == htonl(INADDR_ANY)) {
            continue;
        }
        if (sSendRequest(&address)) {
            ++sent;
        }
    }
    freeifaddrs(interfaces);
    return sent;
}

} // namespace

bool aDiscovery_SpecFromReply(const uint8_t* reply, size_t length, uint32_t sourceAddress,
                              linkSpec* spec) {
    if (reply == nullptr || spec == nullptr || length != aDISCOVERY_MODULE_DATAGRAM) {
        return false;
    }
    const uint32_t serial = static_cast<uint32_t>(reply[4]) | static_cast<uint32_t>(reply[5]) << 8 |
                            static_cast<uint32_t>(reply[6]) << 16 |
                            static_cast<uint32_t>(reply[7]) << 24;
    const uint32_t port = static_cast<uint32_t>(reply[2]) | static_cast<uint32_t>(reply[3]) << 8;
    std::memset(spec, 0, sizeof *spec);
    spec->type = TCPIP;
    spec->serialNumber = serial;
    spec->moduleAddress = reply[1];
    spec->routerAddress = reply[1];
    spec->routerSerialNumber = serial;
    spec->model = reply[12];
    spec->ipAddress = sourceAddress;
    spec->ipPort = port;
    return true;
}

uint32_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* reference) {
    if (callback == nullptr) {
        return 0;
    }
    if (Quorbital_libusb_context() == nullptr && Quorbital_libusb_init() != aErrNone) {
        return 0;
    }
    libusb_device** list = nullptr;
    const ssize_t devices = libusb_get_device_list(Quorbital_libusb_context(), &list);
    if (devices < 0) {
        return 0;
    }
    uint32_t count = 0;
    for (ssize_t i = 0; i < devices; ++i) {
        libusb_device* device = list[i];
        if (!is_quorbital_device(device)) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) != 0) {
            continue;
        }
        libusb_device_descriptor descriptor{};
        unsigned char text[sSERIAL_TEXT_MAX + 1] = {};
        const bool read = libusb_get_device_descriptor(device, &descriptor) == 0 &&
                          descriptor.iSerialNumber != 0 &&
                          libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                                             sizeof text) > 0;
        libusb_close(handle);
        uint32_t serial = 0;
        if (!read || !sParseSerial(reinterpret_cast<const char*>(text), &serial)) {
            aQuorbitalDebug(aQB_DEBUG_DISCOVERY, "discovery: USB device %04X:%04X skipped\n",
                            read ? descriptor.idVendor : 0, read ? descriptor.idProduct : 0);
            continue;
        }
        linkSpec spec;
        std::memset(&spec, 0, sizeof spec);
        spec.type = USB;
        spec.serialNumber = serial;
        spec.model = descriptor.idProduct & 0xFF;
        spec.usbId = serial;
        aQuorbitalDebug(aQB_DEBUG_DISCOVERY, "discovery: USB module %08X model %u\n", serial,
                        static_cast<unsigned>(spec.model));
        if (!sReport(callback, reference, spec, &count)) {
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return count;
}

uint32_t aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* reference) {
    if (callback == nullptr) {
        return 0;
    }
    int lock = sLockDiscovery();
    int replies = sReplySocket();
    const unsigned requests = sSendRequests();
    uint32_t count = 0;
    if (requests > 0 && replies >= 0) {
        for (;;) {
            uint8_t reply[64];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = recvfrom(replies, reply, sizeof reply, MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break; // 2 s without a reply, or a failure
            }
            linkSpec spec;
            if (!aDiscovery_SpecFromReply(reply, static_cast<size_t>(got), from.sin_addr.s_addr,
                                          &spec)) {
                continue;
            }
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            aQuorbitalDebug(aQB_DEBUG_DISCOVERY, "discovery: TCPIP module %08X at %s:%u\n",
                            static_cast<uint32_t>(spec.serialNumber), text,
                            static_cast<uint32_t>(spec.ipPort));
            if (!sReport(callback, reference, spec, &count)) {
                break;
            }
        }
    }
    sClose(replies);
    sClose(lock);
    return count;
}
