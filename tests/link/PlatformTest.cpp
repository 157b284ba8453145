// The platform helpers: mutexes with their error answers, threads, time.
#include "aMutex.h"
#include "aThread.h"
#include "aTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The cases cover an empty name, an ordinary one, and the 255/256 boundary: 255 characters are
// kept whole and read back unchanged, while 256 make creation fail with a null handle.
TEST(Mutex, NamesUpTo255Characters) {
    struct Case {
        const char* what;
        std::string name;
        bool made;
    };
    const Case cases[] = {
        {"none", "", true},
        {"ordinary", "aLink_Managed", true},
        {"255 characters", std::string(255, 'n'), true},
        {"256 characters", std::string(256, 'n'), false},
    };
    for (const Case& c : cases) {
        aMutex* mutex = aMutex_Create(c.name.c_str());
        EXPECT_EQ(mutex != nullptr, c.made) << c.what;
        // Only a mutex that was made is checked and destroyed. Destroy takes the handle's address
        // so it can set it to null, which the next check confirms.
        if (mutex != nullptr) {
            EXPECT_EQ(aMutex_GetName(mutex), c.name) << c.what;
            EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
            EXPECT_EQ(mutex, nullptr);
        }
    }
    // A null name is accepted and reads back as the empty string, just as an empty name does.
    aMutex* unnamed = aMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(aMutex_GetName(unnamed), "");
    aMutex_Destroy(&unnamed);
}

TEST(Mutex, ErrorAnswers) {
    aMutex* mutex = aMutex_Create("m");
    ASSERT_NE(mutex, nullptr);
    // Ownership is tracked per thread. The holder's second Lock answers aErrDuplicate instead of
    // blocking forever. The holder's TryLock answers aErrBusy. Destroy of a held mutex fails and
    // leaves the handle set.
    EXPECT_EQ(aMutex_Unlock(mutex), aErrPermission); // not held by anyone
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Lock(mutex), aErrDuplicate); // the holder again
    EXPECT_EQ(aMutex_TryLock(mutex), aErrBusy);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrBusy); // held: kept
    ASSERT_NE(mutex, nullptr);

    // The atomics carry the other thread's answers back. join() makes its stores visible before
    // they are read.
    std::atomic<int> tryOther{-1}, unlockOther{-1};
    // From a thread that does not hold the mutex, TryLock sees it busy and Unlock is refused with
    // aErrPermission.
    std::thread other([&] {
        tryOther = aMutex_TryLock(mutex);
        unlockOther = aMutex_Unlock(mutex);
    });
    other.join();
    EXPECT_EQ(tryOther, aErrBusy);
    EXPECT_EQ(unlockOther, aErrPermission);

    // Once the holder unlocks, TryLock succeeds. Only a mutex that nobody holds is destroyed and
    // nulled.
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_TryLock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
    EXPECT_EQ(mutex, nullptr);

    // With mutex now null, every call answers aErrParam, including Destroy given a pointer to a
    // null handle and Destroy given a null pointer.
    EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrParam);
    EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
}

TEST(Mutex, ExcludesOtherThreads) {
    aMutex* mutex = aMutex_Create("counter");
    // The counter is a plain long, not an atomic, so only the mutex stops increments being lost.
    // The total must be exactly 4 threads × 10000 = 40000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                aMutex_Lock(mutex);
                counter++;
                aMutex_Unlock(mutex);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 40000);
    aMutex_Destroy(&mutex);
}

// The thread body has the signature aThread_Create takes. It stores 42 through its argument so the
// test can see that it ran.
void* record(void* argument) {
    static_cast<std::atomic<int>*>(argument)->store(42);
    return nullptr;
}

TEST(Thread, RunsJoinsAndClears) {
    std::atomic<int> seen{0};
    aThread* thread = aThread_Create(record, &seen);
    ASSERT_NE(thread, nullptr);
    // Destroy joins the thread before returning, so seen already holds 42 afterwards. It also
    // clears the handle, so a second Destroy has nothing to join and answers nonzero.
    EXPECT_EQ(aThread_Destroy(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(seen, 42);
    EXPECT_NE(aThread_Destroy(&thread), 0); // nothing left to join
    EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
}

TEST(Time, TicksFollowTheWallClockAndSleepsLast) {
    // The wall clock is read in milliseconds since the epoch. The ticks must lie within 1000 ms of
    // it, and the difference is taken in whichever order keeps the unsigned subtraction from
    // wrapping.
    uint64_t wall = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    uint64_t ticks = aTime_GetMSTicks();
    EXPECT_LE(wall > ticks ? wall - ticks : ticks - wall, 1000u);

    auto start = Clock::now();
    EXPECT_EQ(aTime_MSSleep(0), aErrNone);
    EXPECT_LT(Clock::now() - start, 1000ms); // at once, however loaded the machine

    start = Clock::now();
    EXPECT_EQ(aTime_MSSleep(1200), aErrNone); // more than one slice
    // The steady clock measures the sleep so wall-clock changes cannot distort it. The lower bound
    // checks the whole sleep was served; the loose upper bound only checks that it ended.
    auto slept = Clock::now() - start;
    EXPECT_GE(slept, 1200ms);
    EXPECT_LT(slept, 10000ms);
}

} // namespace
