// Device discovery: which modules can be reached over a transport, and how.
//
// Every module found becomes a linkSpec handed to the caller's callback:
//   USB     libusb enumeration of the modules on the local bus;
//   TCPIP   a UDP multicast request (232.2.2.2, port 9888) out of every
//           non-loopback IPv4 interface, answered by each module with a
//           16-byte reply to port 9889;
//   TETHRA  local link servers, found by loopback multicast probing
//           (224.0.0.7, ports 9850 + i / 9950 + i) or by a CZMQ beacon
//           (UDP port 8585, "Quorbital2-Discovery").
//
// Discovery never reports an error: a failing socket, an unreadable
// interface list or a module that does not answer contributes nothing, and
// the count returned says how many modules the callback took. Enumerations
// run on the caller's thread and block for their whole duration (about 2 s
// after the last reply for TCPIP, 2.2 s for a beacon search, up to 1 s per
// port offset held by a silent server for a multicast search).
//
// Module network discovery and beacon searches send out of the host's real
// interfaces.
#ifndef QB_DISCOVER_H
#define QB_DISCOVER_H

#include "aDefs.h"

#include <cstddef>
#include <cstdint>

// Called once per module found. `spec` is valid only during the call; a
// callback that keeps the module copies it and sets *taken. Returns true to
// go on enumerating, false to stop.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* taken, void* reference);

// Module network discovery (TCPIP).
constexpr uint32_t aDISCOVERY_MODULE_GROUP = 0xE8020202; // 232.2.2.2, host order
constexpr uint16_t aDISCOVERY_MODULE_PORT = 9888;        // requests
constexpr uint16_t aDISCOVERY_MODULE_REPLY_PORT = 9889;  // replies
constexpr size_t aDISCOVERY_MODULE_DATAGRAM = 16;        // request and reply size
constexpr uint32_t aDISCOVERY_MODULE_TIMEOUT_MS = 2000;  // wait after the last reply

// Local link servers found by loopback multicast (TETHRA, local mode).
constexpr uint32_t aDISCOVERY_SERVER_GROUP = 0xE0000007;  // 224.0.0.7, host order
constexpr uint16_t aDISCOVERY_SERVER_REQUEST_PORT = 9850; // + port offset
constexpr uint16_t aDISCOVERY_SERVER_ANSWER_PORT = 9950;  // + port offset
constexpr uint32_t aDISCOVERY_SERVER_OFFSETS = 50;        // offsets 0..49
constexpr uint32_t aDISCOVERY_SERVER_MAGIC = 0xABCDDCBA;  // the request, in host byte order

// Local link servers found by CZMQ beacon (TETHRA on a network interface).
constexpr uint16_t aDISCOVERY_BEACON_PORT = 8585;
constexpr const char* aDISCOVERY_BEACON_SEARCH = "Quorbital2-Discovery"; // 20 bytes, no NUL
constexpr size_t aDISCOVERY_BEACON_SEARCH_SIZE = 20;
constexpr int aDISCOVERY_BEACON_INTERVAL_MS = 100; // publishing interval
constexpr int aDISCOVERY_BEACON_RECEIVE_MS = 100;  // one receive's wait
constexpr int aDISCOVERY_BEACON_RECEIVES = 22;     // receives per search

// Most IPv4 interfaces a TETHRA search counts.
constexpr uint32_t aDISCOVERY_MAX_INTERFACES = 50;
// Smallest buffer aDiscovery_ConvertIPv4Interface writes into.
constexpr size_t aDISCOVERY_ADDRESS_TEXT = 16;

// Enumerates the modules of `type` (USB, TCPIP or TETHRA; other types find
// nothing) and returns the number of callback calls that set *taken.
// `networkInterface` is an IPv4 address in network byte order; it matters
// only for TETHRA (0 or 127.0.0.1: local servers only).
uint32_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                     void* reference, uint32_t networkInterface);

// A new linkSpec (the caller destroys it with aLinkSpec_Destroy) of the first
// module of `type` whose serial number is `serialNumber`, or null.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

// A new linkSpec of the first module of `type` with a non-zero serial
// number, or null.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// The TETHRA case of aDiscovery_EnumerateModules: local link servers. With
// `networkInterface` 0 or 127.0.0.1, or on a host without IPv4 interfaces,
// a loopback multicast search that takes only servers at 127.0.0.1;
// otherwise a beacon search on that interface that takes every answer.
// Each server is reported once per search (by serial number).
uint32_t aDiscovery_Enumerate_aTethraModules(aDiscoveryModuleFoundProc callback, void* reference,
                                             uint32_t networkInterface);

// The linkSpec of a local link server's answer to a search (the multicast
// answer or the beacon's frame): exactly 128 bytes, the record as it lies
// in memory, and of type TETHRA. False, with *spec untouched, for anything
// else.
bool aDiscovery_SpecFromServerAnswer(const uint8_t* answer, size_t length, linkSpec* spec);

// Fills `list` with up to `capacity` IPv4 addresses (network byte order) of
// the host's network interfaces as CZMQ's interface list reports them, and
// returns how many were written.
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t capacity);

// Writes the dotted text of `address` (network byte order) with its NUL into
// `buffer`. Returns the text length, or 0 when there is no buffer or `size`
// is below aDISCOVERY_ADDRESS_TEXT.
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);

// Makes CZMQ leave the process's SIGINT and SIGTERM handling alone and starts
// its layer. Idempotent and thread-safe; every unit of the library calls it
// before its first CZMQ call.
void aDiscovery_PrepareCZMQ();

#endif
