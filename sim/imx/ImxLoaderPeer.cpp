/*
 * Wraps a module model so that it exists on its transport only once the shared ROM has jumped and
 * its configured boot time has passed. Before that, host bytes are dropped, nothing is sent and
 * the peer is not present. Every bus call takes `mutex_`, so it cannot overlap `withModel`.
 */
#include "ImxLoaderPeer.h"

#include "ModuleDescription.h"

namespace qbsim::imx {

ImxLoaderPeer::ImxLoaderPeer(std::shared_ptr<const ImxRom> rom, std::unique_ptr<ModuleModel> model)
    : rom_(std::move(rom)), model_(std::move(model)) {}

// For example, a jump at time T with boot-ms=100 makes the loader booted from T + 100 ms on;
// without a jump it is never booted.
bool ImxLoaderPeer::booted(Clock::time_point now) const {
    const auto jumped = rom_->jumpTime();
    return jumped && now >= *jumped + rom_->config().bootTime;
}

void ImxLoaderPeer::fromHost(const uint8_t* data, size_t length, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (booted(now)) {
        model_->fromHost(data, length, now);
    }
}

size_t ImxLoaderPeer::toHost(uint8_t* out, size_t capacity, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(mutex_);
    return booted(now) ? model_->toHost(out, capacity, now) : 0;
}

// Returns no wakeup before the jump, then the boot moment itself until it passes, and the model's
// own wakeup after that. It uses Clock::now() because no time is passed in.
Clock::time_point ImxLoaderPeer::nextWakeup() const {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto jumped = rom_->jumpTime();
    if (!jumped) {
        return Clock::time_point::max();
    }
    const auto up = *jumped + rom_->config().bootTime;
    return Clock::now() < up ? up : model_->nextWakeup();
}

bool ImxLoaderPeer::present(Clock::time_point now) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return booted(now) && model_->present(now);
}

PeerIdentity ImxLoaderPeer::identity() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return model_->identity();
}

void ImxLoaderPeer::hostDisconnected() {
    std::lock_guard<std::mutex> hold(mutex_);
    model_->hostDisconnected();
}

// Fills in the loader defaults before building the module, so the module parser sees a full
// description.
std::unique_ptr<ImxLoaderPeer> makeLoader(std::shared_ptr<const ImxRom> rom,
                                          const std::string& rest) {
    return std::make_unique<ImxLoaderPeer>(std::move(rom), makeModule(loaderDescription(rest)));
}

} // namespace qbsim::imx
