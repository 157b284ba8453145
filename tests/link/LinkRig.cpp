/*
 * Helpers for the link tests: polling and hex formatting, and fakes that stand where a link's byte
 * stream would be. ScriptedStream plays a queue of bytes, idle reads and failures to the link's
 * reader through aStream callbacks and records what the link writes, sharing one mutex and
 * condition variable between the test thread and the reader. PeerServer serves a BytePeer over a
 * loopback TCP socket on its own thread, guarding the peer with its mutex between that thread and
 * withPeer. ScriptedModule and WirePeer are such peers, one answering sync requests, echoes and
 * heartbeats, the other scripted by the test, and Pty gives a pseudo-terminal pair.
 */
#include "LinkRig.h"

#include "aLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qbtest {

// Polls every 5 ms; at the deadline the condition is checked once more, so one that became true
// during the last sleep still counts.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return cond();
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Each byte as "%02X " with the last space dropped, e.g. {2, 0xAD} gives "02 AD" and no bytes give
// "".
std::string hex(const Bytes& bytes) {
    std::string text;
    char one[4];
    for (uint8_t b : bytes) {
        snprintf(one, sizeof one, "%02X ", b);
        text += one;
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

// Address, length byte, then the data, capped at aPACKET_MAXDATA while the length byte is kept as
// given; null gives no bytes.
Bytes frameOf(const aPacket* packet) {
    Bytes bytes;
    if (packet != nullptr) {
        bytes.push_back(packet->address);
        bytes.push_back(packet->length);
        for (uint8_t i = 0; i < packet->length && i < aPACKET_MAXDATA; i++) {
            bytes.push_back(packet->data[i]);
        }
    }
    return bytes;
}

// The packet is destroyed after copying, so callers pass what the link handed them and keep
// nothing.
Bytes takeFrame(aPacket* packet) {
    Bytes bytes = frameOf(packet);
    aPacket_Destroy(&packet);
    return bytes;
}

// The size is cast to uint8_t, so data over 255 bytes would wrap; the packet is destroyed whatever
// PutPacket returned.
aErr sendPacket(int32_t id, uint8_t address, const Bytes& data) {
    aPacket* packet =
        aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data());
    aErr result = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return result;
}

// ScriptedStream

ScriptedStream::~ScriptedStream() = default;

// The callbacks get this object as context, so it must outlive the stream made here.
aStream* ScriptedStream::make() {
    return aStream_Create(sGet, sPut, sWrite, sDelete, this);
}

// Each byte becomes one script item; the notify wakes a reader blocked in sGet and any awaitTaken.
void ScriptedStream::feed(const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (uint8_t b : bytes) {
        script_.push_back({Item::Byte, b, aErrNone});
    }
    changed_.notify_all();
}

// One idle item makes one sGet return aErrNotReady with no byte.
void ScriptedStream::idle() {
    std::lock_guard<std::mutex> guard(mutex_);
    script_.push_back({Item::Idle, 0, aErrNotReady});
    changed_.notify_all();
}

// The error is returned by one sGet only; later reads go on with the script.
void ScriptedStream::fail(aErr err) {
    std::lock_guard<std::mutex> guard(mutex_);
    script_.push_back({Item::Fail, 0, err});
    changed_.notify_all();
}

// After release, sGet waits 2 ms instead of 5 s on an empty script, so a link being stopped is not
// held in its read.
void ScriptedStream::release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
}

// The error holds for every write until reset to aErrNone; those writes are still counted in
// writeSizes_ but their bytes are dropped.
void ScriptedStream::failWrites(aErr err) {
    std::lock_guard<std::mutex> guard(mutex_);
    writeError_ = err;
}

bool ScriptedStream::awaitTaken(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True once everything fed has been taken and the reader is again blocked waiting for more.
    return changed_.wait_for(lock, within, [&] { return script_.empty() && readerWaiting_; });
}

// Returns and clears all bytes written so far after count arrive or the time runs out, so it can
// give fewer or more than count.
Bytes ScriptedStream::awaitWritten(size_t count, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, within, [&] { return written_.size() >= count; });
    Bytes taken;
    taken.swap(written_);
    return taken;
}

Bytes ScriptedStream::takeWritten() {
    std::lock_guard<std::mutex> guard(mutex_);
    Bytes taken;
    taken.swap(written_);
    return taken;
}

// One length per write call, failed ones included; single bytes from sPut appear as 1.
std::vector<size_t> ScriptedStream::writeSizes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return writeSizes_;
}

bool ScriptedStream::deleted() {
    std::lock_guard<std::mutex> guard(mutex_);
    return deleted_;
}

// The bytes written up to sDelete, kept apart from written_ so later takes do not lose them.
Bytes ScriptedStream::writtenAtDelete() {
    std::lock_guard<std::mutex> guard(mutex_);
    return writtenAtDelete_;
}

// Flags readerWaiting_ and notifies before each wait so awaitTaken can see the reader idle; the
// deadline is fixed, so spurious wake-ups do not extend it.
aErr ScriptedStream::sGet(uint8_t* byte, void* context) {
    auto* self = static_cast<ScriptedStream*>(context);
    std::unique_lock<std::mutex> lock(self->mutex_);
    // Waits for the script, but not for ever: a test that went wrong must
    // still be able to stop its link.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (self->script_.empty()) {
        self->readerWaiting_ = true;
        self->changed_.notify_all();
        // released_ is read anew each time round, so a release during a wait shortens the next
        // one.
        auto until = self->released_ ? std::chrono::steady_clock::now() + 2ms : deadline;
        // An item that arrived just as the wait timed out is still taken.
        if (self->changed_.wait_until(lock, until) == std::cv_status::timeout &&
            self->script_.empty()) {
            self->readerWaiting_ = false;
            return aErrNotReady;
        }
    }
    self->readerWaiting_ = false;
    Item item = self->script_.front();
    self->script_.pop_front();
    switch (item.kind) {
    case Item::Byte:
        *byte = item.byte;
        return aErrNone;
    case Item::Idle:
        return aErrNotReady;
    default:
        return item.err;
    }
}

// The length is recorded before the error check, so failed writes show in writeSizes_.
aErr ScriptedStream::sWrite(const uint8_t* bytes, uint64_t length, void* context) {
    auto* self = static_cast<ScriptedStream*>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->writeSizes_.push_back(length);
    if (self->writeError_ != aErrNone) {
        return self->writeError_;
    }
    self->written_.insert(self->written_.end(), bytes, bytes + length);
    self->changed_.notify_all();
    return aErrNone;
}

aErr ScriptedStream::sPut(const uint8_t* byte, void* context) {
    return sWrite(byte, 1, context);
}

aErr ScriptedStream::sDelete(void* context) {
    auto* self = static_cast<ScriptedStream*>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->deleted_ = true;
    self->writtenAtDelete_ = self->written_;
    self->changed_.notify_all();
    return aErrNone;
}

// PeerServer

PeerServer::PeerServer(std::unique_ptr<qbsim::BytePeer> peer) : peer_(std::move(peer)) {
    // A zero port from the value-initialised address lets the kernel choose one, read back with
    // getsockname; a failure is reported but construction goes on.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = address();
    socklen_t length = sizeof at;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(at.sin_port);
    // Non-blocking, so serve can drain the eventfd each round whether or not it was signalled.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, once every member it uses is set.
    thread_ = std::thread([this] { serve(); });
}

PeerServer::~PeerServer() {
    stop_ = true;
    // stop_ is set first so the woken poll ends the loop at once instead of after its time-out.
    wake();
    thread_.join();
    close(listener_);
    close(wakeFd_);
}

uint32_t PeerServer::address() {
    return htonl(INADDR_LOOPBACK);
}

void PeerServer::withPeer(const std::function<void(qbsim::BytePeer&)>& fn) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        fn(*peer_);
    }
    // The wake comes after the lock is released, so serve recomputes its time-out and sends any
    // new output promptly.
    wake();
}

void PeerServer::wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void PeerServer::serve() {
    std::vector<int> connections; // the newest last; the peer's output goes there
    uint8_t buffer[4096];
    while (!stop_) {
        // One second at most, shortened to the peer's next wake-up: 250.3 ms ahead gives 251, a
        // past one gives 0.
        int timeout = 1000;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            auto next = peer_->nextWakeup();
            if (next != qbsim::Clock::time_point::max()) {
                auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(next - qbsim::Clock::now());
                timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
            }
        }
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listener_, POLLIN, 0});
        for (int fd : connections) {
            fds.push_back({fd, POLLIN, 0});
        }
        // A poll error other than EINTR ends the loop; EINTR just starts the next round.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            break;
        }
        uint64_t drained;
        [[maybe_unused]] ssize_t n = read(wakeFd_, &drained, sizeof drained);
        // Closed connections first, then new ones: a close and the connect
        // that followed it are seen in that order.
        std::vector<int> still;
        // From 2: the first two entries are the eventfd and the listener.
        for (size_t i = 2; i < fds.size(); i++) {
            int fd = fds[i].fd;
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                still.push_back(fd);
                continue;
            }
            // A read of 0 or an error other than EAGAIN or EINTR closes the connection and tells
            // the peer the host left.
            ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                std::lock_guard<std::mutex> guard(mutex_);
                peer_->fromHost(buffer, static_cast<size_t>(got), qbsim::Clock::now());
                still.push_back(fd);
            } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                still.push_back(fd);
            } else {
                close(fd);
                open_--;
                std::lock_guard<std::mutex> guard(mutex_);
                peer_->hostDisconnected();
            }
        }
        connections.swap(still);
        if ((fds[1].revents & POLLIN) != 0) {
            // One accept per round; further pending connections are taken in later rounds.
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int on = 1;
                // TCP_NODELAY so small frames go out without delay.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                connections.push_back(fd);
                connections_++;
                int nowOpen = ++open_;
                mostOpen_ = std::max(mostOpen_.load(), nowOpen);
            }
        }
        // Output is taken from the peer only with a connection open and goes to the newest;
        // MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE.
        if (!connections.empty()) {
            size_t out;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                out = peer_->toHost(buffer, sizeof buffer, qbsim::Clock::now());
            }
            if (out > 0) {
                [[maybe_unused]] ssize_t sent = send(connections.back(), buffer, out, MSG_NOSIGNAL);
            }
        }
    }
    for (int fd : connections) {
        close(fd);
    }
}

// ScriptedModule

ScriptedModule::ScriptedModule(uint8_t address, std::chrono::milliseconds heartbeat)
    : address_(address), heartbeat_(heartbeat) {}

// Bytes gather until a whole frame of 2 + length bytes is there: 04 02 5D 01 is one frame, 04 02
// 5D waits for more.
void ScriptedModule::fromHost(const uint8_t* data, size_t length, qbsim::Clock::time_point) {
    partial_.insert(partial_.end(), data, data + length);
    while (partial_.size() >= 2 && partial_.size() >= 2u + partial_[1]) {
        Bytes frame(partial_.begin(), partial_.begin() + 2 + partial_[1]);
        partial_.erase(partial_.begin(), partial_.begin() + 2 + partial_[1]);
        packet(frame);
    }
}

void ScriptedModule::packet(const Bytes& frame) {
    received_.push_back(frame);
    uint8_t to = frame[0];
    // A sync request AD 00 is answered with an empty packet from this module's address.
    if (to == 0xAD && frame[1] == 0) {
        out_.push_back(address_);
        out_.push_back(0);
        return;
    }
    if (to != address_) {
        return; // force-route and packets for other modules
    }
    // A heartbeat answer must carry the oldest outstanding value plus 2, e.g. 3 for a heartbeat
    // that sent 1; else it counts as wrong.
    if (frame[1] == 2 && frame[2] == 0) {
        if (!outstanding_.empty() && frame[3] == outstanding_.front() + 2) {
            heartbeatsAnswered_++;
            outstanding_.pop_front();
        } else {
            heartbeatsWrong_++;
        }
        return;
    }
    // Any other frame for this address is echoed whole.
    requests_++;
    out_.insert(out_.end(), frame.begin(), frame.end());
}

size_t ScriptedModule::toHost(uint8_t* out, size_t capacity, qbsim::Clock::time_point now) {
    // When a heartbeat is due it queues address, 2, 0, value, the value alternating between 0 and
    // 1, and sets the next one a heartbeat_ later.
    if (heartbeat_ > 0ms && now >= nextHeartbeat_) {
        out_.insert(out_.end(), {address_, 2, 0, nextValue_});
        outstanding_.push_back(nextValue_);
        nextValue_ ^= 1;
        heartbeatsSent_++;
        nextHeartbeat_ = now + heartbeat_;
    }
    // Up to capacity bytes go out; the rest waits for the next call.
    size_t n = std::min(capacity, out_.size());
    std::copy(out_.begin(), out_.begin() + n, out);
    out_.erase(out_.begin(), out_.begin() + n);
    return n;
}

qbsim::Clock::time_point ScriptedModule::nextWakeup() const {
    return heartbeat_ > 0ms ? nextHeartbeat_ : qbsim::Clock::time_point::max();
}

// A disconnect drops the partial frame, unsent output and outstanding heartbeats; the counters are
// kept.
void ScriptedModule::hostDisconnected() {
    partial_.clear();
    out_.clear();
    outstanding_.clear();
}

// WirePeer

WirePeer::WirePeer(uint32_t serialNumber, uint16_t productId)
    : identity_{serialNumber, productId} {}

void WirePeer::answerSync(uint8_t address) {
    std::lock_guard<std::mutex> guard(mutex_);
    // 0 turns sync answers off, as fromHost tests for a non-zero address.
    syncAddress_ = address;
}

void WirePeer::respond(Responder responder) {
    std::lock_guard<std::mutex> guard(mutex_);
    responder_ = std::move(responder);
}

void WirePeer::push(const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

Bytes WirePeer::awaitFromHost(size_t count, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, within, [&] { return fromHost_.size() >= count; });
    Bytes taken;
    taken.swap(fromHost_);
    return taken;
}

Bytes WirePeer::takeFromHost() {
    std::lock_guard<std::mutex> guard(mutex_);
    Bytes taken;
    taken.swap(fromHost_);
    return taken;
}

std::vector<Bytes> WirePeer::frames() {
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_;
}

int WirePeer::disconnects() {
    std::lock_guard<std::mutex> guard(mutex_);
    return disconnects_;
}

void WirePeer::fromHost(const uint8_t* data, size_t length, qbsim::Clock::time_point) {
    std::lock_guard<std::mutex> guard(mutex_);
    // fromHost_ keeps the raw bytes for awaitFromHost, and partial_ is framed.
    fromHost_.insert(fromHost_.end(), data, data + length);
    partial_.insert(partial_.end(), data, data + length);
    while (partial_.size() >= 2 && partial_.size() >= 2u + partial_[1]) {
        Bytes frame(partial_.begin(), partial_.begin() + 2 + partial_[1]);
        partial_.erase(partial_.begin(), partial_.begin() + 2 + partial_[1]);
        // A sync request is answered here and not given to the responder; every frame, sync ones
        // included, is kept in frames_.
        if (syncAddress_ != 0 && frame == Bytes{0xAD, 0}) {
            out_.push_back(syncAddress_);
            out_.push_back(0);
        } else if (responder_) {
            Bytes answer = responder_(frame);
            out_.insert(out_.end(), answer.begin(), answer.end());
        }
        frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
}

size_t WirePeer::toHost(uint8_t* out, size_t capacity, qbsim::Clock::time_point) {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = std::min(capacity, out_.size());
    std::copy(out_.begin(), out_.begin() + n, out);
    out_.erase(out_.begin(), out_.begin() + n);
    return n;
}

qbsim::Clock::time_point WirePeer::nextWakeup() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Pending output asks for a wake-up now, so serve polls with a zero time-out and sends it.
    return out_.empty() ? qbsim::Clock::time_point::max() : qbsim::Clock::now();
}

// out_ and fromHost_ are not cleared, so pending output goes to the next connection.
void WirePeer::hostDisconnected() {
    std::lock_guard<std::mutex> guard(mutex_);
    disconnects_++;
    partial_.clear();
    changed_.notify_all();
}

// Pty

Pty::Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // On failure the test is marked failed and the descriptors are left as they are; the
    // destructor closes only those that are valid.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        ADD_FAILURE() << "no pseudo-terminal name";
        return;
    }
    path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

Pty::~Pty() {
    if (slave_ >= 0) {
        close(slave_);
    }
    if (master_ >= 0) {
        close(master_);
    }
}

void Pty::write(const Bytes& bytes) {
    // The whole buffer must go in one write call.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads until count bytes have come, no data arrives for quiet, or a read fails or ends, asking
// each time for no more than is still wanted.
Bytes Pty::read(size_t count, std::chrono::milliseconds quiet) {
    Bytes got;
    uint8_t buffer[256];
    while (got.size() < count) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(quiet.count())) != 1) {
            break;
        }
        ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

} // namespace qbtest
