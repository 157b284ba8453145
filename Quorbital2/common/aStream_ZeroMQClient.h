// A stream to a local link server (aServer_ZeroMQ.h): the byte stream under
// a client link (TETHRA). Each block written (the link engine writes one
// packet per write) goes to the server as one ZeroMQ frame; frames from the
// server are read back byte by byte.
//
// A DEALER socket connected to the server belongs to a small broker actor;
// the link's writer and reader reach it through two DEALER pairs on the
// loopback interface, so that each socket is used by one thread only.
#ifndef QB_ASTREAM_ZEROMQCLIENT_H
#define QB_ASTREAM_ZEROMQCLIENT_H

#include "aError.h"
#include "aStream.h"

#include <cstdint>

// How long a read waits for a frame before it answers aErrNotReady.
constexpr int aCLIENT_READ_WAIT_MS = 1000;
// How long the creator waits for the server to answer the connection.
constexpr int aCLIENT_CONNECT_WAIT_MS = 2000;

// A stream to the server at `ipAddress` (IPv4, network byte order) and
// `port`. aErrParam without an output (or with port 0), aErrMemory when
// memory is short, aErrConnection when no server answers there,
// aErrResource when a socket or the actor cannot be made; *stream is
// cleared first and set only on success.
aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStream** stream);

#endif
