#include "Serial_SDPLoader_unix.h"

#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using sClock = std::chrono::steady_clock;

struct PrivateSerial_SDPLoader {
    int descriptor = 0; // 0 while closed
    const char* path = nullptr;
    termios settings{};
    termios saved{};
    bool savedValid = false;
    // When the bytes handed to the port so far have left it, at the port's
    // rate (10 bits a byte).
    sClock::time_point lineFreeAt{};
    int openError = 0; // errno of a failed open
};

namespace {

constexpr auto sBYTE_TIME =
    std::chrono::nanoseconds(1'000'000'000ull * 10 / Serial_SDPLoader::BIT_RATE);

int sMsUntil(sClock::time_point when) {
    const auto left = when - sClock::now();
    if (left <= sClock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* devicePath)
    : d_(std::make_unique<PrivateSerial_SDPLoader>()) {
    d_->path = devicePath;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (d_->descriptor > 0) {
        tcflush(d_->descriptor, TCIOFLUSH);
        if (d_->savedValid) {
            tcsetattr(d_->descriptor, TCSANOW, &d_->saved);
        }
        close(d_->descriptor);
        d_->descriptor = 0;
    }
}

bool Serial_SDPLoader::init() {
    if (d_->path == nullptr) {
        return false;
    }
    const int fd = open(d_->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        d_->openError = errno;
        return false;
    }
    d_->openError = 0;
    if (!isatty(fd) || tcgetattr(fd, &d_->saved) != 0) {
        close(fd);
        return false;
    }
    d_->savedValid = true;
    // Raw, as the serial stream opens a port: no echo, no line editing, no
    // signals, no translation of bytes in either direction; reads return at
    // once with what is waiting.
    termios& t = d_->settings;
    t = d_->saved;
    t.c_iflag = IGNBRK;
    t.c_oflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        tcsetattr(fd, TCSANOW, &d_->saved);
        close(fd);
        d_->savedValid = false;
        return false;
    }
    d_->descriptor = fd;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    tcflush(fd, TCIOFLUSH);
    d_->lineFreeAt = sClock::now();
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (d_->descriptor <= 0 || bytes.size() < 2) {
        return -1;
    }
    // Stay at most AHEAD_BYTES ahead of the line.
    const auto ahead = sBYTE_TIME * AHEAD_BYTES;
    const auto now = sClock::now();
    if (d_->lineFreeAt - now > ahead) {
        std::this_thread::sleep_until(d_->lineFreeAt - ahead);
    }
    const uint8_t* data = bytes.data() + 1; // no report ID on the UART
    const size_t length = bytes.size() - 1;
    size_t done = 0;
    int stalled = 0;
    while (done < length) {
        const ssize_t n = write(d_->descriptor, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stalled = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return -1;
        }
        // No room: wait until the port takes bytes again, 1 ms at a time.
        if (++stalled > WRITE_STALL_MS) {
            Log::log(DEBUG_iMXSerial, "Serial write stalled for %d ms\n", WRITE_STALL_MS);
            return -1;
        }
        pollfd writable{d_->descriptor, POLLOUT, 0};
        poll(&writable, 1, 1);
    }
    d_->lineFreeAt = std::max(d_->lineFreeAt, sClock::now()) + sBYTE_TIME * length;
    return static_cast<ssize_t>(done);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs) {
    if (d_->descriptor <= 0) {
        return -1;
    }
    ssize_t total = 0;
    // A reply can only come after what is still on its way out.
    auto deadline = sClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    if (timeoutMs > 0) {
        tcdrain(d_->descriptor);
        deadline = std::max(deadline, d_->lineFreeAt + std::chrono::milliseconds(timeoutMs));
    }
    for (;;) {
        uint8_t buffer[256];
        const ssize_t n = read(d_->descriptor, buffer, sizeof buffer);
        if (n > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
            total += n;
            if (timeoutMs > 0) {
                // The rest of the reply follows at once.
                deadline = sClock::now() + std::chrono::milliseconds(REPLY_GAP_MS);
            }
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
        const int wait = sMsUntil(deadline);
        if (wait <= 0) {
            break;
        }
        pollfd readable{d_->descriptor, POLLIN, 0};
        poll(&readable, 1, wait);
    }
    return total;
}

int Serial_SDPLoader::openError() const {
    return d_->openError;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t index,
                                         uint32_t& word) {
    if (index > 15 || bytes.size() < 4 * (index + 2)) {
        return false;
    }
    word |= static_cast<uint32_t>(bytes[index + 4]) | static_cast<uint32_t>(bytes[index + 5]) << 8 |
            static_cast<uint32_t>(bytes[index + 6]) << 16 |
            static_cast<uint32_t>(bytes[index + 7]) << 24;
    return true;
}
