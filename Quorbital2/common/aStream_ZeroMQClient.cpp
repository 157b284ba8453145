#include "aStream_ZeroMQClient.h"

#include "aDebugging.h"
#include "aServer_ZeroMQ.h"
#include "aTime.h"
#include "discover.h"

#include <cerrno>
#include <cstring>
#include <czmq.h>
#include <new>

namespace {

constexpr uint16_t aCLIENTSTREAM_CHECK = 0xDEAD;

// The client stream's context. The server socket belongs to the broker
// actor; the writer's end of the outgoing pair to the link's writer; the
// reader's end of the incoming pair, its poller and the frame being read to
// the link's reader.
struct sClientStream {
    uint16_t check;
    zsock_t* server;    // DEALER connected to the server
    zsock_t* outWriter; // outgoing pair, the writer's end (connected)
    zsock_t* outBroker; // outgoing pair, the broker's end (bound)
    zsock_t* inBroker;  // incoming pair, the broker's end (connected)
    zsock_t* inReader;  // incoming pair, the reader's end (bound)
    zpoller_t* poller;  // on inReader
    zactor_t* broker;   // the client broker
    zframe_t* frame;    // the frame being read
    size_t size;        // its size
    size_t position;    // the next byte to hand out
};

// Sends a copy of `size` bytes as one frame without blocking, trying again
// a little later while the socket cannot take it. False when it never could.
bool sSendFrame(zsock_t* socket, const void* data, size_t size) {
    for (int i = 0; i < aSERVER_SEND_TRIES; i++) {
        zframe_t* frame = zframe_new(data, size);
        if (frame == nullptr) {
            return false;
        }
        if (zframe_send(&frame, socket, ZFRAME_DONTWAIT) == 0) {
            return true;
        }
        zframe_destroy(&frame);
        aTime_MSSleep(aSERVER_SEND_PAUSE_MS);
    }
    return false;
}

// A DEALER pair on the loopback interface: one end bound on any port, the
// other connected to it. False (nothing left) when either cannot be made.
bool sMakePair(zsock_t** bound, zsock_t** connected) {
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    int port = -1;
    if (*bound != nullptr && *connected != nullptr) {
        port = zsock_bind(*bound, "tcp://127.0.0.1:*");
    }
    if (port > 0 && zsock_connect(*connected, "tcp://127.0.0.1:%d", port) == 0) {
        return true;
    }
    zsock_destroy(bound);
    zsock_destroy(connected);
    return false;
}

// The client broker: frames from the server go to the reader's side, frames
// from the writer's side go to the server.
void sClientBroker(zsock_t* pipe, void* argument) {
    auto* context = static_cast<sClientStream*>(argument);
    zpoller_t* poller = zpoller_new(pipe, context->server, context->outBroker, nullptr);
    zsock_signal(pipe, 0);
    if (poller == nullptr) {
        zmsg_t* end = zmsg_recv(pipe); // nothing to do but wait for the end
        zmsg_destroy(&end);
        return;
    }
    for (;;) {
        void* which = zpoller_wait(poller, aSERVER_POLL_MS);
        if (which == pipe) {
            break; // $TERM, or anything else: the stream is being deleted
        }
        if (which == context->server || which == context->outBroker) {
            zframe_t* frame = zframe_recv(which);
            if (frame == nullptr) {
                continue;
            }
            zsock_t* to = which == context->server ? context->inBroker : context->server;
            if (!sSendFrame(to, zframe_data(frame), zframe_size(frame))) {
                aQuorbitalDebug(aQB_DEBUG_CLIENT, "client stream: a frame of %zu bytes dropped\n",
                                zframe_size(frame));
            }
            zframe_destroy(&frame);
            continue;
        }
        if (which == nullptr && zpoller_terminated(poller) && zmq_errno() == ETERM) {
            break; // the process is shutting ZeroMQ down
        }
    }
    zpoller_destroy(&poller);
}

// Connects the server socket and waits for the server's greeting: a
// connection refused, a failed handshake or no answer in time is
// aErrConnection.
aErr sConnect(zsock_t* server, const char* endpoint) {
    char monitorEndpoint[64];
    snprintf(monitorEndpoint, sizeof monitorEndpoint, "inproc://qb-client-monitor-%p",
             static_cast<void*>(server));
    const int events = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_CONNECT_RETRIED |
                       ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                       ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_DISCONNECTED;
    if (zmq_socket_monitor(zsock_resolve(server), monitorEndpoint, events) != 0) {
        return aErrResource;
    }
    zsock_t* monitor = zsock_new(ZMQ_PAIR);
    if (monitor == nullptr || zsock_connect(monitor, "%s", monitorEndpoint) != 0) {
        zmq_socket_monitor(zsock_resolve(server), nullptr, 0);
        zsock_destroy(&monitor);
        return aErrResource;
    }
    aErr result = aErrConnection;
    if (zsock_connect(server, "%s", endpoint) == 0) {
        zsock_set_rcvtimeo(monitor, aCLIENT_CONNECT_WAIT_MS);
        zframe_t* event = zframe_recv(monitor); // event number and value, then the endpoint
        if (event != nullptr && zframe_size(event) >= 2) {
            uint16_t number = 0;
            memcpy(&number, zframe_data(event), sizeof number);
            if (number == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                result = aErrNone;
            } else {
                aQuorbitalDebug(aQB_DEBUG_CLIENT, "client stream: %s answered event 0x%X\n",
                                endpoint, number);
            }
        } else {
            aQuorbitalDebug(aQB_DEBUG_CLIENT, "client stream: no answer from %s\n", endpoint);
        }
        zframe_destroy(&event);
    }
    zmq_socket_monitor(zsock_resolve(server), nullptr, 0);
    zsock_destroy(&monitor);
    return result;
}

// Closes everything the context holds and frees it.
void sRelease(sClientStream* context) {
    if (context->broker != nullptr) {
        zactor_destroy(&context->broker);
    }
    if (context->poller != nullptr) {
        zpoller_destroy(&context->poller);
    }
    zframe_destroy(&context->frame);
    zsock_destroy(&context->server);
    zsock_destroy(&context->outWriter);
    zsock_destroy(&context->outBroker);
    zsock_destroy(&context->inBroker);
    zsock_destroy(&context->inReader);
    context->check = 0;
    delete context;
}

sClientStream* sContext(void* context) {
    auto* c = static_cast<sClientStream*>(context);
    return c != nullptr && c->check == aCLIENTSTREAM_CHECK ? c : nullptr;
}

aErr sClientGet(uint8_t* byte, void* context) {
    sClientStream* c = sContext(context);
    if (c == nullptr || byte == nullptr) {
        return aErrParam;
    }
    while (c->frame == nullptr) {
        if (zpoller_wait(c->poller, aCLIENT_READ_WAIT_MS) == nullptr) {
            return zpoller_terminated(c->poller) && zmq_errno() == ETERM ? aErrIO : aErrNotReady;
        }
        c->frame = zframe_recv(c->inReader);
        if (c->frame == nullptr) {
            return aErrIO;
        }
        c->size = zframe_size(c->frame);
        c->position = 0;
        if (c->size == 0) {
            zframe_destroy(&c->frame); // nothing in it
        }
    }
    *byte = zframe_data(c->frame)[c->position++];
    if (c->position >= c->size) {
        zframe_destroy(&c->frame);
    }
    return aErrNone;
}

aErr sClientPut(const uint8_t*, void*) {
    return aErrUnimplemented; // packets go whole, as blocks
}

aErr sClientWrite(const uint8_t* bytes, uint64_t length, void* context) {
    sClientStream* c = sContext(context);
    if (c == nullptr || (bytes == nullptr && length != 0)) {
        return aErrParam;
    }
    if (!sSendFrame(c->outWriter, bytes, static_cast<size_t>(length))) {
        aQuorbitalDebug(aQB_DEBUG_CLIENT, "client stream: a block of %llu bytes dropped\n",
                        static_cast<unsigned long long>(length));
    }
    return aErrNone; // the link does not retry a write
}

aErr sClientDelete(void* context) {
    sClientStream* c = sContext(context);
    if (c == nullptr) {
        return aErrParam;
    }
    sRelease(c);
    return aErrNone;
}

} // namespace

aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStream** stream) {
    if (stream == nullptr) {
        return aErrParam;
    }
    *stream = nullptr;
    if (port == 0) {
        return aErrParam;
    }
    char address[aDISCOVERY_ADDRESS_TEXT];
    if (aDiscovery_ConvertIPv4Interface(ipAddress, address, sizeof address) == 0) {
        return aErrParam;
    }
    aDiscovery_PrepareCZMQ();
    auto* context = new (std::nothrow) sClientStream{};
    if (context == nullptr) {
        return aErrMemory;
    }
    context->check = aCLIENTSTREAM_CHECK;
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "tcp://%s:%u", address, port);
    aErr result = aErrResource;
    if (sMakePair(&context->outBroker, &context->outWriter) &&
        sMakePair(&context->inReader, &context->inBroker) &&
        (context->server = zsock_new(ZMQ_DEALER)) != nullptr) {
        result = sConnect(context->server, endpoint);
    }
    if (result == aErrNone) {
        context->poller = zpoller_new(context->inReader, nullptr);
        if (context->poller != nullptr) {
            context->broker = zactor_new(sClientBroker, context);
        }
        if (context->broker == nullptr) {
            result = aErrResource;
        }
    }
    if (result == aErrNone) {
        *stream = aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, context);
        if (*stream == nullptr) {
            result = aErrMemory;
        }
    }
    if (result != aErrNone) {
        aQuorbitalDebug(aQB_DEBUG_CLIENT, "client stream to %s not made: %s\n", endpoint,
                        aError_GetErrorText(result));
        sRelease(context);
        return result;
    }
    aQuorbitalDebug(aQB_DEBUG_CLIENT, "client stream to %s\n", endpoint);
    return aErrNone;
}
