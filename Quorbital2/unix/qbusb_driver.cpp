/*
 * Drives one USB-attached module through one of two back ends, chosen by the mode fixed when its
 * context is made. The libusb back end enumerates the bus, matches the module by its serial-number
 * string descriptor, claims its interface and moves bytes in bulk transfers. The kernel back end
 * opens the driver's node as a file and uses poll, read and write. The dispatch functions check
 * arguments and pass each call to the back end the mode names. A context goes through create,
 * open, reads and writes, then close and destroy. The libusb side tracks this in the atomic state
 * and, under the context's tolerance lock, fails the device for good after too many consecutive
 * I/O errors from the reading and writing threads; one libusb context, started lazily under its
 * own mutex, serves the whole process.
 */
#include "qbusb_device.h"

#include "aDebugging.h"
#include "aFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <unistd.h>

namespace {

// Serialises starting and ending the process-wide libusb context. Readers of the context go
// through the atomic below without taking this lock.
std::mutex sLibusbLock;
std::atomic<libusb_context*> sLibusbContext{nullptr};

bool sLibusbMode(const qbusb_device* context) {
    return context->mode == QBUSB_MODE_LIBUSB;
}

// Builds the node path from the serial text as it is stored. qbusb_is_kernel_driver_installed
// builds the same path from a number with %08X.
void sNodePath(const char* serialText, char* path, size_t size) {
    std::snprintf(path, size, "/dev/quorbital.%s", serialText);
}

// Clears the whole field and copies at most its size minus one, so the stored serial is always
// NUL-terminated, even when serialText is longer.
void sCopySerial(qbusb_device* context, const char* serialText) {
    std::memset(context->serial, 0, sizeof context->serial);
    std::strncpy(context->serial, serialText, sizeof context->serial - 1);
}

// Error tolerance of the libusb paths, applied to every read and write
// result: up to QBUSB_ERROR_TOLERANCE consecutive I/O errors are reported as
// success, the next one fails the device for good (state 5). Any other
// result resets the count. A failed device answers aErrIO whatever the count
// (which stops at 255 rather than wrapping back into the tolerated range).
aErr _handleErrorTolerance(qbusb_device* context, aErr result) {
    std::lock_guard<std::mutex> g(context->toleranceLock);
    // Any result other than aErrIO clears the streak, aErrNotReady and aErrWrite included.
    if (result != aErrIO) {
        context->ioErrors = 0;
        return result;
    }
    // The count rises before the failed-state check, so errors after failure still accumulate, up
    // to 255.
    const uint8_t before = context->ioErrors;
    if (before < 255) {
        context->ioErrors = static_cast<uint8_t>(before + 1);
    }
    if (context->state == QBUSB_STATE_FAILED) {
        return aErrIO;
    }
    // With the tolerance of four that the USB stream describes: errors seen with before at 0, 1, 2
    // and 3 answer aErrNone. The fifth sees before at 4, sets state FAILED and answers aErrIO.
    // Every later error meets the failed state at once.
    if (before < QBUSB_ERROR_TOLERANCE) {
        return aErrNone;
    }
    context->state = QBUSB_STATE_FAILED;
    return aErrIO;
}

// What a transfer asked for in a state other than 4 answers.
aErr sStateResult(int state, const char* direction) {
    // CLOSED answers aErrConnection, and CREATED or FOUND (not yet claimed) answer aErrNotReady.
    // Anything else, FAILED included, answers aErrIO. Callers pass each answer through the
    // tolerance, so aErrNotReady clears the streak and aErrIO adds to it.
    switch (state) {
    case QBUSB_STATE_CLOSED:
        return aErrConnection;
    case QBUSB_STATE_CREATED:
    case QBUSB_STATE_FOUND:
        return aErrNotReady;
    default:
        aQuorbitalDebug(aQB_DEBUG_USB, "libusb %s error dev state: %d\n", direction, state);
        return aErrIO;
    }
}

// Zeroes *transferred first, so a caller that clamps it never reads a stale count. The length is
// narrowed to int for libusb; callers keep it within one chunk or the IN size.
int sBulk(qbusb_device* context, uint8_t endpoint, uint8_t* data, size_t length, int* transferred,
          unsigned timeoutMs) {
    *transferred = 0;
    return libusb_bulk_transfer(context->handle, endpoint, data, static_cast<int>(length),
                                transferred, timeoutMs);
}

} // namespace

// ---- the process-wide libusb context ----------------------------------------

libusb_context* Quorbital_libusb_context() {
    // Null until Quorbital_libusb_init succeeds, and null again after Quorbital_libusb_exit.
    return sLibusbContext.load();
}

aErr Quorbital_libusb_init() {
    // Two streams opened at once must not make two contexts.
    std::lock_guard<std::mutex> g(sLibusbLock);
    if (sLibusbContext.load() != nullptr) {
        return aErrNone;
    }
    libusb_context* ctx = nullptr;
    // On failure the stored context stays null, so a later call tries libusb_init again.
    if (libusb_init(&ctx) != 0) {
        return aErrInitialization;
    }
    sLibusbContext = ctx;
    return aErrNone;
}

void Quorbital_libusb_exit() {
    std::lock_guard<std::mutex> g(sLibusbLock);
    // The exchange clears the stored pointer before libusb_exit. Lookups then answer null, and a
    // later init makes a fresh context.
    libusb_context* ctx = sLibusbContext.exchange(nullptr);
    if (ctx != nullptr) {
        libusb_exit(ctx);
    }
}

// ---- module test and endpoints ----------------------------------------------

bool is_quorbital_device(libusb_device* device) {
    libusb_device_descriptor d;
    if (device == nullptr || libusb_get_device_descriptor(device, &d) != 0) {
        return false;
    }
    // A module of the family: the vendor id matches and bit 15 of the product id is clear. A null
    // device or an unreadable descriptor counts as none.
    return d.idVendor == QUORBITAL_VENDOR_ID && (d.idProduct & 0x8000) == 0;
}

// Counts the family's modules that libusb lists but refuses to open with LIBUSB_ERROR_ACCESS, and
// writes the bus path of the first into firstPath. Other open failures are not counted, and a
// module that opens is closed at once. Answers 0 when no libusb context can be started.
uint32_t qbusb_refused_devices(char* firstPath, size_t size) {
    if (firstPath != nullptr && size > 0) {
        firstPath[0] = '\0';
    }
    if (Quorbital_libusb_context() == nullptr && Quorbital_libusb_init() != aErrNone) {
        return 0;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(Quorbital_libusb_context(), &list);
    uint32_t refused = 0;
    for (ssize_t i = 0; i < count; ++i) {
        if (!is_quorbital_device(list[i])) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(list[i], &handle);
        if (opened == 0) {
            libusb_close(handle);
        } else if (opened == LIBUSB_ERROR_ACCESS) {
            if (refused == 0 && firstPath != nullptr && size > 0) {
                std::snprintf(firstPath, size, "/dev/bus/usb/%03u/%03u",
                              unsigned{libusb_get_bus_number(list[i])},
                              unsigned{libusb_get_device_address(list[i])});
            }
            ++refused;
        }
    }
    // A negative count is an enumeration error with no list to free; the loop above then ran zero
    // times.
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    return refused;
}

// Scans every alternate setting of every interface in configuration 0 for the family's class,
// subclass and protocol. A later match overwrites the interface number and endpoints of an earlier
// one. Succeeds only when at least one IN and one OUT endpoint were seen.
int find_usb_endpoints(qbusb_device* context) {
    if (context == nullptr || context->handle == nullptr) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    libusb_device* device = libusb_get_device(context->handle);
    libusb_device_descriptor d;
    int rc = libusb_get_device_descriptor(device, &d);
    if (rc != 0) {
        return rc;
    }
    libusb_config_descriptor* config = nullptr;
    rc = libusb_get_config_descriptor(device, 0, &config);
    if (rc != 0) {
        return rc;
    }
    bool haveIn = false;
    bool haveOut = false;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor& s = itf.altsetting[a];
            if (s.bInterfaceClass != QBUSB_INTERFACE_CLASS ||
                s.bInterfaceSubClass != QBUSB_INTERFACE_SUBCLASS ||
                s.bInterfaceProtocol != QBUSB_INTERFACE_PROTOCOL) {
                continue;
            }
            context->interfaceNumber = s.bInterfaceNumber;
            for (int e = 0; e < s.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = s.endpoint[e];
                // Bit 1 of the transfer type is set only for bulk (2) and interrupt (3).
                if ((ep.bmAttributes & 0x02) == 0) {
                    continue; // control or isochronous
                }
                // Bit 7 of the endpoint address marks the IN direction.
                if ((ep.bEndpointAddress & 0x80) != 0) {
                    context->inEndpoint = ep.bEndpointAddress;
                    haveIn = true;
                } else {
                    context->outEndpoint = ep.bEndpointAddress;
                    haveOut = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    return haveIn && haveOut ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

// ---- device contexts ---------------------------------------------------------

bool qbusb_is_kernel_driver_installed(uint32_t serialNumber) {
    // Checks only that the node exists, not whether this user may open it.
    char path[64];
    std::snprintf(path, sizeof path, "/dev/quorbital.%08X", serialNumber);
    return aFile_Exists(path);
}

// Answers null when memory is short. Value-initialisation zeroes fd, handle, the counters and the
// buffer. State CREATED marks a context made here; the libusb open refuses state 0 with
// aErrResource.
qbusb_device* qbusb_create_usb(int mode) {
    auto* context = new (std::nothrow) qbusb_device{};
    if (context == nullptr) {
        return nullptr;
    }
    context->mode = mode;
    context->state = QBUSB_STATE_CREATED;
    context->receivePosition = 0;
    if (mode == QBUSB_MODE_LIBUSB && Quorbital_libusb_context() == nullptr) {
        // A failure shows when the open finds no context.
        (void)Quorbital_libusb_init();
    }
    return context;
}

// Closes any handle or descriptor still held and clears state. It then frees the context and nulls
// the caller's pointer. aErrParam for a null reference or a null context.
aErr qbusb_destroy(qbusb_device** contextReference) {
    if (contextReference == nullptr || *contextReference == nullptr) {
        return aErrParam;
    }
    qbusb_device* context = *contextReference;
    if (context->handle != nullptr) {
        libusb_close(context->handle);
        context->handle = nullptr;
    }
    if (context->fd > 0) {
        close(context->fd);
        context->fd = 0;
    }
    context->state = 0;
    delete context;
    *contextReference = nullptr;
    return aErrNone;
}

// ---- dispatch -----------------------------------------------------------------

aErr qbusb_open_quorbital_device(qbusb_device* context, const char* serialText) {
    if (context == nullptr || serialText == nullptr) {
        return aErrParam;
    }
    // The mode fixed at creation picks the back end. Each back end checks the mode again and
    // answers aErrMode on a mismatch.
    return sLibusbMode(context) ? qbusb_open_quorbital_USBlib_device(context, serialText)
                                : qbusb_open_quorbital_kernel_device(context, serialText);
}

aErr qbusb_write_to_device(qbusb_device* context, const uint8_t* data, uint64_t length) {
    // A null data pointer is accepted only with length 0.
    if (context == nullptr || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    return sLibusbMode(context) ? qbusb_write_to_USBlib_device(context, data, length)
                                : qbusb_write_to_kernel_device(context, data, length);
}

aErr qbusb_get_from_device(qbusb_device* context, uint8_t* byteOut) {
    if (context == nullptr || byteOut == nullptr) {
        return aErrParam;
    }
    return sLibusbMode(context) ? qbusb_get_from_USBlib_device(context, byteOut)
                                : qbusb_get_from_kernel_device(context, byteOut);
}

aErr qbusb_close_quorbital_device(qbusb_device* context) {
    if (context == nullptr) {
        return aErrParam;
    }
    return sLibusbMode(context) ? qbusb_close_quorbital_USBlib_device(context)
                                : qbusb_close_quorbital_kernel_device(context);
}

// ---- libusb mode --------------------------------------------------------------

aErr qbusb_open_quorbital_USBlib_device(qbusb_device* context, const char* serialText) {
    if (context == nullptr || serialText == nullptr) {
        return aErrParam;
    }
    if (!sLibusbMode(context)) {
        return aErrMode;
    }
    if (context->state == 0) {
        return aErrResource;
    }
    libusb_context* ctx = Quorbital_libusb_context();
    if (ctx == nullptr) {
        return aErrInitialization; // libusb could not start
    }
    // Stays aErrNotFound when no listed module's serial matches.
    aErr result = aErrNotFound;
    // A module this user may not open cannot tell its serial number: when
    // no module matches and one refused us, the answer is that permission
    // was refused rather than that the module is not there.
    bool refused = false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < count; ++i) {
        if (!is_quorbital_device(list[i])) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(list[i], &handle);
        if (opened != 0) {
            refused = refused || opened == LIBUSB_ERROR_ACCESS;
            continue;
        }
        libusb_device_descriptor d;
        unsigned char text[50] = {};
        // Exactly the eight upper-case digits: no other spelling matches.
        if (libusb_get_device_descriptor(list[i], &d) != 0 ||
            libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, text, sizeof text) < 0 ||
            std::strcmp(reinterpret_cast<const char*>(text), serialText) != 0) {
            libusb_close(handle);
            continue;
        }
        // State FOUND while the endpoints are read. Any failure below closes the handle, sets
        // CLOSED and ends the loop, so no later module with the same serial is tried.
        sCopySerial(context, serialText);
        context->handle = handle;
        context->state = QBUSB_STATE_FOUND;
        if (find_usb_endpoints(context) != 0) {
            context->state = QBUSB_STATE_CLOSED;
            libusb_close(handle);
            context->handle = nullptr;
            result = aErrConfiguration;
            break;
        }
        const int rc = libusb_claim_interface(handle, context->interfaceNumber);
        if (rc == 0) {
            context->state = QBUSB_STATE_OPEN;
            // A fresh claim starts with no error streak.
            context->ioErrors = 0;
            result = aErrNone;
        } else {
            // A busy or vanished device gives aErrBusy, refused access gives aErrPermission, and
            // any other claim failure gives aErrUnknown.
            result = rc == LIBUSB_ERROR_BUSY || rc == LIBUSB_ERROR_NO_DEVICE ? aErrBusy
                     : rc == LIBUSB_ERROR_ACCESS                             ? aErrPermission
                                                                             : aErrUnknown;
            context->state = QBUSB_STATE_CLOSED;
            libusb_close(handle);
            context->handle = nullptr;
        }
        break; // the first matching module decides
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    // Example: two family modules, one refusing access and one with another serial. The loop ends
    // with aErrNotFound and refused set, so the caller gets aErrPermission.
    if (result == aErrNotFound && refused) {
        result = aErrPermission;
    }
    return result;
}

aErr qbusb_write_to_USBlib_device(qbusb_device* context, const uint8_t* data, uint64_t length) {
    if (context == nullptr || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    if (!sLibusbMode(context)) {
        return aErrMode;
    }
    // Outside OPEN the state's answer still passes the tolerance. A write to a FAILED device
    // counts as one more I/O error, and a write to a CREATED device clears the streak.
    const int state = context->state;
    if (state != QBUSB_STATE_OPEN) {
        return _handleErrorTolerance(context, sStateResult(state, "WRITE"));
    }
    aErr result = aErrNone;
    // Bytes the module has taken. A transfer that fails part-way has still
    // delivered what it reports as transferred, and a link carries no
    // checksum: every attempt goes on from the first byte not taken, so that
    // no byte reaches the module twice.
    uint64_t done = 0;
    // Each attempt sends at most one chunk, starting at done. A clean 120-byte write with 50-byte
    // chunks takes three attempts of 50, 50 and 20 bytes. A length needing more chunks than
    // QBUSB_WRITE_ATTEMPTS allows ends with bytes left over.
    for (int attempt = 0; done < length && attempt < QBUSB_WRITE_ATTEMPTS; ++attempt) {
        const size_t chunk =
            static_cast<size_t>(std::min<uint64_t>(QBUSB_OUT_CHUNK, length - done));
        // A zero-filled local copy gives the transfer a writable buffer of at most one chunk.
        uint8_t buffer[QBUSB_OUT_CHUNK] = {};
        std::memcpy(buffer, data + done, chunk);
        int transferred = 0;
        int rc =
            sBulk(context, context->outEndpoint, buffer, chunk, &transferred, QBUSB_OUT_TIMEOUT_MS);
        if (rc == 0) {
            done += chunk;
            continue;
        }
        // transferred is clamped to 0..chunk, so a bad count cannot move done past the chunk.
        const size_t taken =
            static_cast<size_t>(std::clamp<int>(transferred, 0, static_cast<int>(chunk)));
        done += taken;
        if (rc == LIBUSB_ERROR_PIPE) {
            // A stalled endpoint: clear it and send the rest in the next attempt.
            const int cleared = libusb_clear_halt(context->handle, context->outEndpoint);
            if (cleared != 0) {
                aQuorbitalDebug(aQB_DEBUG_USB, "libusb WRITE error clearing halt: %d\n", cleared);
                // A failed clear marks the call aErrIO, but the remaining attempts still run.
                result = aErrIO;
            }
            continue;
        }
        // Any other error: send at once what the failed transfer did not take.
        int more = 0;
        // This retry does not use up an attempt. Whatever it takes is added to done, and a second
        // failure marks aErrIO.
        rc = sBulk(context, context->outEndpoint, buffer + taken, chunk - taken, &more,
                   QBUSB_OUT_TIMEOUT_MS);
        if (rc == 0) {
            done += chunk - taken;
        } else {
            done += static_cast<size_t>(std::clamp<int>(more, 0, static_cast<int>(chunk - taken)));
            aQuorbitalDebug(aQB_DEBUG_USB, "libusb WRITE error bulk transfer: %d\n", rc);
            result = aErrIO;
        }
    }
    // Bytes left over override an earlier aErrIO with aErrWrite. The tolerance treats aErrWrite as
    // a non-I/O result and clears the streak.
    if (done < length) {
        result = aErrWrite;
    }
    return _handleErrorTolerance(context, result);
}

aErr qbusb_get_from_USBlib_device(qbusb_device* context, uint8_t* byteOut) {
    if (context == nullptr || byteOut == nullptr) {
        return aErrParam;
    }
    if (!sLibusbMode(context)) {
        return aErrMode;
    }
    // A failed device answers aErrIO to every read, also while bytes of an
    // earlier transfer are still buffered.
    if (context->state == QBUSB_STATE_FAILED) {
        return _handleErrorTolerance(context, sStateResult(QBUSB_STATE_FAILED, "READ"));
    }
    aErr result = aErrNone;
    // A new IN transfer starts only once the buffer is empty. Until then, bytes come from the
    // buffer without touching the device.
    if (context->receiveCount <= 0) {
        const int state = context->state;
        if (state != QBUSB_STATE_OPEN) {
            return _handleErrorTolerance(context, sStateResult(state, "READ"));
        }
        int transferred = 0;
        const int rc = sBulk(context, context->inEndpoint, context->receiveBuffer, QBUSB_IN_SIZE,
                             &transferred, QBUSB_IN_TIMEOUT_MS);
        // A time-out that still brought bytes counts as data. The count is clamped to the IN size.
        if (rc == 0 || (rc == LIBUSB_ERROR_TIMEOUT && transferred > 0)) {
            context->receiveCount = std::clamp<int>(transferred, 0, QBUSB_IN_SIZE);
            context->receivePosition = 0;
        } else if (rc == LIBUSB_ERROR_TIMEOUT) {
            result = aErrNotReady;
        } else if (rc == LIBUSB_ERROR_PIPE) {
            // A stalled IN endpoint is cleared and the read answers nothing yet; the clear's own
            // result is not checked.
            libusb_clear_halt(context->handle, context->inEndpoint);
            result = aErrNotReady;
        } else {
            aQuorbitalDebug(aQB_DEBUG_USB, "libusb READ error bulk transfer: %d\n", rc);
            result = aErrIO;
        }
    }
    bool delivered = false;
    if (context->receiveCount > 0) {
        *byteOut = context->receiveBuffer[context->receivePosition++];
        --context->receiveCount;
        delivered = true;
    }
    // A buffered byte leaves result aErrNone, which clears the streak. A transfer error is
    // counted, and while absorbed it comes out as aErrNone, which the next step turns into
    // aErrNotReady.
    result = _handleErrorTolerance(context, result);
    // Callers take aErrNone as a byte: an absorbed error, or a transfer that
    // brought nothing, is "nothing yet".
    if (result == aErrNone && !delivered) {
        result = aErrNotReady;
    }
    return result;
}

aErr qbusb_close_quorbital_USBlib_device(qbusb_device* context) {
    if (context == nullptr) {
        return aErrParam;
    }
    // Also aErrMode for a context never opened or already closed, since its handle is then null.
    if (!sLibusbMode(context) || context->handle == nullptr) {
        return aErrMode;
    }
    (void)libusb_release_interface(context->handle, context->interfaceNumber);
    libusb_close(context->handle);
    context->handle = nullptr;
    context->state = QBUSB_STATE_CLOSED;
    context->interfaceNumber = 0;
    context->outEndpoint = 0;
    context->inEndpoint = 0;
    return aErrNone;
}

// ---- kernel-node mode -----------------------------------------------------------

aErr qbusb_open_quorbital_kernel_device(qbusb_device* context, const char* serialText) {
    if (context == nullptr || serialText == nullptr) {
        return aErrParam;
    }
    if (sLibusbMode(context)) {
        return aErrMode;
    }
    // The node is named from the serial as copied. A failed open leaves that copy in place and fd
    // at 0.
    sCopySerial(context, serialText);
    char path[64];
    sNodePath(context->serial, path, sizeof path);
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY gives aErrBusy, EACCES or EPERM give aErrPermission, and any other errno gives
        // aErrIO.
        return errno == EBUSY                      ? aErrBusy
               : errno == EACCES || errno == EPERM ? aErrPermission
                                                   : aErrIO;
    }
    if (fd == 0) {
        // Descriptor 0 means "not open" here: move it out of the way.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (moved < 0) {
            return aErrIO;
        }
        fd = moved;
    }
    context->fd = fd;
    return aErrNone;
}

aErr qbusb_write_to_kernel_device(qbusb_device* context, const uint8_t* data, uint64_t length) {
    if (context == nullptr || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    // fd 0 means no node is open.
    if (sLibusbMode(context) || context->fd == 0) {
        return aErrMode;
    }
    uint64_t done = 0;
    // Repeats write after short writes, for at most QBUSB_KERNEL_WRITE_CALLS calls; an EINTR also
    // uses up a call. Anything still unwritten then gives aErrIO. Kernel-mode results never pass
    // through the error tolerance.
    for (int calls = 0; done < length && calls < QBUSB_KERNEL_WRITE_CALLS; ++calls) {
        const ssize_t n = write(context->fd, data + done, static_cast<size_t>(length - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return aErrIO;
        }
        done += static_cast<uint64_t>(n);
    }
    return done < length ? aErrIO : aErrNone;
}

aErr qbusb_get_from_kernel_device(qbusb_device* context, uint8_t* byteOut) {
    if (context == nullptr || byteOut == nullptr) {
        return aErrParam;
    }
    if (sLibusbMode(context) || context->fd == 0) {
        return aErrMode;
    }
    // A node may answer an idle read at once; wait for a byte a little first,
    // so that the link's reader, which reads again straight away, sleeps.
    struct pollfd ready = {context->fd, POLLIN, 0};
    // Waits up to QBUSB_KERNEL_READ_WAIT_MS. A time-out or an interrupted poll means nothing yet.
    const int polled = poll(&ready, 1, QBUSB_KERNEL_READ_WAIT_MS);
    if (polled == 0) {
        return aErrNotReady;
    }
    if (polled < 0) {
        return errno == EINTR ? aErrNotReady : aErrIO;
    }
    const ssize_t n = read(context->fd, byteOut, 1);
    if (n == 1) {
        return aErrNone;
    }
    if (n == 0) {
        // Readable yet nothing to read (the far end is gone for now): pause as
        // an idle wait would, rather than have the caller come straight back.
        usleep(QBUSB_KERNEL_READ_WAIT_MS * 1000);
        return aErrNotReady;
    }
    // EFAULT and EINTR count as nothing yet; any other read error gives aErrIO.
    return errno == EFAULT || errno == EINTR ? aErrNotReady : aErrIO;
}

aErr qbusb_close_quorbital_kernel_device(qbusb_device* context) {
    if (context == nullptr) {
        return aErrParam;
    }
    if (sLibusbMode(context)) {
        return aErrMode;
    }
    // Closing a context with no open node succeeds and leaves the state unchanged.
    if (context->fd <= 0) {
        return aErrNone;
    }
    // When close fails, fd is kept, the state is unchanged and the call answers aErrCancel.
    if (close(context->fd) != 0) {
        return aErrCancel;
    }
    context->fd = 0;
    context->state = QBUSB_STATE_CLOSED;
    return aErrNone;
}
