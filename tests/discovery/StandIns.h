// Stand-ins for local link servers, written from the discovery wire formats
// alone: a server's 128-byte linkSpec built byte by byte, a server that
// answers loopback multicast searches on one port offset, and one that
// answers beacon searches. Each serves from a thread of its own with
// sockets made in the calling thread's network namespace (or the one given);
// the destructor stops it.
#ifndef QBTEST_DISCOVERY_STAND_INS_H
#define QBTEST_DISCOVERY_STAND_INS_H

#include "Netns.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbtest {

using Bytes = std::vector<uint8_t>;

// A server's linkSpec as it travels: 32-bit little-endian fields, the
// address in network byte order at offset 24, the port at 28.
Bytes serverSpec(uint32_t serial, uint32_t model, const std::string& address, uint32_t port);

// Holds request port 9850 + offset on the loopback interface as a server
// does (bound to any address, no address reuse, joined to 224.0.0.7 on
// 127.0.0.1) and answers each datagram with `answer` to 224.0.0.7, port
// 9950 + offset; an empty answer makes a silent server.
class MulticastStandIn {
public:
    MulticastStandIn(unsigned offset, Bytes answer);
    ~MulticastStandIn();
    MulticastStandIn(const MulticastStandIn&) = delete;
    MulticastStandIn& operator=(const MulticastStandIn&) = delete;

    // The datagrams received so far.
    std::vector<Bytes> requests() const;

private:
    void serve();
    Bytes answer_;
    unsigned offset_;
    int requestFd_ = -1;
    int answerFd_ = -1;
    int stopFd_ = -1;
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

// A server on the network of `broadcast` (its directed broadcast address),
// inside `ns`: listens on UDP port 8585 and, once it has heard a search
// beacon, broadcasts `spec` to port 8585 every 100 ms.
class BeaconStandIn {
public:
    BeaconStandIn(const qbsim::netns::Namespace& ns, const std::string& broadcast, Bytes spec);
    ~BeaconStandIn();
    BeaconStandIn(const BeaconStandIn&) = delete;
    BeaconStandIn& operator=(const BeaconStandIn&) = delete;

    struct Heard {
        std::string source;
        Bytes content;
    };
    // Every beacon heard other than its own.
    std::vector<Heard> heard() const;
    unsigned published() const { return published_; }

private:
    void serve();
    Bytes spec_;
    std::string broadcast_;
    int fd_ = -1;
    int stopFd_ = -1;
    std::atomic<unsigned> published_{0};
    mutable std::mutex mutex_;
    std::vector<Heard> heard_;
    std::thread thread_;
};

} // namespace qbtest

#endif
