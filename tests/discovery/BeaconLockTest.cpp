// The beacon-interface lock and the address text helper. Nothing here sends
// anything: only CZMQ's process-wide setting changes.
#include "discover.h"
#include "zBeaconInterface.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <string>

using namespace std::chrono_literals;

namespace {

// Takes and releases the lock on another thread; false when that thread
// could not have it within the guard time.
bool freeForAnotherThread() {
    auto other = std::async(std::launch::async, [] {
        zBeaconInterface_getBackupAndLock();
        return zBeaconInterface_unlock();
    });
    return other.wait_for(30s) == std::future_status::ready && other.get();
}

TEST(BeaconInterfaceLock, TakesAddressesAndRefusesNames) {
    for (const char* refused : {"eth0", "qbhost0", "1.2.3", "192.0.2.300", " 192.0.2.1", "**"}) {
        EXPECT_FALSE(zBeaconInterface_setAndLock(refused)) << refused;
        EXPECT_FALSE(zBeaconInterface_backupSetAndLock(refused)) << refused;
        EXPECT_TRUE(freeForAnotherThread()) << refused;
    }
    EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
    EXPECT_NE(zBeaconInterface_get(), "eth0");

    for (const char* accepted : {"192.0.2.1", "", "*"}) {
        ASSERT_TRUE(zBeaconInterface_setAndLock(accepted)) << accepted;
        EXPECT_EQ(zBeaconInterface_get(), accepted);
        EXPECT_TRUE(zBeaconInterface_unlock());
        EXPECT_TRUE(freeForAnotherThread()) << accepted;
    }
    // Released already.
    EXPECT_FALSE(zBeaconInterface_unlock());
    EXPECT_FALSE(zBeaconInterface_restoreAndUnlock());
}

TEST(BeaconInterfaceLock, BackupAndRestore) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.1"));
    ASSERT_TRUE(zBeaconInterface_unlock());

    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("198.51.100.7"));
    EXPECT_EQ(zBeaconInterface_get(), "198.51.100.7");
    EXPECT_EQ(zBeaconInterface_getBackup(), "192.0.2.1");
    // The holder may take it again; each take needs its release.
    EXPECT_EQ(zBeaconInterface_getAndLock(), "198.51.100.7");
    EXPECT_TRUE(zBeaconInterface_unlock());
    EXPECT_TRUE(zBeaconInterface_restoreAndUnlock());
    EXPECT_EQ(zBeaconInterface_get(), "192.0.2.1");
    EXPECT_TRUE(freeForAnotherThread());
}

// While one thread holds the lock another cannot change the setting or
// release the lock; it gets the lock once the holder lets go.
TEST(BeaconInterfaceLock, OneHolderAtATime) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.1"));
    auto releaser = std::async(std::launch::async, [] { return zBeaconInterface_unlock(); });
    EXPECT_FALSE(releaser.get());

    std::promise<void> started;
    auto waiting = std::async(std::launch::async, [&] {
        started.set_value();
        const bool set = zBeaconInterface_setAndLock("*");
        const std::string seen = zBeaconInterface_get();
        zBeaconInterface_unlock();
        return set ? seen : std::string("not set");
    });
    started.get_future().wait();
    // A waiter that got through now would show here (never falsely).
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(zBeaconInterface_get(), "192.0.2.1");
    ASSERT_TRUE(zBeaconInterface_unlock());

    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "*");
    EXPECT_TRUE(freeForAnotherThread());
}

// CZMQ, once started, would catch Ctrl-C and SIGTERM for the whole process;
// the library keeps it from doing so.
TEST(BeaconInterfaceLock, CZMQLeavesTheSignalsAlone) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    ASSERT_TRUE(zBeaconInterface_unlock());
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_DFL) << signal;
    }
}

TEST(DiscoveryAddressText, DottedText) {
    struct Case {
        const char* address;
        size_t size;
        size_t length; // 0: refused
    };
    const Case cases[] = {
        {"127.0.0.1", 16, 9},
        {"255.255.255.255", 16, 15},
        {"0.0.0.0", 64, 7},
        {"192.0.2.10", 15, 0}, // a buffer under 16 bytes is refused, whatever fits
    };
    for (const Case& c : cases) {
        in_addr value{};
        ASSERT_EQ(inet_pton(AF_INET, c.address, &value), 1);
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(aDiscovery_ConvertIPv4Interface(value.s_addr, buffer, c.size), c.length)
            << c.address;
        if (c.length != 0) {
            EXPECT_STREQ(buffer, c.address);
        }
    }
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(0, nullptr, 16), 0u);
}

} // namespace
