// The USB device context under the USB stream: the driver's own record of
// one module, with libusb's handle. Only the USB units and white-box tests
// see it.
#ifndef QB_QBUSB_DEVICE_H
#define QB_QBUSB_DEVICE_H

#include "qbusb_driver.h"

#include <atomic>
#include <cstdint>
#include <libusb.h>
#include <mutex>

// One module's USB device context.
struct qbusb_device {
    int mode; // QBUSB_MODE_LIBUSB or QBUSB_MODE_KERNEL
    char serial[QBUSB_SERIAL_TEXT];
    int fd;                       // kernel mode; 0 when not open
    libusb_device_handle* handle; // libusb mode; null when not open
    std::atomic<int> state;       // QBUSB_STATE_..., 0 when not made by qbusb_create_usb
    uint8_t interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    // Read side only.
    uint8_t receiveBuffer[QBUSB_RECEIVE_BUFFER];
    int receiveCount;    // unread bytes
    int receivePosition; // index of the next unread byte
    // Consecutive I/O errors, shared by the reading and the writing thread.
    std::atomic<uint8_t> ioErrors;
    // Keeps the state and the error count consistent between the reading
    // and the writing thread.
    std::mutex toleranceLock;
};

#endif
