// The platform side of discovery: USB enumeration through libusb and module
// network discovery over BSD sockets. Common code reaches them through
// aDiscovery_EnumerateModules (discover.h); the callback contract is the
// same.
#ifndef QB_UNIX_DISCOVERY_H
#define QB_UNIX_DISCOVERY_H

#include "discover.h"

#include <cstdint>

// The modules on the local USB bus: vendor QUORBITAL_VENDOR_ID, product id
// below 0x8000 (its low byte the model) and a serial-number string of
// exactly 8 hexadecimal characters. Makes the process-wide libusb context
// when it does not exist yet. Returns the number of modules taken.
uint32_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* reference);

// The TCPIP modules on the networks of every non-loopback IPv4 interface
// (or of the default interface when the interface list cannot be read).
// Returns the number of modules taken.
uint32_t aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* reference);

// The linkSpec a 16-byte module discovery reply makes: type TCPIP, serial
// number, module and router address (both the reply's module address),
// router serial number (the serial number), model, and the reply's source
// address (network byte order) and TCP port. False for a reply of another
// size.
bool aDiscovery_SpecFromReply(const uint8_t* reply, size_t length, uint32_t sourceAddress,
                              linkSpec* spec);

#endif
