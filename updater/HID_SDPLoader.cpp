#include "HID_SDPLoader.h"

#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Why hid_open found no device to open: EACCES when the device is there and
// opening its node is refused. hid_open's own errno is taken when it says
// so; otherwise the node of the first matching device is tried (hid_open
// may have cleared errno on its way out).
int sRefusal(uint16_t vendorId, uint16_t productId, int openErrno) {
    if (openErrno == EACCES || openErrno == EPERM) {
        return EACCES;
    }
    int result = openErrno;
    hid_device_info* devices = hid_enumerate(vendorId, productId);
    if (devices != nullptr && devices->path != nullptr) {
        const int fd = open(devices->path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        } else if (errno == EACCES || errno == EPERM) {
            result = EACCES;
        }
    }
    hid_free_enumeration(devices);
    return result;
}

} // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId)
    : vendorId_(vendorId), productId_(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (handle_ != nullptr) {
        hid_close(handle_);
        handle_ = nullptr;
    }
    if (initialised_) {
        hid_exit();
    }
}

bool HID_SDPLoader::init() {
    if (!initialised_) {
        if (hid_init() != 0) {
            return false;
        }
        initialised_ = true;
    }
    if (handle_ == nullptr) {
        errno = 0;
        handle_ = hid_open(vendorId_, productId_, nullptr);
        openError_ = handle_ == nullptr ? sRefusal(vendorId_, productId_, errno) : 0;
    }
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
    return handle_ != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (handle_ == nullptr || bytes.empty()) {
        return -1;
    }
    return hid_write(handle_, bytes.data(), bytes.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs) {
    if (handle_ == nullptr) {
        return -1;
    }
    const size_t before = bytes.size();
    for (;;) {
        uint8_t report[REPORT_BUFFER];
        std::memset(report, 0, sizeof report);
        const int n = hid_read_timeout(handle_, report, sizeof report, timeoutMs);
        if (n <= 0 || AppendReport(bytes, report, static_cast<size_t>(n))) {
            break;
        }
    }
    return static_cast<ssize_t>(bytes.size() - before);
}

bool HID_SDPLoader::AppendReport(std::vector<uint8_t>& bytes, const uint8_t* report,
                                 size_t length) {
    length = std::min(length, REPORT_BUFFER);
    const size_t count = report[0] == 3 ? 5 : length;
    bytes.insert(bytes.end(), report, report + count);
    return report[0] == 4; // the reply is complete
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t index,
                                      uint32_t& word) {
    // Report 3 (the security-mode word) and report 4 (the status or data),
    // nothing else: readData collects whatever reports come.
    if (bytes.size() != REPLY_SIZE || bytes[0] != 3 || bytes[5] != 4 || index > 15) {
        return false;
    }
    word |= static_cast<uint32_t>(bytes[index + 6]) | static_cast<uint32_t>(bytes[index + 7]) << 8 |
            static_cast<uint32_t>(bytes[index + 8]) << 16 |
            static_cast<uint32_t>(bytes[index + 9]) << 24;
    return true;
}
