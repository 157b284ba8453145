/*
 * Simulates one USB HID device on top of a shared Core. Whenever its peer reports presence, plug
 * builds an Enumeration: usb and hidraw device nodes, udev-style records for the usb device, its
 * interface, the hid node and the hidraw node, ioctl handlers and a readiness fifo. It then
 * announces the device with add uevents. Unplug marks that enumeration gone and moves it to old_,
 * where clients with it open get ENODEV until retire kills it. Client ioctl, write and read calls
 * arrive at onIoctl, onWrite and onRead. Input reports pulled from the peer queue in input_, and
 * updateFifo keeps the fifo readable while a report waits or the node is gone.
 */
#include "HidDevice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qbsim::usb::detail {

namespace {

// Majors written into the records and uevents. Usb minors are devnum - 1; hidraw minors are the
// hidraw index.
constexpr unsigned kUsbDeviceMajor = 189;
constexpr unsigned kHidrawMajor = 240;

// hidraw minors and hid sequence numbers, process-wide like the kernel's.
std::atomic<unsigned> gHidrawIndex{0};

// Four lower-case hex digits of the low 16 bits: 0x1234 gives "1234". Used for the usb ids and
// PRODUCT.
std::string hex4(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x", value & 0xFFFF);
    return buf;
}

// Eight upper-case hex digits: 0x1234 gives "00001234". Used for HID_ID and MODALIAS.
std::string HEX8(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", value);
    return buf;
}

// Four upper-case hex digits of the low 16 bits, used in the hid syspath name.
std::string HEX4(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFF);
    return buf;
}

} // namespace

// port_ is taken once, so every replug of this device uses the same 1-PORT syspath, while devnum
// and the hidraw index change.
HidDevice::HidDevice(Core& core, ReportPeer& peer)
    : core_(core), peer_(peer), port_(core.nextPort()) {}

HidDevice::~HidDevice() = default;

// ---- HidModule -----------------------------------------------------------------

bool HidDevice::plugged() const {
    std::lock_guard<std::mutex> g(core_.lock);
    return current_ != nullptr;
}

// Waits until the plugged state equals state; plug and unplug notify changed_.
bool HidDevice::waitPlugged(bool state, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(core_.lock);
    return changed_.wait_for(l, timeout, [&] { return (current_ != nullptr) == state; });
}

// After an unplug, the last node name stays available from old_. The result is empty if the device
// was never plugged.
std::string HidDevice::hidrawNode() const {
    std::lock_guard<std::mutex> g(core_.lock);
    if (current_ != nullptr) {
        return current_->hidrawNode;
    }
    return old_.empty() ? std::string() : old_.back()->hidrawNode;
}

std::vector<std::vector<uint8_t>> HidDevice::outputReports() const {
    std::lock_guard<std::mutex> g(core_.lock);
    return outputLog_;
}

// ---- Device --------------------------------------------------------------------

void HidDevice::service(Clock::time_point now) {
    // Pulls only while the peer reports presence at now, and never into an enumeration that is
    // gone.
    if (!retired_ && current_ != nullptr && !current_->gone && peer_.present(now)) {
        pull(now);
    }
}

Clock::time_point HidDevice::nextWakeup(Clock::time_point) const {
    // Once retired, the device never asks to be woken.
    return retired_ ? Clock::time_point::max() : peer_.nextWakeup();
}

bool HidDevice::needsReconcile(Clock::time_point now) const {
    if (retired_) {
        return false;
    }
    // A mismatch between the peer's presence and having a current enumeration means a plug or an
    // unplug is due.
    return peer_.present(now) != (current_ != nullptr);
}

void HidDevice::reconcile() {
    bool wanted = false;
    bool have = false;
    {
        std::lock_guard<std::mutex> g(core_.lock);
        if (retired_) {
            return;
        }
        wanted = peer_.present(Clock::now());
        have = current_ != nullptr;
    }
    // State is read under the lock, but plug and unplug run after it is released: each takes
    // core_.lock itself, and std::mutex is not recursive.
    if (have && !wanted) {
        unplug();
    } else if (!have && wanted) {
        try {
            plug();
        } catch (const std::exception& e) {
            // A failed plug is reported and leaves the device unplugged, so needsReconcile stays
            // true and a later reconcile can retry.
            std::fprintf(stderr, "qbsim usb: cannot plug HID device: %s\n", e.what());
        }
    }
}

void HidDevice::retire() {
    // unplug first moves any current enumeration into old_, so the swap below collects it too and
    // each one is killed.
    unplug();
    std::vector<std::unique_ptr<Enumeration>> old;
    {
        std::lock_guard<std::mutex> g(core_.lock);
        retired_ = true;
        old.swap(old_);
    }
    for (auto& e : old) {
        kill(*e);
    }
}

// ---- enumeration -----------------------------------------------------------------

void HidDevice::plug() {
    // Builds names, descriptors and records before touching shared state, and publishes current_
    // only after all of them were attached. Example: vendor 0x1234, product 0xABCD, hidraw index 0
    // and port 2 give the hid syspath .../usb1/1-2/1-2:1.0/0003:1234:ABCD.0001 and the node
    // /dev/hidraw0.
    const HidIdentity id = peer_.hidIdentity();
    auto e = std::make_unique<Enumeration>(*this);
    e->devnum = core_.nextDevnum();
    e->usbNode = Core::devnodeFor(e->devnum);
    // Drawn from the process-wide counter, so indexes are never reused, even across devices.
    e->hidrawIndex = gHidrawIndex++;
    e->hidrawNode = "/dev/hidraw" + std::to_string(e->hidrawIndex);
    const std::string port = std::to_string(port_);
    e->usbSyspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + port;
    e->interfaceSyspath = e->usbSyspath + "/1-" + port + ":1.0";
    e->hidSyspath = e->interfaceSyspath + "/0003:" + HEX4(id.vendorId) + ":" + HEX4(id.productId) +
                    "." + HEX4(e->hidrawIndex + 1);
    e->hidrawSyspath = e->hidSyspath + "/hidraw/hidraw" + std::to_string(e->hidrawIndex);

    DeviceSpec spec;
    spec.vendorId = id.vendorId;
    spec.productId = id.productId;
    spec.manufacturer = id.manufacturer;
    spec.product = id.product;
    spec.serial = id.serial;
    spec.interfaces.push_back({0, 3, 0, 0, {{0x81, 3, 64}, {0x01, 3, 64}}});
    std::vector<uint8_t> descriptors = deviceDescriptor(spec);
    const auto config = configurationDescriptor(spec);
    descriptors.insert(descriptors.end(), config.begin(), config.end());

    std::string r;
    auto line = [&r](const std::string& text) { r += text + "\n"; };
    // Appends a literal backslash and n before each line end, so every attribute value ends in an
    // escaped newline.
    auto attribute = [&r](const std::string& name, const std::string& value) {
        r += "A: " + name + "=" + value + "\\n\n";
    };
    // The minor is devnum - 1: devnum 3 gives minor 2.
    const std::string usbMinor = std::to_string(e->devnum - 1);
    const std::string product = hex4(id.vendorId) + "/" + hex4(id.productId) + "/100";
    // The USB device.
    line("P: " + e->usbSyspath.substr(4));
    line("N: " + e->usbNode.substr(5));
    line("E: SUBSYSTEM=usb");
    line("E: DEVTYPE=usb_device");
    line("E: DRIVER=usb");
    line("E: DEVNAME=" + e->usbNode);
    line("E: BUSNUM=001");
    char devnum[8];
    // DEVNUM is zero-padded to three digits (5 gives "005"), while the devnum attribute below is
    // unpadded.
    std::snprintf(devnum, sizeof devnum, "%03u", e->devnum);
    line(std::string("E: DEVNUM=") + devnum);
    line("E: MAJOR=" + std::to_string(kUsbDeviceMajor));
    line("E: MINOR=" + usbMinor);
    line("E: PRODUCT=" + product);
    attribute("busnum", "1");
    attribute("devnum", std::to_string(e->devnum));
    attribute("devpath", port);
    attribute("speed", "12");
    attribute("bConfigurationValue", "1");
    attribute("bNumConfigurations", "1");
    attribute("bDeviceClass", "00");
    attribute("idVendor", hex4(id.vendorId));
    attribute("idProduct", hex4(id.productId));
    attribute("bcdDevice", "0100");
    attribute("manufacturer", id.manufacturer);
    attribute("product", id.product);
    // The serial attribute is written only when non-empty.
    if (!id.serial.empty()) {
        attribute("serial", id.serial);
    }
    line("A: dev=" + std::to_string(kUsbDeviceMajor) + ":" + usbMinor);
    line("H: descriptors=" + hex(descriptors));
    const std::string usbRecord = r;

    // Its HID interface.
    r.clear();
    line("P: " + e->interfaceSyspath.substr(4));
    line("E: SUBSYSTEM=usb");
    line("E: DEVTYPE=usb_interface");
    line("E: DRIVER=usbhid");
    line("E: PRODUCT=" + product);
    line("E: INTERFACE=3/0/0");
    attribute("bInterfaceNumber", "00");
    attribute("bAlternateSetting", " 0");
    attribute("bInterfaceClass", "03");
    attribute("bInterfaceSubClass", "00");
    attribute("bInterfaceProtocol", "00");
    attribute("bNumEndpoints", "02");
    const std::string interfaceRecord = r;

    // The hid node, whose uevent hidapi reads for the ids and strings.
    r.clear();
    line("P: " + e->hidSyspath.substr(4));
    line("E: SUBSYSTEM=hid");
    line("E: DRIVER=hid-generic");
    line("E: HID_ID=0003:" + HEX8(id.vendorId) + ":" + HEX8(id.productId));
    line("E: HID_NAME=" + id.manufacturer + " " + id.product);
    line("E: HID_PHYS=usb-0000:00:14.0-" + port + "/input0");
    line("E: HID_UNIQ=" + id.serial);
    line("E: MODALIAS=hid:b0003g0001v" + HEX8(id.vendorId) + "p" + HEX8(id.productId));
    line("H: report_descriptor=" + hex(id.reportDescriptor));
    const std::string hidRecord = r;

    // The hidraw node.
    r.clear();
    const std::string hidrawMinor = std::to_string(e->hidrawIndex);
    line("P: " + e->hidrawSyspath.substr(4));
    line("N: " + e->hidrawNode.substr(5));
    line("L: device=../../"); // hidapi reads the hid device's ids through this link
    line("E: SUBSYSTEM=hidraw");
    line("E: DEVNAME=" + e->hidrawNode);
    line("E: MAJOR=" + std::to_string(kHidrawMajor));
    line("E: MINOR=" + hidrawMinor);
    line("A: dev=" + std::to_string(kHidrawMajor) + ":" + hidrawMinor);
    const std::string hidrawRecord = r;

    // Handlers are attached before the records are added. On any failure all of it is undone, and
    // the exception goes on to reconcile.
    e->base = core_.attachHandler(e->hidrawNode, e.get());
    e->usbBase = core_.attachHandler(e->usbNode, &e->usbNodeHandler);
    try {
        core_.addRecord(usbRecord);
        core_.addRecord(interfaceRecord);
        core_.addRecord(hidRecord);
        core_.addRecord(hidrawRecord);
        e->fifo = core_.makeFifoNode(e->hidrawNode);
    } catch (...) {
        core_.detachHandler(e->hidrawNode, e->base);
        core_.detachHandler(e->usbNode, e->usbBase);
        // Closed only if makeFifoNode got as far as producing one.
        if (e->fifo >= 0) {
            close(e->fifo);
        }
        core_.removeDevice(e->usbSyspath);
        throw;
    }
    UeventDevice usbEvent;
    usbEvent.syspath = e->usbSyspath;
    usbEvent.subsystem = "usb";
    usbEvent.devtype = "usb_device";
    usbEvent.devname = e->usbNode;
    usbEvent.properties = {{"PRODUCT", product},
                           {"BUSNUM", "001"},
                           {"DEVNUM", devnum},
                           {"MAJOR", std::to_string(kUsbDeviceMajor)},
                           {"MINOR", usbMinor}};
    UeventDevice rawEvent;
    rawEvent.syspath = e->hidrawSyspath;
    rawEvent.subsystem = "hidraw";
    rawEvent.devname = e->hidrawNode;
    rawEvent.properties = {{"MAJOR", std::to_string(kHidrawMajor)}, {"MINOR", hidrawMinor}};
    {
        std::lock_guard<std::mutex> g(core_.lock);
        // Cleared so that reports queued for an earlier enumeration never reach this one.
        input_.clear();
        current_ = std::move(e);
        updateFifo(*current_);
    }
    // Uevents go out after the lock is dropped, usb device first, then hidraw; unplug sends them
    // in the reverse order.
    core_.uevent(usbEvent, "add");
    core_.uevent(rawEvent, "add");
    changed_.notify_all();
}

void HidDevice::unplug() {
    Enumeration* e = nullptr;
    {
        std::lock_guard<std::mutex> g(core_.lock);
        if (current_ == nullptr) {
            return;
        }
        e = current_.get();
        e->gone = true; // from here on calls fail with ENODEV
        updateFifo(*e);
        // Kept in old_ with its handlers still attached, so clients that hold it open get ENODEV
        // until kill.
        old_.push_back(std::move(current_));
    }
    changed_.notify_all();
    UeventDevice rawEvent;
    rawEvent.syspath = e->hidrawSyspath;
    rawEvent.subsystem = "hidraw";
    rawEvent.devname = e->hidrawNode;
    core_.uevent(rawEvent, "remove");
    UeventDevice usbEvent;
    usbEvent.syspath = e->usbSyspath;
    usbEvent.subsystem = "usb";
    usbEvent.devtype = "usb_device";
    usbEvent.devname = e->usbNode;
    core_.uevent(usbEvent, "remove");
    // Records are removed innermost first, from hidraw up to the usb device.
    core_.removeDevice(e->hidrawSyspath);
    core_.removeDevice(e->hidSyspath);
    core_.removeDevice(e->interfaceSyspath);
    core_.removeDevice(e->usbSyspath);
    core_.flushCompletions();
}

// Final teardown of an unplugged enumeration. The fifo is closed under the lock, pending
// completions are flushed, then the handlers are detached so the nodes stop answering.
void HidDevice::kill(Enumeration& e) {
    {
        std::lock_guard<std::mutex> g(core_.lock);
        e.gone = true;
        if (e.fifo >= 0) {
            close(e.fifo);
            e.fifo = -1;
        }
    }
    core_.flushCompletions();
    core_.detachHandler(e.hidrawNode, e.base);
    core_.detachHandler(e.usbNode, e.usbBase);
    e.base = nullptr;
    e.usbBase = nullptr;
}

// ---- client calls ------------------------------------------------------------------

bool HidDevice::onIoctl(Enumeration& e, UMockdevIoctlClient* client) {
    // Any call on an enumeration that was already unplugged fails with ENODEV.
    if (e.gone) {
        core_.complete(client, -1, ENODEV);
        return true;
    }
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const HidIdentity id = peer_.hidIdentity();
    GError* error = nullptr;
    // Each branch resolves the caller's buffer at the size of its struct; a failed resolve
    // completes with EFAULT.
    if (request == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
        g_clear_error(&error);
        if (d == nullptr) {
            core_.complete(client, -1, EFAULT);
            return true;
        }
        const int size = static_cast<int>(id.reportDescriptor.size());
        std::memcpy(d->data, &size, sizeof size);
        g_object_unref(d);
        core_.complete(client, 0, 0);
    } else if (request == HIDIOCGRDESC) {
        UMockdevIoctlData* d =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
        g_clear_error(&error);
        if (d == nullptr) {
            core_.complete(client, -1, EFAULT);
            return true;
        }
        hidraw_report_descriptor desc{};
        std::memcpy(&desc, d->data, sizeof desc);
        // Copies no more than the caller's size, the descriptor's size or HID_MAX_DESCRIPTOR_SIZE.
        // A caller size of 64 with a 34-byte descriptor copies 34, and size is written back as the
        // count copied.
        const size_t n = std::min<size_t>(
            {desc.size, id.reportDescriptor.size(), static_cast<size_t>(HID_MAX_DESCRIPTOR_SIZE)});
        desc.size = static_cast<__u32>(n);
        std::memcpy(desc.value, id.reportDescriptor.data(), n);
        std::memcpy(d->data, &desc, sizeof desc);
        g_object_unref(d);
        core_.complete(client, 0, 0);
    } else if (request == HIDIOCGRAWINFO) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), &error);
        g_clear_error(&error);
        if (d == nullptr) {
            core_.complete(client, -1, EFAULT);
            return true;
        }
        hidraw_devinfo info{};
        info.bustype = 3; // BUS_USB
        // The ids are cast into the struct's signed 16-bit fields.
        info.vendor = static_cast<__s16>(id.vendorId);
        info.product = static_cast<__s16>(id.productId);
        std::memcpy(d->data, &info, sizeof info);
        g_object_unref(d);
        core_.complete(client, 0, 0);
    } else {
        // Any other request fails with ENOTTY.
        core_.complete(client, -1, ENOTTY);
    }
    return true;
}

bool HidDevice::onWrite(Enumeration& e, UMockdevIoctlClient* client) {
    if (e.gone) {
        core_.complete(client, -1, ENODEV);
        return true;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // A non-positive data length counts as 0 and fails with EINVAL.
    const size_t length = arg->data_len > 0 ? static_cast<size_t>(arg->data_len) : 0;
    const auto now = Clock::now();
    if (length == 0) {
        core_.complete(client, -1, EINVAL);
        return true;
    }
    // Every accepted report is logged in full before the peer sees it; outputReports returns a
    // copy of this log.
    outputLog_.emplace_back(arg->data, arg->data + length);
    peer_.outputReport(arg->data, length, now);
    // Completes with the full length, then pulls at once, so replies the peer produced are queued
    // before the client's next read.
    core_.complete(client, static_cast<long>(length), 0);
    pull(now);
    // Leaving or replies show at the next service pass.
    core_.pokeLocked();
    return true;
}

bool HidDevice::onRead(Enumeration& e, UMockdevIoctlClient* client) {
    if (e.gone) {
        core_.complete(client, -1, ENODEV);
        return true;
    }
    // Pulls first, so reports that became due since the last service pass are returned now.
    pull(Clock::now());
    if (input_.empty()) {
        // EAGAIN when nothing is queued, like a non-blocking hidraw read.
        core_.complete(client, -1, EAGAIN);
        return true;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::vector<uint8_t> report = std::move(input_.front());
    input_.pop_front();
    // A report longer than the buffer is cut and the rest dropped: a 65-byte report into a 64-byte
    // buffer returns 64.
    const size_t n = std::min<size_t>(report.size(), arg->data_len > 0 ? arg->data_len : 0);
    std::memcpy(arg->data, report.data(), n);
    core_.complete(client, static_cast<long>(n), 0);
    // Clears the fifo's readability once the last queued report has been taken.
    updateFifo(e);
    return true;
}

void HidDevice::pull(Clock::time_point now) {
    if (current_ == nullptr || current_->gone) {
        return;
    }
    // Drains the peer until it returns an empty report, so an empty report ends the pull and is
    // never queued.
    for (;;) {
        std::vector<uint8_t> report = peer_.inputReport(now);
        if (report.empty()) {
            break;
        }
        input_.push_back(std::move(report));
    }
    updateFifo(*current_);
}

// Mirrors the report queue in the fifo, so that polling the node reports readiness.
void HidDevice::updateFifo(Enumeration& e) {
    if (e.fifo < 0) {
        return;
    }
    // Readable while a report waits, and for good once gone (the read then
    // fails with ENODEV).
    const bool want = e.gone || (&e == current_.get() && !input_.empty());
    // Only the current enumeration reflects input_; an old one turns readable only once it is
    // gone.
    if (want && !e.readable) {
        const char one = 1;
        // readable records whether the fifo holds a byte, so at most one is written. A failed
        // write leaves it false, and the next call tries again.
        e.readable = write(e.fifo, &one, 1) == 1;
    } else if (!want && e.readable) {
        char drain[64];
        while (read(e.fifo, drain, sizeof drain) > 0) {
        }
        e.readable = false;
    }
}

} // namespace qbsim::usb::detail
