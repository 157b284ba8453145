/*
 * Runs the emulated USB bus for one test process: a single Testbed, guarded by a process-wide
 * flag, owns a Core and the list of devices it serves. Adding a device takes the edit lock, takes
 * the core lock only to append to the list, reconciles the device, and then, with the edit lock
 * released, flushes completions and pokes the core. Removal and destruction retire devices under
 * the edit lock and flush completions before the device objects are freed.
 */
#include "UsbTestbed.h"

#include "HidDevice.h"
#include "ModuleDevice.h"
#include "TestbedCore.h"
#include "UsbPreload.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace qbsim::usb {

namespace {

// Set by the first constructor that succeeds; cleared when construction fails and at destruction,
// so a later testbed can be made.
std::atomic<bool> gTestbedExists{false};

} // namespace

struct Testbed::Impl {
    detail::Core core;
    std::vector<std::unique_ptr<detail::Device>> devices;

    // Shared by both addModule overloads; owned is null when the caller keeps the peer. The
    // returned reference lives as long as the device stays in the list.
    Module& add(BytePeer& peer, std::unique_ptr<BytePeer> owned, ModuleOptions options) {
        detail::ModuleDevice* module = nullptr;
        {
            std::lock_guard<std::mutex> e(core.editLock);
            auto device = std::make_unique<detail::ModuleDevice>(core, peer, std::move(owned),
                                                                 std::move(options));
            module = device.get();
            {
                std::lock_guard<std::mutex> g(core.lock);
                devices.push_back(std::move(device));
            }
            // Reconciled only once the device is in the list, with the edit lock still held.
            module->reconcile();
        }
        // Completions are flushed only after the edit lock has been released.
        core.flushCompletions();
        core.poke();
        return *module;
    }
};

bool Testbed::usable(std::string* reason) {
    if (preloadActive()) {
        return true;
    }
    if (reason != nullptr) {
        *reason = preloadInstalled()
                      ? std::string(kPreloadLibrary) + " is not preloaded into this process"
                      : std::string(kPreloadLibrary) + " is not installed (package umockdev)";
    }
    return false;
}

Testbed::Testbed() {
    // exchange tests and sets the flag in one step, so two concurrent constructors cannot both get
    // past it.
    if (gTestbedExists.exchange(true)) {
        throw std::runtime_error("emulated USB: only one testbed per process");
    }
    try {
        impl_ = std::make_unique<Impl>();
        impl_->core.start(&impl_->devices);
    } catch (...) {
        gTestbedExists = false;
        throw;
    }
}

Testbed::~Testbed() {
    impl_->core.stop();
    {
        std::lock_guard<std::mutex> e(impl_->core.editLock);
        for (auto& d : impl_->devices) {
            d->retire();
        }
    }
    impl_->core.flushCompletions();
    impl_->devices.clear();
    impl_.reset();
    gTestbedExists = false;
}

HidModule& Testbed::addHidDevice(ReportPeer& peer) {
    detail::HidDevice* hid = nullptr;
    {
        std::lock_guard<std::mutex> e(impl_->core.editLock);
        auto device = std::make_unique<detail::HidDevice>(impl_->core, peer);
        hid = device.get();
        {
            std::lock_guard<std::mutex> g(impl_->core.lock);
            impl_->devices.push_back(std::move(device));
        }
        hid->reconcile();
    }
    impl_->core.flushCompletions();
    impl_->core.poke();
    return *hid;
}

Module& Testbed::addModule(BytePeer& peer, ModuleOptions options) {
    return impl_->add(peer, nullptr, std::move(options));
}

Module& Testbed::addModule(std::unique_ptr<BytePeer> peer, ModuleOptions options) {
    if (!peer) {
        throw std::invalid_argument("emulated USB: no peer");
    }
    BytePeer& ref = *peer;
    return impl_->add(ref, std::move(peer), std::move(options));
}

void Testbed::removeModule(Module& module) {
    std::unique_ptr<detail::Device> gone;
    {
        std::lock_guard<std::mutex> e(impl_->core.editLock);
        auto& devices = impl_->devices;
        auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) {
            // Matched by object identity; a module not in the list is ignored.
            return dynamic_cast<Module*>(d.get()) == &module;
        });
        if (it == devices.end()) {
            return;
        }
        (*it)->retire();
        std::lock_guard<std::mutex> g(impl_->core.lock);
        // Moved out under the core lock, but destroyed only when gone leaves scope, after
        // flushCompletions.
        gone = std::move(*it);
        devices.erase(it);
    }
    impl_->core.flushCompletions();
}

std::string Testbed::rootDir() const {
    return impl_->core.rootDir();
}

std::vector<std::string> Testbed::childEnvironment() const {
    // The preload list (with the event shim in front when present), the sandbox directory, and
    // ASAN_OPTIONS with the link-order check off.
    return {"LD_PRELOAD=" + preloadValue(), "UMOCKDEV_DIR=" + rootDir(),
            "ASAN_OPTIONS=" + asanOptionsWithPreload()};
}

void Testbed::wake() {
    impl_->core.poke();
}

} // namespace qbsim::usb
