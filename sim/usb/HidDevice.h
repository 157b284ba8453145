// A USB HID device on the emulated bus, as hidapi's hidraw backend finds and
// uses it: a usb_device with an HID interface, its hid node (HID_ID, HID_NAME,
// HID_UNIQ, report descriptor) and a hidraw node "/dev/hidrawN". Every write
// on the node is one output report handed to the peer whole; every read
// returns one input report whole (report boundaries kept); poll() sees the
// node readable while an input report waits. The device follows its peer's
// presence: when the peer leaves, the nodes go (an open client's calls fail
// with ENODEV); when it comes back, it is enumerated anew.
#ifndef QBSIM_USB_HID_DEVICE_H
#define QBSIM_USB_HID_DEVICE_H

#include "Descriptors.h"
#include "TestbedCore.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <set>

namespace qbsim::usb::detail {

class HidDevice final : public HidModule, public Device {
public:
    HidDevice(Core& core, ReportPeer& peer);
    ~HidDevice() override;

    // HidModule
    bool plugged() const override;
    bool waitPlugged(bool state, std::chrono::milliseconds timeout) const override;
    std::string hidrawNode() const override;
    std::vector<std::vector<uint8_t>> outputReports() const override;

    // Device
    void service(Clock::time_point now) override;
    Clock::time_point nextWakeup(Clock::time_point now) const override;
    bool needsReconcile(Clock::time_point now) const override;
    void reconcile() override;
    void retire() override;

private:
    struct Enumeration : NodeHandler {
        explicit Enumeration(HidDevice& d) : device(d) {}
        bool onIoctl(UMockdevIoctlClient* client) override { return device.onIoctl(*this, client); }
        bool onRead(UMockdevIoctlClient* client) override { return device.onRead(*this, client); }
        bool onWrite(UMockdevIoctlClient* client) override { return device.onWrite(*this, client); }

        HidDevice& device;
        unsigned devnum = 0;
        unsigned hidrawIndex = 0;
        std::string usbSyspath;
        std::string interfaceSyspath;
        std::string hidSyspath;
        std::string hidrawSyspath;
        std::string hidrawNode;
        std::string usbNode;
        UMockdevIoctlBase* base = nullptr;
        // The usb_device node has nothing to say, but holds its device number.
        struct UsbNode : NodeHandler {
            explicit UsbNode(Core& c) : core(c) {}
            bool onIoctl(UMockdevIoctlClient* client) override {
                core.complete(client, -1, ENOTTY);
                return true;
            }
            Core& core;
        } usbNodeHandler{device.core_};
        UMockdevIoctlBase* usbBase = nullptr;
        int fifo = -1;
        bool readable = false;
        bool gone = false;
    };

    // Core lock held.
    bool onIoctl(Enumeration& e, UMockdevIoctlClient* client);
    bool onRead(Enumeration& e, UMockdevIoctlClient* client);
    bool onWrite(Enumeration& e, UMockdevIoctlClient* client);
    void pull(Clock::time_point now);
    void updateFifo(Enumeration& e);

    // Edit lock held, core lock not held.
    void plug();
    void unplug();
    void kill(Enumeration& e);

    Core& core_;
    ReportPeer& peer_;
    const unsigned port_;
    std::unique_ptr<Enumeration> current_;
    std::vector<std::unique_ptr<Enumeration>> old_;
    std::deque<std::vector<uint8_t>> input_;
    std::vector<std::vector<uint8_t>> outputLog_;
    bool retired_ = false;
    mutable std::condition_variable changed_;
};

} // namespace qbsim::usb::detail

#endif
