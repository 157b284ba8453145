#include "StandIns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace qbtest {

namespace {

constexpr uint16_t kRequestPort = 9850;
constexpr uint16_t kAnswerPort = 9950;
constexpr uint16_t kBeaconPort = 8585;
const char* const kGroup = "224.0.0.7";

// Reads errno when it throws, so it must be called right after the failing call.
[[noreturn]] void sThrow(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in sEndpoint(const std::string& address, uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr = qbsim::netns::parseAddress(address);
    endpoint.sin_port = htons(port);
    return endpoint;
}

// Writes little-endian whatever the host order: the value 4 at offset 0 becomes 04 00 00 00.
void sPut32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Writing 1 to the eventfd makes it readable, which wakes the thread's poll; the join must finish
// before the caller closes the descriptors the thread uses.
void sStop(int stopFd, std::thread& thread) {
    const uint64_t one = 1;
    (void)!write(stopFd, &one, sizeof one);
    if (thread.joinable()) {
        thread.join();
    }
}

// Waits for `fd` or the stop descriptor; false when told to stop.
bool sAwait(int fd, int stopFd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    poll(fds, 2, timeoutMs);
    // Gives true on timeout or data and false whenever stop is signalled, even if `fd` is also
    // ready, so a stop always wins.
    return (fds[1].revents & POLLIN) == 0;
}

} // namespace

Bytes serverSpec(uint32_t serial, uint32_t model, const std::string& address, uint32_t port) {
    Bytes spec(128, 0);
    sPut32(spec, 0, 4); // TETHRA
    sPut32(spec, 4, serial);
    sPut32(spec, 20, model);
    const in_addr ip = qbsim::netns::parseAddress(address);
    const auto* octets = reinterpret_cast<const uint8_t*>(&ip.s_addr);
    for (int i = 0; i < 4; ++i) {
        spec[24 + i] = octets[i];
    }
    sPut32(spec, 28, port);
    return spec;
}

// ---- MulticastStandIn ----

MulticastStandIn::MulticastStandIn(unsigned offset, Bytes answer)
    : answer_(std::move(answer)), offset_(offset) {
    const in_addr loopback = qbsim::netns::parseAddress("127.0.0.1");
    // No SO_REUSEADDR is set, so a second bind on the same port fails, as a real server's does.
    requestFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = sEndpoint("0.0.0.0", static_cast<uint16_t>(kRequestPort + offset));
    if (requestFd_ < 0 ||
        bind(requestFd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        sThrow("stand-in server: request port");
    }
    const ip_mreq membership{qbsim::netns::parseAddress(kGroup), loopback};
    if (setsockopt(requestFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
        0) {
        sThrow("stand-in server: join");
    }
    answerFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Answers go out of the loopback interface, where the searcher's receiver is joined.
    if (answerFd_ < 0 ||
        setsockopt(answerFd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0) {
        sThrow("stand-in server: answer socket");
    }
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread(&MulticastStandIn::serve, this);
}

MulticastStandIn::~MulticastStandIn() {
    sStop(stopFd_, thread_);
    close(requestFd_);
    close(answerFd_);
    close(stopFd_);
}

std::vector<Bytes> MulticastStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void MulticastStandIn::serve() {
    const sockaddr_in to = sEndpoint(kGroup, static_cast<uint16_t>(kAnswerPort + offset_));
    while (sAwait(requestFd_, stopFd_, -1)) {
        uint8_t buffer[256];
        // MSG_DONTWAIT keeps a spurious wakeup from blocking the loop; a failed read is skipped
        // and the loop waits again.
        const ssize_t got = recv(requestFd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            // Datagrams longer than 256 bytes are recorded cut to the buffer.
            requests_.emplace_back(buffer, buffer + got);
        }
        // An empty answer still records the request but sends nothing.
        if (!answer_.empty()) {
            sendto(answerFd_, answer_.data(), answer_.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }
}

// ---- BeaconStandIn ----

BeaconStandIn::BeaconStandIn(const qbsim::netns::Namespace& ns, const std::string& broadcast,
                             Bytes spec)
    : spec_(std::move(spec)), broadcast_(broadcast) {
    // The socket is made through `ns`, not in the calling thread's namespace.
    fd_ = ns.socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    const sockaddr_in any = sEndpoint("0.0.0.0", kBeaconPort);
    // SO_BROADCAST is needed to send to the directed broadcast address; SO_REUSEADDR lets another
    // socket also bind port 8585.
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        sThrow("stand-in beacon server");
    }
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread(&BeaconStandIn::serve, this);
}

BeaconStandIn::~BeaconStandIn() {
    sStop(stopFd_, thread_);
    close(fd_);
    close(stopFd_);
}

std::vector<BeaconStandIn::Heard> BeaconStandIn::heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

void BeaconStandIn::serve() {
    using Clock = std::chrono::steady_clock;
    const sockaddr_in to = sEndpoint(broadcast_, kBeaconPort);
    bool publishing = false;
    Clock::time_point next{};
    for (;;) {
        // While idle, the wait ends only on data or stop; while publishing, it lasts until the
        // next send, clamped at 0 once overdue.
        int timeout = -1;
        if (publishing) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        if (!sAwait(fd_, stopFd_, timeout)) {
            return;
        }
        uint8_t buffer[512];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (got >= 0) {
            Bytes content(buffer, buffer + got);
            // Its own broadcasts come back on the same socket and are dropped here by comparing
            // their bytes with the spec.
            if (content != spec_) { // not its own broadcast coming back
                char text[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                std::lock_guard lock(mutex_);
                heard_.push_back({text, content});
                const std::string search = "Quorbital2-Discovery";
                // Publishing starts only once, and later searches leave the schedule alone;
                // setting `next` to now makes the first broadcast go out in this same pass.
                if (content == Bytes(search.begin(), search.end()) && !publishing) {
                    publishing = true;
                    next = Clock::now();
                }
            }
        }
        // Only complete sends are counted. `next` is set from the time after the send, so sends
        // are at least 100 ms apart.
        if (publishing && Clock::now() >= next) {
            if (sendto(fd_, spec_.data(), spec_.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to) == static_cast<ssize_t>(spec_.size())) {
                ++published_;
            }
            next = Clock::now() + std::chrono::milliseconds(100);
        }
    }
}

} // namespace qbtest
