// A peer whose calls are serialised by a lock of its own, so that the code
// that started a rig can look at the simulated device (its memories, its
// counters) while the rig's thread drives it.
//
//   auto locked = std::make_unique<qbsim::LockedPeer>(std::move(model));
//   LockedPeer& handle = *locked;
//   rig.add(std::move(locked));
//   ...
//   handle.with<qbsim::ModuleModel>([](auto& model) { ... });
#ifndef QBSIM_LOCKED_PEER_H
#define QBSIM_LOCKED_PEER_H

#include "BytePeer.h"

#include <memory>
#include <mutex>
#include <utility>

namespace qbsim {

class LockedPeer : public BytePeer {
public:
    explicit LockedPeer(std::unique_ptr<BytePeer> inner) : inner_(std::move(inner)) {}

    void fromHost(const uint8_t* data, size_t length, Clock::time_point now) override {
        std::lock_guard<std::mutex> hold(mutex_);
        inner_->fromHost(data, length, now);
    }
    size_t toHost(uint8_t* out, size_t capacity, Clock::time_point now) override {
        std::lock_guard<std::mutex> hold(mutex_);
        return inner_->toHost(out, capacity, now);
    }
    Clock::time_point nextWakeup() const override {
        std::lock_guard<std::mutex> hold(mutex_);
        return inner_->nextWakeup();
    }
    bool present(Clock::time_point now) const override {
        std::lock_guard<std::mutex> hold(mutex_);
        return inner_->present(now);
    }
    PeerIdentity identity() const override {
        std::lock_guard<std::mutex> hold(mutex_);
        return inner_->identity();
    }
    void hostDisconnected() override {
        std::lock_guard<std::mutex> hold(mutex_);
        inner_->hostDisconnected();
    }
    void hostLineRate(unsigned bitsPerSecond) override {
        std::lock_guard<std::mutex> hold(mutex_);
        inner_->hostLineRate(bitsPerSecond);
    }
    unsigned lineRate() const override {
        std::lock_guard<std::mutex> hold(mutex_);
        return inner_->lineRate();
    }

    // Runs fn with the device, as its own type, while the rig keeps off it.
    // A change fn makes is seen by the rig at the device's next wake-up.
    template <typename Peer, typename Fn>
    auto with(Fn fn) {
        std::lock_guard<std::mutex> hold(mutex_);
        return fn(static_cast<Peer&>(*inner_));
    }

private:
    mutable std::mutex mutex_;
    std::unique_ptr<BytePeer> inner_;
};

} // namespace qbsim

#endif
