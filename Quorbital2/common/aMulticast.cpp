/*
 * Wraps one IPv4 UDP socket per aMulticastSocket record, for one multicast group and port. Create
 * builds the socket one option at a time. It records the name of the current step, so that a
 * failure logs which call failed with errno, and it closes the socket and frees the record when
 * any step fails. Send and Receive check the record's marker, its descriptor and which end it is
 * before touching the socket, and both repeat a call that a signal interrupted. Destroy clears the
 * caller's handle before it closes and frees.
 */
#include "aMulticast.h"

#include "aDebugging.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Set only at the end of a successful Create and cleared by Destroy; sLive requires it.
constexpr uint16_t aMULTICAST_CHECK = 0xFACE;

} // namespace

struct aMulticastSocket {
    uint16_t check;     // aMULTICAST_CHECK while live
    sockaddr_in group;  // where a sender sends: the group and the port
    sockaddr_in bindTo; // what a receiver binds: any address and the port
    in_addr interface;  // the interface the group is joined on and sent from
    int fd;             // the UDP socket
    int sender;         // 1: sender, 0: receiver
};

namespace {

// A record with the marker set but a negative descriptor also counts as not live.
bool sLive(const aMulticastSocket* socket) {
    return socket != nullptr && socket->check == aMULTICAST_CHECK && socket->fd >= 0;
}

const char* sEnd(bool sender) {
    return sender ? "sender" : "receiver";
}

} // namespace

aMulticastSocket* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                                    bool sender) {
    // Value-initialised, so check is 0 and the record fails sLive until Create sets it at the very
    // end.
    aMulticastSocket* s = new (std::nothrow) aMulticastSocket{};
    if (s == nullptr) {
        return nullptr;
    }
    s->fd = -1;
    s->sender = sender ? 1 : 0;
    s->interface.s_addr = interfaceAddress != 0 ? interfaceAddress : htonl(INADDR_LOOPBACK);
    s->group.sin_family = AF_INET;
    s->group.sin_addr.s_addr = groupAddress;
    s->group.sin_port = htons(port);
    s->bindTo.sin_family = AF_INET;
    s->bindTo.sin_addr.s_addr = htonl(INADDR_ANY);
    s->bindTo.sin_port = htons(port);

    // Name of the step in progress, logged with errno when the loop below breaks out.
    const char* step = "socket";
    bool ok = false;
    // A do/while(false) lets each failing step break to the one cleanup after the loop.
    do {
        s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (s->fd < 0) {
            break;
        }
        // No reuse: a second receiver on a port must fail to bind.
        const int off = 0;
        step = "reuse";
        if (setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
            break;
        }
        step = "bind";
        // Only a receiver binds; a sender's first sendto is given an ephemeral port.
        if (!sender &&
            bind(s->fd, reinterpret_cast<const sockaddr*>(&s->bindTo), sizeof s->bindTo) != 0) {
            break;
        }
        step = "join";
        ip_mreq membership{};
        membership.imr_multiaddr = s->group.sin_addr;
        membership.imr_interface = s->interface;
        if (setsockopt(s->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            break;
        }
        step = "interface";
        if (setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_IF, &s->interface, sizeof s->interface) !=
            0) {
            break;
        }
        step = "ttl";
        const unsigned char ttl = 1;
        if (setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
            break;
        }
        step = "timeout";
        timeval timeout{};
        // Splits the millisecond constant: 1000 ms gives 1 s and 0 µs.
        timeout.tv_sec = aMULTICAST_RECEIVE_TIMEOUT_MS / 1000;
        timeout.tv_usec = (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000;
        if (setsockopt(s->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
            break;
        }
        step = "loop";
        const unsigned char loop = 1;
        if (setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
            break;
        }
        ok = true;
    } while (false);

    if (!ok) {
        aQuorbitalDebug(aQB_DEBUG_MULTICAST, "aMulticast: %s on port %u failed at %s: %s\n",
                        sEnd(sender), port, step, strerror(errno));
        // The descriptor is -1 when socket() itself failed, so only an opened socket is closed.
        if (s->fd >= 0) {
            close(s->fd);
        }
        delete s;
        return nullptr;
    }
    s->check = aMULTICAST_CHECK;
    aQuorbitalDebug(aQB_DEBUG_MULTICAST, "aMulticast: %s on port %u\n", sEnd(sender), port);
    return s;
}

int aMulticast_Send(aMulticastSocket* socket, const void* data, size_t length) {
    if (!sLive(socket)) {
        return aMULTICAST_NO_SOCKET;
    }
    if (socket->sender != 1) {
        return aMULTICAST_WRONG_END;
    }
    // A null pointer is accepted only with length 0, which sends an empty datagram.
    if (data == nullptr && length != 0) {
        return aMULTICAST_FAILED;
    }
    ssize_t sent;
    // EINTR means a signal interrupted the call before anything was sent, so it is made again; any
    // other error answers aMULTICAST_FAILED.
    do {
        sent = sendto(socket->fd, data, length, 0,
                      reinterpret_cast<const sockaddr*>(&socket->group), sizeof socket->group);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? aMULTICAST_FAILED : static_cast<int>(sent);
}

int aMulticast_Receive(aMulticastSocket* socket, void* buffer, size_t size) {
    if (!sLive(socket)) {
        return aMULTICAST_NO_SOCKET;
    }
    if (socket->sender != 0) {
        return aMULTICAST_WRONG_END;
    }
    if (buffer == nullptr && size != 0) {
        return aMULTICAST_FAILED;
    }
    ssize_t got;
    do {
        // MSG_TRUNC: the whole datagram's size even when the buffer is smaller.
        got = recv(socket->fd, buffer, size, MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    // With SO_RCVTIMEO set, a receive that times out fails with an error other than EINTR and
    // answers aMULTICAST_FAILED. The answer can exceed size: a 16-byte datagram into a 4-byte
    // buffer copies 4 bytes and answers 16.
    return got < 0 ? aMULTICAST_FAILED : static_cast<int>(got);
}

aErr aMulticast_Destroy(aMulticastSocket** socket) {
    // A record that is not live is refused and left as it is.
    if (socket == nullptr || !sLive(*socket)) {
        return aErrParam;
    }
    aMulticastSocket* s = *socket;
    *socket = nullptr;
    aQuorbitalDebug(aQB_DEBUG_MULTICAST, "aMulticast: closed %s on port %u\n", sEnd(s->sender),
                    ntohs(s->group.sin_port));
    close(s->fd);
    s->fd = -1;
    s->check = 0;
    delete s;
    return aErrNone;
}
