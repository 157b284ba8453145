/*
 * Finds modules and local link servers and hands each linkSpec found to a caller's callback, which
 * can stop the search by returning false. aDiscovery_EnumerateModules dispatches by link type; for
 * TETHRA, aDiscovery_Enumerate_aTethraModules uses the loopback multicast probe when the interface
 * is local or the host has no IPv4 interface, and otherwise runs the CZMQ beacon search with the
 * beacon interface set and locked. Both searches accept answers only through
 * aDiscovery_SpecFromServerAnswer and report each serial number once. The find functions wrap
 * enumeration with an sFind test and return a copy of the first spec that test accepts.
 */
#include "discover.h"

#include "aDebugging.h"
#include "aMulticast.h"
#include "unix_discovery.h"
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <cstring>
#include <czmq.h>
#include <mutex>
#include <netinet/in.h>
#include <set>

namespace {

// Hands one spec to the callback; false when the callback wants no more.
bool sReport(aDiscoveryModuleFoundProc callback, void* reference, const linkSpec& spec,
             uint32_t* count) {
    // The count grows only when the callback marks the spec as taken, so a spec it looks at and
    // refuses is not counted, even though the search goes on.
    bool taken = false;
    const bool more = callback(&spec, &taken, reference);
    if (taken) {
        ++*count;
    }
    return more;
}

uint32_t sLoopback() {
    // INADDR_LOOPBACK is in host order; htonl gives the network byte order in which spec addresses
    // and interfaces are compared here.
    return htonl(INADDR_LOOPBACK);
}

// Local link servers on the loopback interface. A server holds the port of
// its offset for requests (9850 + i) and answers to 9950 + i: where a
// receiver cannot be made on 9850 + i, a server (or something else) holds
// it, and it is asked. Only servers at 127.0.0.1 are taken, each once.
uint32_t _findLinkSpecs_multicast(aDiscoveryModuleFoundProc callback, void* reference) {
    const uint32_t group = htonl(aDISCOVERY_SERVER_GROUP);
    std::set<uint32_t> seen;
    uint32_t count = 0;
    bool more = true;
    for (uint32_t i = 0; i < aDISCOVERY_SERVER_OFFSETS && more; ++i) {
        const auto requestPort = static_cast<uint16_t>(aDISCOVERY_SERVER_REQUEST_PORT + i);
        const auto answerPort = static_cast<uint16_t>(aDISCOVERY_SERVER_ANSWER_PORT + i);
        // If this receiver can be made, the request port of offset i is free, so no server holds
        // it and the offset is skipped without sending anything.
        aMulticastSocket* probe = aMulticast_Create(sLoopback(), group, requestPort, false);
        if (probe != nullptr) {
            aMulticast_Destroy(&probe); // nobody serves this offset
            continue;
        }
        // The answer socket is opened before the request is sent, so an answer that comes at once
        // is not lost.
        aMulticastSocket* answers = aMulticast_Create(sLoopback(), group, answerPort, false);
        aMulticastSocket* requests = aMulticast_Create(sLoopback(), group, requestPort, true);
        if (answers != nullptr && requests != nullptr) {
            const uint32_t magic = aDISCOVERY_SERVER_MAGIC; // host byte order on the wire
            if (aMulticast_Send(requests, &magic, sizeof magic) == static_cast<int>(sizeof magic)) {
                // One byte more than a spec, so an answer that is too long arrives with a length
                // of sizeof(linkSpec) + 1 and is refused instead of being cut to the accepted
                // size.
                uint8_t answer[sizeof(linkSpec) + 1];
                linkSpec spec;
                // Only one receive is made per offset; a negative result passes silently, and only
                // a non-negative answer that cannot be parsed is logged.
                const int got = aMulticast_Receive(answers, answer, sizeof answer);
                if (got >= 0 &&
                    aDiscovery_SpecFromServerAnswer(answer, static_cast<size_t>(got), &spec)) {
                    const uint32_t serial = spec.serialNumber;
                    const bool local = spec.ipAddress == sLoopback();
                    aQuorbitalDebug(aQB_DEBUG_DISCOVERY,
                                    "discovery: server %08X answered on offset %u%s\n", serial, i,
                                    local ? "" : " (not local, dropped)");
                    // Non-local answers never reach the set; a server that answers on two offsets
                    // is reported only for the first.
                    if (local && seen.insert(serial).second) {
                        more = sReport(callback, reference, spec, &count);
                    }
                } else if (got >= 0) {
                    aQuorbitalDebug(aQB_DEBUG_DISCOVERY,
                                    "discovery: answer of %d bytes on offset %u dropped\n", got, i);
                }
            }
        }
        if (answers != nullptr) {
            aMulticast_Destroy(&answers);
        }
        if (requests != nullptr) {
            aMulticast_Destroy(&requests);
        }
    }
    return count;
}

// Local link servers on the network of the beacon interface already set:
// publishes the search beacon, listens 22 times 100 ms and takes every
// server once.
uint32_t _findLinkSpecs_beacon(aDiscoveryModuleFoundProc callback, void* reference) {
    aDiscovery_PrepareCZMQ();
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) {
        return 0;
    }
    // CONFIGURE answers with a host string; an empty string means the beacon cannot work, and the
    // search then ends with nothing found.
    zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(aDISCOVERY_BEACON_PORT));
    char* host = zstr_recv(beacon);
    const bool configured = host != nullptr && host[0] != '\0';
    aQuorbitalDebug(aQB_DEBUG_DISCOVERY, "discovery: beacon on \"%s\"\n",
                    host != nullptr ? host : "");
    zstr_free(&host);
    uint32_t count = 0;
    if (configured) {
        zsock_send(beacon, "sbi", "PUBLISH", aDISCOVERY_BEACON_SEARCH,
                   aDISCOVERY_BEACON_SEARCH_SIZE, aDISCOVERY_BEACON_INTERVAL_MS);
        // An empty filter subscribes to every beacon on the port; content that is not a valid
        // server answer is dropped below.
        zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
        zsock_set_rcvtimeo(beacon, aDISCOVERY_BEACON_RECEIVE_MS);
        std::set<uint32_t> seen;
        bool more = true;
        // A receive that times out still uses one of the turns, so the search is bounded by the
        // number of receives times the receive timeout.
        for (int i = 0; i < aDISCOVERY_BEACON_RECEIVES && more; ++i) {
            zmsg_t* message = zmsg_recv(beacon);
            if (message == nullptr) {
                continue;
            }
            // Each beacon message carries the sender's address first and then the content frame.
            char* sender = zmsg_popstr(message);
            zframe_t* content = zmsg_pop(message);
            linkSpec spec;
            if (content != nullptr && aDiscovery_SpecFromServerAnswer(
                                          zframe_data(content), zframe_size(content), &spec)) {
                const uint32_t serial = spec.serialNumber;
                aQuorbitalDebug(aQB_DEBUG_DISCOVERY, "discovery: server %08X from %s\n", serial,
                                sender != nullptr ? sender : "?");
                if (seen.insert(serial).second) {
                    more = sReport(callback, reference, spec, &count);
                }
            }
            zframe_destroy(&content);
            zstr_free(&sender);
            zmsg_destroy(&message);
        }
        // Publishing and listening are stopped before the actor is destroyed.
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zactor_destroy(&beacon);
    return count;
}

// The result of the find functions: the first spec the test accepts.
struct sFind {
    // The test the callback applies to each spec; serialNumber is the value it may compare
    // against.
    bool (*accepts)(const linkSpec& spec, const sFind& find);
    uint32_t serialNumber;
    // Filled with a copy of the first accepted spec; it stays null when nothing is accepted or the
    // copy fails.
    linkSpec* result;
};

// Refused specs keep the search going; the first accepted spec stops it, even when the copy cannot
// be made, and then taken stays false.
bool sFindCallback(const linkSpec* spec, bool* taken, void* reference) {
    auto* find = static_cast<sFind*>(reference);
    if (!find->accepts(*spec, *find)) {
        return true;
    }
    find->result = aLinkSpec_Copy(*spec);
    *taken = find->result != nullptr;
    return false;
}

linkSpec* sFindOne(linkType type, uint32_t networkInterface, sFind find) {
    // A count of 0 means no accepted spec was copied, so result can only be null here, and nothing
    // is returned.
    if (aDiscovery_EnumerateModules(type, sFindCallback, &find, networkInterface) == 0) {
        aLinkSpec_Destroy(&find.result); // nothing, or a copy that could not be made
        return nullptr;
    }
    return find.result;
}

} // namespace

void aDiscovery_PrepareCZMQ() {
    static std::once_flag once;
    // call_once makes the setup run once per process, even when several threads start searches at
    // the same time.
    std::call_once(once, [] {
        // CZMQ would otherwise take over Ctrl-C and SIGTERM for the whole
        // process, and write its own log lines to the standard output.
        zsys_handler_set(nullptr);
        zsys_init();
        zsys_set_logstream(nullptr);
    });
}

uint32_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                     void* reference, uint32_t networkInterface) {
    if (callback == nullptr) {
        return 0;
    }
    switch (type) {
    case USB:
        return aDiscovery_EnumerateUSB(callback, reference);
    case TCPIP:
        return aDiscovery_EnumerateTCPIP(callback, reference);
    case TETHRA:
        return aDiscovery_Enumerate_aTethraModules(callback, reference, networkInterface);
    default:
        return 0;
    }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    sFind find{
        [](const linkSpec& spec, const sFind& f) { return spec.serialNumber == f.serialNumber; },
        serialNumber, nullptr};
    return sFindOne(type, networkInterface, find);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    // A serial number of 0 is never taken as a first module.
    sFind find{[](const linkSpec& spec, const sFind&) { return spec.serialNumber != 0u; }, 0,
               nullptr};
    return sFindOne(type, networkInterface, find);
}

uint32_t aDiscovery_Enumerate_aTethraModules(aDiscoveryModuleFoundProc callback, void* reference,
                                             uint32_t networkInterface) {
    if (callback == nullptr) {
        return 0;
    }
    const bool local = networkInterface == 0 || networkInterface == sLoopback();
    uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
    const uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
    // A host with no IPv4 interface also falls back to the multicast search.
    if (local || found == 0) {
        return _findLinkSpecs_multicast(callback, reference);
    }
    char text[aDISCOVERY_ADDRESS_TEXT];
    // The beacon search runs only between setting the interface and restoring it; when setting
    // fails, 0 is returned and nothing needs restoring.
    if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0 ||
        !zBeaconInterface_backupSetAndLock(text)) {
        return 0;
    }
    const uint32_t count = _findLinkSpecs_beacon(callback, reference);
    zBeaconInterface_restoreAndUnlock();
    return count;
}

bool aDiscovery_SpecFromServerAnswer(const uint8_t* answer, size_t length, linkSpec* spec) {
    // Only an answer of exactly one linkSpec in size is accepted.
    if (answer == nullptr || spec == nullptr || length != sizeof(linkSpec)) {
        return false;
    }
    linkSpec taken;
    // Copying into a local spec avoids reading a struct from a byte buffer that may not be
    // aligned, and leaves *spec untouched when the type check fails.
    std::memcpy(&taken, answer, sizeof taken);
    // Whoever answers a search names a server to join, nothing else: a
    // spec of another transport would have the searcher open a USB module
    // or a serial port of the answerer's choosing.
    if (taken.type.get() != TETHRA) {
        aQuorbitalDebug(aQB_DEBUG_DISCOVERY, "discovery: answer of type %u dropped\n",
                        static_cast<unsigned>(taken.type.get()));
        return false;
    }
    *spec = taken;
    return true;
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t capacity) {
    if (list == nullptr || capacity == 0) {
        return 0;
    }
    aDiscovery_PrepareCZMQ();
    ziflist_t* interfaces = ziflist_new();
    if (interfaces == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    // The walk stops when capacity is reached; entries whose address does not parse as IPv4 text
    // are skipped and take no slot.
    for (const char* name = ziflist_first(interfaces); name != nullptr && count < capacity;
         name = ziflist_next(interfaces)) {
        in_addr address{};
        const char* text = ziflist_address(interfaces);
        if (text != nullptr && inet_pton(AF_INET, text, &address) == 1) {
            // inet_pton stores the address in network byte order, the same order the other
            // addresses here use.
            list[count++] = address.s_addr;
        }
    }
    ziflist_destroy(&interfaces);
    return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    // A buffer smaller than aDISCOVERY_ADDRESS_TEXT is refused even when the address text would
    // fit.
    if (buffer == nullptr || size < aDISCOVERY_ADDRESS_TEXT) {
        return 0;
    }
    in_addr value{};
    value.s_addr = address;
    if (inet_ntop(AF_INET, &value, buffer, static_cast<socklen_t>(size)) == nullptr) {
        // On failure the buffer is emptied and 0 is returned; callers treat a length of 0 as
        // failure.
        buffer[0] = '\0';
        return 0;
    }
    return std::strlen(buffer);
}
