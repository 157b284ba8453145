/*
 * Serves one BytePeer as a simulated TCP/IP module on a thread of its own inside a network
 * namespace. The constructor starts serve() and waits on a promise until the sockets are set up,
 * so setup failures come out of the constructor as exceptions. Each turn of the loop polls the
 * eventfd, the discovery socket, the listener and the connection. Then, under the mutex, it feeds
 * host bytes to the peer, accepts a host, pulls the peer's output into a bounded buffer and
 * flushes it, follows the peer's presence by closing or reopening the listener, and answers
 * discovery. withPeer() shares that mutex and writes the eventfd so the thread looks at the peer
 * again; the destructor sets stop_ and writes it too.
 */
#include "TcpModule.h"
#include "Discovery.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qbsim::net {

namespace {

[[noreturn]] void sThrow(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Sets the descriptor to -1, so that closing the same member again (destructor after a drop, say)
// does nothing.
void sClose(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Closes a connection with a reset, as a module that restarts leaves its
// peer: the host's next read or write fails at once.
void sReset(int& fd) {
    // Linger on with a zero timeout makes close() abort the connection with a reset instead of the
    // normal closing handshake.
    if (fd >= 0) {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        sClose(fd);
    }
}

sockaddr_in sEndpoint(in_addr address, uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr = address;
    endpoint.sin_port = htons(port);
    return endpoint;
}

// Non-blocking, so the recv, accept4 and recvfrom loops in serve() stop on EAGAIN instead of
// blocking the only thread.
int sSocket(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        sThrow(errno, "socket");
    }
    return fd;
}

void sBind(int fd, in_addr address, uint16_t port, const std::string& what) {
    const int on = 1;
    // SO_REUSEADDR lets the listener bind its port again after a restart while the old connection
    // is still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in endpoint = sEndpoint(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        const int error = errno;
        close(fd);
        sThrow(error, "bind " + what);
    }
}

// Once this many bytes wait, room becomes 0 and toHost() is not called again until the host reads:
// with 65000 bytes held only 536 more are taken.
constexpr size_t kOutputLimit = 64 * 1024; // bytes held for a host that does not read

// A module back on the network whose port cannot be bound again tries this
// often, this far apart, then stays off until it restarts once more.
constexpr int kRebindTries = 100;
// With 100 tries 100 ms apart a module keeps trying for about ten seconds.
constexpr auto kRebindPause = std::chrono::milliseconds(100);

} // namespace

// Lives on serve()'s stack and is touched only by the serving thread; its destructor resets the
// connection, so a host sees the module vanish when it is destroyed.
struct TcpModule::Sockets {
    in_addr address{};
    int discovery = -1; // joined to the group, port 9888
    int replies = -1;   // bound to the module's own address
    int listener = -1;
    int connection = -1;
    std::vector<uint8_t> output; // for the host, not yet sent
    // Whether the module was last seen on the network; it decides whether the listener exists and
    // whether discovery is answered.
    bool present = false;

    ~Sockets() {
        sClose(discovery);
        sClose(replies);
        sClose(listener);
        sReset(connection);
    }
};

// The promise lives in this frame; serve() sets it exactly once and does not touch it afterwards,
// and ready.get() returns only after that. On failure serve() has already returned, so the join is
// short; the destructor will not run for a throwing constructor, hence the join and close here.
TcpModule::TcpModule(const netns::Namespace& ns, std::unique_ptr<BytePeer> peer,
                     TcpModuleConfig config)
    : config_(std::move(config)), peer_(std::move(peer)) {
    if (!peer_) {
        throw std::invalid_argument("TcpModule without a peer");
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        sThrow(errno, "eventfd");
    }
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread(&TcpModule::serve, this, ns.fd(), &started);
    try {
        ready.get();
    } catch (...) {
        thread_.join();
        close(wakeFd_);
        throw;
    }
}

TcpModule::~TcpModule() {
    // stop_ is set before the wake, so the thread sees it at the top of the loop once poll()
    // returns.
    stop_ = true;
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    close(wakeFd_);
}

void TcpModule::wake() {
    // Adds 1 to the eventfd counter, which makes it readable for poll(); the result is ignored
    // because a full counter is already readable.
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

// fn runs under the mutex, so the thread cannot be inside a peer call meanwhile; the wake comes
// after the lock is released so the thread recomputes presence and the next wake-up.
void TcpModule::withPeer(const std::function<void(BytePeer&)>& fn) {
    {
        std::lock_guard lock(mutex_);
        fn(*peer_);
    }
    wake();
}

TcpModule::Counters TcpModule::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

void TcpModule::serve(int nsFd, std::promise<void>* started) {
    Sockets s;
    auto openListener = [&] {
        s.listener = sSocket(SOCK_STREAM);
        sBind(s.listener, s.address, config_.port,
              config_.address + " port " + std::to_string(config_.port));
        // A backlog of 1: a second host waits there while the first is served, since the listener
        // is polled only without a connection.
        if (listen(s.listener, 1) != 0) {
            sThrow(errno, "listen");
        }
    };
    try {
        // This thread lives in the module's namespace: sockets it opens
        // later (the listener after a restart) land there as well.
        if (setns(nsFd, CLONE_NEWNET) != 0) {
            sThrow(errno, "setns");
        }
        // Refuses to open sockets in a namespace holding any interface other than lo and the test
        // ones.
        if (!netns::inTestNamespace()) {
            throw std::logic_error("a simulated module serves only in a test namespace");
        }
        s.address = netns::parseAddress(config_.address);

        s.discovery = sSocket(SOCK_DGRAM);
        in_addr group{};
        inet_pton(AF_INET, kDiscoveryGroup, &group);
        // Bound to the group address, so the socket receives only datagrams sent to that group on
        // the discovery port.
        sBind(s.discovery, group, kDiscoveryPort, "discovery");
        // Joins the group on the interface that carries the module's own address.
        ip_mreq membership{group, s.address};
        if (setsockopt(s.discovery, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                       sizeof membership) != 0) {
            sThrow(errno, "join " + std::string(kDiscoveryGroup) + " on " + config_.address);
        }
        // Only requests that arrive on the module's own interface: modules
        // on other interfaces of the namespace are other hosts.
        const int onlyJoined = 0;
        if (setsockopt(s.discovery, IPPROTO_IP, IP_MULTICAST_ALL, &onlyJoined, sizeof onlyJoined) !=
            0) {
            sThrow(errno, "IP_MULTICAST_ALL");
        }
        s.replies = sSocket(SOCK_DGRAM);
        // Port 0 takes any free port; binding to the module's address makes replies leave from it
        // rather than from another address of the namespace.
        sBind(s.replies, s.address, 0, config_.address);

        std::lock_guard lock(mutex_);
        // A peer absent at start gets no listener now; the loop opens one when it becomes present.
        s.present = peer_->present(Clock::now());
        if (s.present) {
            openListener();
        }
    } catch (...) {
        started->set_exception(std::current_exception());
        return;
    }
    started->set_value();

    std::vector<uint8_t> buffer(4096);
    // 0 means no pending failure, 1 to 99 means retrying at rebindAt, 100 means given up until the
    // next drop resets it.
    int rebindFailures = 0;       // in a row, since the module came back
    Clock::time_point rebindAt{}; // when to try again
    while (!stop_) {
        // What to wait for, and until when.
        pollfd fds[4];
        nfds_t count = 0;
        // Slot 0 is always the eventfd and slot 1 discovery; the other slots exist only when their
        // socket does, so their indices are kept in listenerSlot and connectionSlot.
        fds[count++] = {wakeFd_, POLLIN, 0};
        fds[count++] = {s.discovery, POLLIN, 0};
        const int listenerSlot = s.listener >= 0 && s.connection < 0 ? static_cast<int>(count) : -1;
        if (listenerSlot >= 0) {
            fds[count++] = {s.listener, POLLIN, 0};
        }
        const int connectionSlot = s.connection >= 0 ? static_cast<int>(count) : -1;
        if (connectionSlot >= 0) {
            // POLLOUT only while output waits; asking for it otherwise would wake poll() at once
            // every turn.
            const short events = static_cast<short>(POLLIN | (s.output.empty() ? 0 : POLLOUT));
            fds[count++] = {s.connection, events, 0};
        }
        // -1 waits with no limit. A wake-up 2.3 ms ahead becomes ceil 3 ms; one due past a minute
        // is capped at 60000 ms and simply recomputed.
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            const Clock::time_point due = peer_->nextWakeup();
            if (due != Clock::time_point::max()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
                // At least 1 ms, so that a peer whose wake-up stays in the
                // past cannot spin this thread.
                timeout = static_cast<int>(std::clamp<long long>(left.count(), 1, 60000));
            }
        }
        if (rebindFailures > 0 && rebindFailures < kRebindTries) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(rebindAt - Clock::now());
            const int wait = static_cast<int>(std::clamp<long long>(left.count(), 1, 60000));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        // Any error but EINTR ends the thread; the Sockets destructor then closes everything and
        // the module stops serving.
        if (poll(fds, count, timeout) < 0 && errno != EINTR) {
            std::perror("qbsim tcp module: poll");
            break;
        }
        if (fds[0].revents & POLLIN) {
            // Draining resets the counter, otherwise the eventfd would stay readable and poll()
            // would return at once.
            uint64_t drained;
            (void)!read(wakeFd_, &drained, sizeof drained);
        }

        // Held for the rest of the turn, so withPeer() and counters() never see the peer or the
        // counters halfway through.
        std::unique_lock lock(mutex_);
        Clock::time_point now = Clock::now();

        // Bytes from the host.
        if (connectionSlot >= 0 && (fds[connectionSlot].revents & (POLLIN | POLLHUP | POLLERR))) {
            bool ended = false;
            for (;;) {
                // Reads until EAGAIN. 0 is the host closing; other errors also end the connection,
                // while EINTR just waits for the next turn.
                const ssize_t got = recv(s.connection, buffer.data(), buffer.size(), 0);
                if (got > 0) {
                    peer_->fromHost(buffer.data(), static_cast<size_t>(got), now);
                    continue;
                }
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ended = true;
                }
                break;
            }
            // Pending output belongs to the old host and is dropped before the peer hears of the
            // disconnect.
            if (ended) {
                sClose(s.connection);
                s.output.clear();
                peer_->hostDisconnected();
            }
        }

        // A new host.
        if (listenerSlot >= 0 && (fds[listenerSlot].revents & POLLIN) && s.connection < 0) {
            // A failed accept is ignored; the pending host stays readable and is tried again next
            // turn.
            const int fd = accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                const int on = 1;
                // TCP_NODELAY sends small packets at once instead of holding them for coalescing.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                s.connection = fd;
                s.output.clear();
                ++counters_.connections;
            }
        }

        // Bytes for the host; the peer's timers move on even when no host
        // is connected (what it says then goes nowhere).
        now = Clock::now();
        // Without a connection room is the buffer size and the bytes are discarded, so the peer's
        // timers still run. The loop ends when the peer returns fewer bytes than asked or the
        // output limit is reached.
        for (;;) {
            const size_t room = s.connection >= 0
                                    ? kOutputLimit - std::min(kOutputLimit, s.output.size())
                                    : buffer.size();
            if (room == 0) {
                break;
            }
            const size_t take = std::min(room, buffer.size());
            const size_t got = peer_->toHost(buffer.data(), take, now);
            if (s.connection >= 0) {
                s.output.insert(s.output.end(), buffer.begin(), buffer.begin() + got);
            }
            if (got < take) {
                break;
            }
        }
        auto flush = [&] {
            while (s.connection >= 0 && !s.output.empty()) {
                const ssize_t sent =
                    send(s.connection, s.output.data(), s.output.size(), MSG_NOSIGNAL);
                if (sent > 0) {
                    s.output.erase(s.output.begin(), s.output.begin() + sent);
                    continue;
                }
                if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
                    break;
                }
                // A send of 0 or a hard error ends the connection like a host disconnect.
                sClose(s.connection);
                s.output.clear();
                peer_->hostDisconnected();
            }
        };
        flush();

        // On or off the network.
        const bool present = peer_->present(now);
        // The listener closes before the reset, so a host reconnecting after the reset is refused.
        if (!present && s.present) {
            s.present = false;
            // The listener first: a host that sees the reset must find the
            // module gone when it tries again.
            sClose(s.listener);
            sReset(s.connection);
            s.output.clear();
            ++counters_.drops;
            // Resetting the count gives the next return a fresh 100 tries; rebindAt is already
            // past, so the first try is immediate.
            rebindFailures = 0;
        } else if (present && !s.present && rebindFailures < kRebindTries && now >= rebindAt) {
            try {
                openListener();
                s.present = true;
                rebindFailures = 0;
            } catch (const std::exception& error) {
                // Said once, tried again a while later, given up in the end.
                if (rebindFailures == 0) {
                    std::fprintf(stderr, "qbsim tcp module: %s; trying again\n", error.what());
                }
                ++counters_.failedBinds;
                // At 100 the condition above stays false, so no more tries happen until a drop
                // resets the count.
                if (++rebindFailures == kRebindTries) {
                    std::fprintf(stderr, "qbsim tcp module: %s; given up\n", error.what());
                }
                rebindAt = now + kRebindPause;
            }
        }

        // Discovery requests; answered only while on the network.
        for (;;) {
            // Longer datagrams are truncated to 64 bytes; isDiscoveryRequest() judges what
            // arrived.
            uint8_t request[64];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = recvfrom(s.discovery, request, sizeof request, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                break;
            }
            // Requests are drained even while absent, so stale ones are not answered after the
            // module comes back.
            if (!s.present || !isDiscoveryRequest(request, static_cast<size_t>(got))) {
                continue;
            }
            const PeerIdentity id = peer_->identity();
            const DiscoveryDatagram reply =
                discoveryReply(config_.moduleAddress, config_.port, id.serialNumber,
                               static_cast<uint8_t>(id.productId & 0xFF));
            // The reply goes to the requester's address at the fixed reply port, not to its source
            // port.
            const sockaddr_in to = sEndpoint(from.sin_addr, kDiscoveryReplyPort);
            if (sendto(s.replies, reply.data(), reply.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to),
                       sizeof to) == static_cast<ssize_t>(reply.size())) {
                // Counted only when the whole datagram was sent.
                ++counters_.discoveryReplies;
            }
        }
    }
}

} // namespace qbsim::net
