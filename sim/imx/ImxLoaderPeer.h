// The loader an i.MX boot ROM starts: a module (the module model, normally
// as a recovery loader) that is on its transport only from the ROM's jump
// plus its boot time on. Put it on the emulated USB bus next to the ROM; the
// bus must be woken when the ROM jumps (ImxRom::setJumpListener) unless the
// jump came through the bus itself (the HID device).
#ifndef QBSIM_IMX_LOADER_PEER_H
#define QBSIM_IMX_LOADER_PEER_H

#include "ImxRom.h"
#include "ModuleModel.h"

#include <memory>
#include <mutex>

namespace qbsim::imx {

class ImxLoaderPeer : public BytePeer {
public:
    ImxLoaderPeer(std::shared_ptr<const ImxRom> rom, std::unique_ptr<ModuleModel> model);

    void fromHost(const uint8_t* data, size_t length, Clock::time_point now) override;
    size_t toHost(uint8_t* out, size_t capacity, Clock::time_point now) override;
    Clock::time_point nextWakeup() const override;
    bool present(Clock::time_point now) const override;
    PeerIdentity identity() const override;
    void hostDisconnected() override;

    // Not thread-safe: only while the bus is stopped or from its thread.
    ModuleModel& model() { return *model_; }
    // Runs fn with the model while the bus keeps off it (any thread).
    template <typename Fn>
    auto withModel(Fn fn) {
        std::lock_guard<std::mutex> hold(mutex_);
        return fn(*model_);
    }

private:
    bool booted(Clock::time_point now) const;

    mutable std::mutex mutex_; // the calls of the bus against withModel

    std::shared_ptr<const ImxRom> rom_;
    std::unique_ptr<ModuleModel> model_;
};

// The loader for a ROM description (see parseRomDescription): the words that
// are not the ROM's, as a recovery loader. Throws std::invalid_argument.
std::unique_ptr<ImxLoaderPeer> makeLoader(std::shared_ptr<const ImxRom> rom,
                                          const std::string& rest);

} // namespace qbsim::imx

#endif
