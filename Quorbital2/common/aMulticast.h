// A UDP multicast socket, sender or receiver, as local link servers and
// their searchers use it on the loopback interface.
//
// A receiver binds to any address on its port without address reuse, so a
// second receiver on the same port fails to be made: that failure is how a
// searcher tells that a server holds the port. A sender binds nothing and
// sends from an ephemeral port. Both join the group on their interface and
// send out of it with a time-to-live of 1, multicast loop-back on; a
// receive waits at most aMULTICAST_RECEIVE_TIMEOUT_MS.
#ifndef QB_AMULTICAST_H
#define QB_AMULTICAST_H

#include "aError.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t aMULTICAST_RECEIVE_TIMEOUT_MS = 1000;

// aMulticast_Send and aMulticast_Receive answers besides a byte count.
constexpr int aMULTICAST_FAILED = -1;    // the call failed or, for a receive, timed out
constexpr int aMULTICAST_NO_SOCKET = -2; // no socket (or not a live one)
constexpr int aMULTICAST_WRONG_END = -3; // a send on a receiver, or a receive on a sender

typedef struct aMulticastSocket aMulticastSocket;

// A new socket, or null when any step fails. `interfaceAddress` (127.0.0.1
// when 0) and `groupAddress` are IPv4 addresses in network byte order;
// `port` is the port a receiver binds to and a sender sends to; `sender`
// chooses the end.
aMulticastSocket* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                                    bool sender);

// Sends one datagram to the group; the number of bytes sent, or
// aMULTICAST_FAILED, aMULTICAST_NO_SOCKET, aMULTICAST_WRONG_END.
int aMulticast_Send(aMulticastSocket* socket, const void* data, size_t length);

// Waits for one datagram and copies up to `size` bytes of it into `buffer`;
// its whole size (a datagram larger than `size` is cut, its size still
// reported), or aMULTICAST_FAILED (time-out included), aMULTICAST_NO_SOCKET,
// aMULTICAST_WRONG_END.
int aMulticast_Receive(aMulticastSocket* socket, void* buffer, size_t size);

// Closes the socket, frees the record and clears the handle; aErrParam
// without a live socket.
aErr aMulticast_Destroy(aMulticastSocket** socket);

#endif
