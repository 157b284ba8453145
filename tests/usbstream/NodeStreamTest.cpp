// The USB stream in kernel-node mode: the family's driver node, played by
// the node rig in /dev, serves the stream and libusb is never started.
#include "aStreamUSB.h"
#include "qbusb_driver.h"

#include "PtyRig.h"
#include "peer/EchoPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <dirent.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

using namespace std::chrono_literals;
using qbsim::Clock;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t uniqueSerial(unsigned n) {
    return 0x7D000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFFu) << 4) | (n & 0xFu);
}

TEST(NodeStream, TheDriverNodeServesTheStreamWithoutLibusb) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the node goes into /dev, which needs root";
    }
    const uint32_t serial = uniqueSerial(1);
    qbsim::EchoPeer peer({serial, 0x010E});
    qbsim::pty::NodeRig rig(peer);
    EXPECT_TRUE(qbusb_is_kernel_driver_installed(serial));

    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(serial, &s), aErrNone);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Quorbital_libusb_context(), nullptr);

    const Bytes packet{0x06, 0x03, 0x03, 0x49, 0x20};
    ASSERT_EQ(aStream_Write(s, packet.data(), packet.size()), aErrNone);
    Bytes back;
    const auto end = Clock::now() + 3s;
    while (back.size() < packet.size() && Clock::now() < end) {
        uint8_t b = 0;
        aErr e = aStream_Read(s, &b, 1);
        if (e == aErrNone) {
            back.push_back(b);
        } else {
            ASSERT_EQ(e, aErrNotReady);
        }
    }
    EXPECT_EQ(back, packet);
    EXPECT_EQ(peer.received(), packet);

    // Idle: the node's one-byte read comes back empty.
    uint8_t b = 0;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);

    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(Quorbital_libusb_context(), nullptr);
}

// This process's descriptors open on `path`.
std::set<int> descriptorsOn(const std::string& path) {
    std::set<int> found;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(dir)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
            found.insert(std::stoi(entry->d_name));
        }
    }
    closedir(dir);
    return found;
}

// A close that fails is reported, and the stream's context, its device
// record and its descriptor go all the same. Under AddressSanitizer the
// leak check shows anything left behind.
TEST(NodeStream, AFailedCloseIsReportedAndEverythingIsReleased) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the node goes into /dev, which needs root";
    }
    const uint32_t serial = uniqueSerial(3);
    qbsim::EchoPeer peer({serial, 0x010E});
    qbsim::pty::NodeRig rig(peer);
    const std::string terminal = rig.slavePath();
    const std::set<int> before = descriptorsOn(terminal); // the rig's own

    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(serial, &s), aErrNone);
    std::set<int> streams = descriptorsOn(terminal);
    for (int fd : before) {
        streams.erase(fd);
    }
    ASSERT_EQ(streams.size(), 1u);
    // The node's descriptor goes behind the stream's back: its close fails.
    ASSERT_EQ(close(*streams.begin()), 0);

    EXPECT_EQ(aStream_Destroy(&s), aErrCancel);
    EXPECT_EQ(s, nullptr);
#ifdef __SANITIZE_ADDRESS__
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(NodeStream, WithoutTheNodeTheStreamTurnsToLibusb) {
    const uint32_t serial = uniqueSerial(2);
    EXPECT_FALSE(qbusb_is_kernel_driver_installed(serial));
    aStream* s = nullptr;
    EXPECT_EQ(aStream_CreateUSB(serial, &s), aErrNotFound); // no such module on the bus
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(Quorbital_libusb_context(), nullptr);
    Quorbital_libusb_exit();
    EXPECT_EQ(Quorbital_libusb_context(), nullptr);
}

} // namespace
