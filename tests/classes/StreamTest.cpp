// Value streams: registrations and the module's start and stop requests,
// samples claimed from the link and kept as the last value, wildcard
// registrations, the callback ring's bound, and the reader thread, the
// callback thread and application threads all at once (ThreadSanitizer).
#include "Entity.h"
#include "Link.h"
#include "LocklessQueue.h"
#include "Module.h"
#include "SystemClass.h"

#include "ClassRig.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace qbtest;
using namespace Kestrane::Quorbital;

// A sample of command 3, index 0: [3, option, 0x40, type, 0, (sub-index),
// timestamp (8 bytes), value].
Bytes sample(uint8_t option, uint8_t type, uint32_t value, uint8_t subIndex = 0) {
    // The sub-index byte follows the fixed five bytes only for types 5 and up. For example,
    // sample(39, 7, v, 2) starts 3, 39, 0x40, 7, 0, 2.
    Bytes d{3, option, 0x40, type, 0};
    if (type >= 5) {
        d.push_back(subIndex);
    }
    for (int i = 0; i < 8; i++) {
        d.push_back(uint8_t(0x10 + i)); // timestamp
    }
    // Types 1 and 5 carry one value byte, types 2 and 6 carry two, and all others carry four. The
    // value is written most significant byte first, keeping only the low bytes: sample(12, 6,
    // 0xBEEF, 1) ends BE EF, and sample(8, 1, 14) ends 0E.
    const int width = (type == 1 || type == 5) ? 1 : (type == 2 || type == 6) ? 2 : 4;
    for (int i = width - 1; i >= 0; i--) {
        d.push_back(uint8_t(value >> (8 * i)));
    }
    // Wrapped by frame for address 6, the address the StreamingModule's Module is built with.
    return frame(6, d);
}

// A module at address 6 that acknowledges stream requests (or refuses
// them with `refuse`) and sends whatever the test pushes.
struct StreamingModule {
    // Points to the WirePeer that loopback owns after the move below, so it stays valid only as
    // long as loopback lives.
    WirePeer* peer;
    std::unique_ptr<LoopbackModule> loopback;
    Module module{6, false, 0};
    // Atomic because tests change it while the responder lambda reads it on each stream request.
    std::atomic<uint8_t> refuse{0};

    StreamingModule() {
        auto owned = std::make_unique<WirePeer>(0x7E5A0040);
        peer = owned.get();
        peer->respond([this](const Bytes& f) -> Bytes {
            // Only nine-byte frames to address 6 with cmdSTREAM at index 2 count as stream
            // requests, such as "06 07 5D 81 20 06 03 09 00". The reply echoes the low six bits of
            // byte 3 with both top bits set, for example 0x81 gives 0xC1. It ends in a single zero
            // when accepting, or in 0x80 and the refuse code when refusing.
            if (f[0] == 6 && f.size() == 9 && f[2] == cmdSTREAM) {
                const uint8_t option = f[3] & 0x3F;
                if (refuse != 0) {
                    return frame(6, {cmdSTREAM, uint8_t(option | 0xC0), 0x80, refuse});
                }
                return frame(6, {cmdSTREAM, uint8_t(option | 0xC0), 0});
            }
            // Every other frame gets an empty answer, so nothing replies to it.
            return {};
        });
        // Ownership of the peer moves into the loopback here, which is why peer was taken from
        // owned beforehand.
        loopback = std::make_unique<LoopbackModule>(std::move(owned));
        // An EXPECT rather than an ASSERT, because a constructor cannot return early from the
        // test.
        EXPECT_EQ(connectLoopback(module, *loopback), aErrNone);
    }
    Link& link() { return *module.getLink(); }
    // The bytes are queued on the peer first, and then the loopback is woken so that it passes
    // them on to the link.
    void push(const Bytes& bytes) {
        peer->push(bytes);
        loopback->wake();
    }
    // Stream requests the host sent, as hex.
    std::vector<std::string> streamRequests() {
        std::vector<std::string> out;
        for (const Bytes& f : peer->frames()) {
            // The size check keeps the index into f[2] within short frames.
            if (f[0] == 6 && f.size() > 2 && f[2] == cmdSTREAM) {
                out.push_back(hex(f));
            }
        }
        return out;
    }
    size_t systemRequests() {
        size_t n = 0;
        for (const Bytes& f : peer->frames()) {
            // Adds 1 for each system command sent to address 6. Tests expect 0 here to show that
            // their gets were answered from streamed values without a round trip.
            n += f[0] == 6 && f.size() > 2 && f[2] == cmdSYSTEM;
        }
        return n;
    }
};

// Collects the values of the samples its callback sees.
struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> values;
    bool hold = false; // the callback waits while set
    bool entered = false;

    // Reads the last four bytes of the packet most significant first, which is the whole value of
    // a type 3 sample. For example, a packet ending 11 22 33 44 gives 0x11223344. Every test that
    // uses this callback pushes only type 3 samples.
    static aErr callback(const aPacket* packet, void* reference) {
        Collector* self = static_cast<Collector*>(reference);
        uint32_t value = 0;
        for (int i = 4; i > 0; i--) {
            value = value << 8 | packet->data[packet->length - i];
        }
        std::unique_lock<std::mutex> lock(self->mutex);
        // entered is set and announced before waiting on hold, so a test can tell that the
        // callback thread is held inside a callback. The notify after push_back wakes awaitCount.
        self->entered = true;
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return !self->hold; });
        self->values.push_back(value);
        self->changed.notify_all();
        return aErrNone;
    }
    // Returns false if fewer than count values have arrived within 20 seconds. Callers assert on
    // it, so a stuck stream fails instead of hanging.
    bool awaitCount(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return values.size() >= count; });
    }
    std::vector<uint32_t> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        // Returns a copy taken under the lock, so callers may inspect it while callbacks keep
        // appending.
        return values;
    }
};

TEST(Streams, RegisteredCallbackAndLastValue) {
    StreamingModule m;
    Collector collector;
    Link& link = m.link();
    ASSERT_EQ(link.registerStreamCallback(6, 3, 9, 0, true, Collector::callback, &collector),
              aErrNone);
    // Byte 3 is 0x81 here and 0x82 in the request sent when unregistering, the only difference
    // between the start and stop requests.
    EXPECT_EQ(m.streamRequests().back(), "06 07 5D 81 20 06 03 09 00");
    EXPECT_TRUE(link.isLinkStreaming());

    for (uint32_t v : {0x11223344u, 2u, 3u}) {
        m.push(sample(9, 3, v));
    }
    ASSERT_TRUE(collector.awaitCount(3));
    EXPECT_EQ(collector.taken(), (std::vector<uint32_t>{0x11223344u, 2u, 3u}));
    uint32_t value = 0;
    // The first read returns the newest value, 3, as fresh. Reading again without a new sample
    // gives aErrStreamStale but still writes the same 3.
    ASSERT_EQ(link.getStreamValue(6, 3, 9, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 3u);
    ASSERT_EQ(link.getStreamValue(6, 3, 9, 0, 0, &value), aErrStreamStale);
    EXPECT_EQ(value, 3u);

    // The entity's get answers from the stream without asking the module.
    SystemClass system;
    ASSERT_EQ(system.init(&m.module, 0), aErrNone);
    uint32_t serial = 0;
    // getSerialNumber is served from the (3, 9) stream entry, so it sees the value the read above
    // already consumed: stale, and 3. After sample 4 arrives, the value is fresh again.
    EXPECT_EQ(system.getSerialNumber(&serial), aErrStreamStale);
    EXPECT_EQ(serial, 3u);
    m.push(sample(9, 3, 4));
    ASSERT_TRUE(collector.awaitCount(4));
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 4u);
    EXPECT_EQ(m.systemRequests(), 0u);

    // Other packets are left for their readers.
    m.push(frame(6, {3, 8, 0, 14}));
    uei reply{};
    ASSERT_EQ(link.receiveUEI(6, 3, 8, 0, &reply), aErrNone);
    EXPECT_EQ(reply.value.byteValue, 14);

    ASSERT_EQ(link.registerStreamCallback(6, 3, 9, 0, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(m.streamRequests().back(), "06 07 5D 82 20 06 03 09 00");
    EXPECT_FALSE(link.isLinkStreaming());
    // After unregistering, the entry is gone altogether, so the read gives aErrNotFound rather
    // than a stale value.
    EXPECT_EQ(link.getStreamValue(6, 3, 9, 0, 0, &value), aErrNotFound);
    // Samples now reach the receive queue like any packet.
    m.push(sample(9, 3, 5));
    const uint8_t pattern[] = {3, 9, 0x40};
    uint8_t buffer[28];
    // length goes in as the pattern's size, 3. The collector's count stays at 4, showing that the
    // callback no longer runs for this sample.
    uint8_t length = 3;
    EXPECT_EQ(link.receivePacket(6, pattern, &length, buffer), aErrNone);
    EXPECT_EQ(collector.taken().size(), 4u);

    // A module that refuses leaves nothing registered.
    m.refuse = aErrPermission;
    // The refusal code from the module is returned as is, and no registration is left behind.
    EXPECT_EQ(link.registerStreamCallback(6, 3, 9, 0, true, Collector::callback, &collector),
              aErrPermission);
    EXPECT_FALSE(link.isLinkStreaming());
    // The responder ignores address 5, and the link reports the unanswered request as aErrPacket.
    EXPECT_EQ(link.enableStream(5, 3, 9, 0, true), aErrPacket);
}

TEST(Streams, WildcardRegistrationsMakeExactEntries) {
    StreamingModule m;
    SystemClass system;
    ASSERT_EQ(system.init(&m.module, 0), aErrNone);
    ASSERT_EQ(system.setStreamEnabled(true), aErrNone);
    // The entity's registration puts FF in the option position, where the direct registrations
    // above put 09.
    EXPECT_EQ(m.streamRequests().back(), "06 07 5D 81 20 06 03 FF 00");

    m.push(sample(7, 3, 0x2F020F03));
    m.push(sample(8, 1, 14));
    m.push(sample(39, 7, 0xCAFEF00D, 2));
    m.push(sample(12, 6, 0xBEEF, 1));
    std::map<uint64_t, uint32_t> status;
    const uint64_t uid = aStreamKey(6, 3, 39, 0, 2);
    // Waits until the key of the last pushed sample appears. Its sub-index 1 comes from the type 6
    // sample.
    ASSERT_TRUE(waitFor([&] {
        system.getStreamStatus(&status);
        return status.count(aStreamKey(6, 3, 12, 0, 1)) == 1;
    }));
    EXPECT_EQ(status.size(), 5u); // the registration and four exact entries
    EXPECT_EQ(status[aStreamKey(6, 3, 7, 0, 0)], 0x2F020F03u);
    EXPECT_EQ(status[aStreamKey(6, 3, 8, 0, 0)], 14u);
    // uid carries sub-index 2, taken from the type 7 sample for option 39.
    EXPECT_EQ(status[uid], 0xCAFEF00Du);
    EXPECT_EQ(status[aStreamKey(6, 3, 12, 0, 1)], 0xBEEFu);

    uint32_t version = 0, word = 0;
    uint8_t model = 0;
    // Version, model and the unique-identifier word are all answered from the entries filled by
    // the samples, with no system command sent.
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_EQ(version, 0x2F020F03u);
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 14);
    EXPECT_EQ(system.getUEI32(sysOptionUniqueIdentifier, 2, &word), aErrNone);
    EXPECT_EQ(word, 0xCAFEF00Du);
    EXPECT_EQ(m.systemRequests(), 0u);

    // A second entity's registration on the same link is its own.
    EntityClass other;
    ASSERT_EQ(other.init(&m.module, 5, 1), aErrNone);
    ASSERT_EQ(other.setStreamEnabled(true), aErrNone);
    // Disabling one entity's registration clears only its own status. The link keeps streaming
    // until the other entity disables too.
    ASSERT_EQ(system.setStreamEnabled(false), aErrNone);
    ASSERT_EQ(system.getStreamStatus(&status), aErrNone);
    EXPECT_TRUE(status.empty());
    ASSERT_EQ(other.getStreamStatus(&status), aErrNone);
    EXPECT_EQ(status.size(), 1u);
    EXPECT_TRUE(m.link().isLinkStreaming());
    ASSERT_EQ(other.setStreamEnabled(false), aErrNone);
    EXPECT_FALSE(m.link().isLinkStreaming());
}

TEST(Streams, TheCallbackRingDropsWhatDoesNotFit) {
    StreamingModule m;
    Collector collector;
    // With hold set, the first callback blocks inside Collector::callback, so later samples can
    // only wait in the ring or be dropped.
    collector.hold = true;
    Link& link = m.link();
    ASSERT_EQ(link.registerStreamCallback(6, 3, 9, 0, true, Collector::callback, &collector),
              aErrNone);
    // The first callback runs and waits; then the ring fills.
    m.push(sample(9, 3, 1));
    {
        std::unique_lock<std::mutex> lock(collector.mutex);
        ASSERT_TRUE(collector.changed.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return collector.entered; }));
    }
    // Values 2 to 600 go out in one push, 599 samples, far more than the ring holds.
    const uint32_t total = 600;
    Bytes burst;
    for (uint32_t v = 2; v <= total; v++) {
        Bytes s = sample(9, 3, v);
        burst.insert(burst.end(), s.begin(), s.end());
    }
    m.push(burst);
    uint32_t last = 0;
    // Reaching last == 600 shows that the reader has taken the whole burst. The last value keeps
    // updating even for samples whose callbacks were dropped.
    ASSERT_TRUE(waitFor(
        [&] {
            link.getStreamValue(6, 3, 9, 0, 0, &last);
            return last == total;
        },
        std::chrono::seconds(20)));
    {
        // Clears hold under the mutex and notifies, so the blocked callback wakes and the queued
        // ones follow.
        std::lock_guard<std::mutex> guard(collector.mutex);
        collector.hold = false;
        collector.changed.notify_all();
    }
    // One callback was running, aSTREAM_QUEUE_SLOTS - 1 waited; the rest
    // were dropped. A later sample comes after all of them.
    const size_t kept = aSTREAM_QUEUE_SLOTS;
    ASSERT_TRUE(collector.awaitCount(kept));
    m.push(sample(9, 3, total + 1));
    ASSERT_TRUE(collector.awaitCount(kept + 1));
    auto values = collector.taken();
    ASSERT_EQ(values.size(), kept + 1);
    for (size_t i = 0; i < kept; i++) {
        // The values kept are 1 to aSTREAM_QUEUE_SLOTS in order, so the ring holds the earliest
        // samples and drops the later ones.
        ASSERT_EQ(values[i], i + 1);
    }
    EXPECT_EQ(values.back(), total + 1);
}

TEST(Streams, EndWithTheLinkAndSurviveAReset) {
    StreamingModule m;
    Collector collector;
    Link& link = m.link();
    ASSERT_EQ(link.registerStreamCallback(6, 3, 9, 0, true, Collector::callback, &collector),
              aErrNone);
    // The registration survives the reset, and sample 77 still reaches the callback.
    ASSERT_EQ(link.reset(), aErrNone);
    m.push(sample(9, 3, 77));
    ASSERT_TRUE(collector.awaitCount(1));
    EXPECT_EQ(collector.taken().back(), 77u);

    // Disconnecting drops the registration as well, so the value read gives aErrNotFound.
    ASSERT_EQ(m.module.disconnect(), aErrNone);
    EXPECT_FALSE(link.isLinkStreaming());
    uint32_t value;
    EXPECT_EQ(link.getStreamValue(6, 3, 9, 0, 0, &value), aErrNotFound);

    // A Link destroyed while it streams lets go of everything.
    {
        // A new Module on the same loopback registers the same collector. It leaves scope while
        // still registered, after its sample 78 has been delivered as the collector's second
        // value.
        Module again(6, false, 0);
        ASSERT_EQ(connectLoopback(again, *m.loopback), aErrNone);
        ASSERT_EQ(again.getLink()->registerStreamCallback(6, 3, 9, 0, true, Collector::callback,
                                                          &collector),
                  aErrNone);
        m.push(sample(9, 3, 78));
        ASSERT_TRUE(collector.awaitCount(2));
    }
}

TEST(StreamsConcurrently, ReaderCallbackAndApplicationThreads) {
    StreamingModule m;
    Link& link = m.link();
    Collector first, second;
    ASSERT_EQ(link.registerStreamCallback(6, 3, 9, 0, true, Collector::callback, &first), aErrNone);
    ASSERT_EQ(link.registerStreamCallback(6, 3, 7, 0, true, Collector::callback, &second),
              aErrNone);

    std::atomic<bool> stop{false};
    // Polls the value, the status and the streaming flag as fast as it can and ignores the
    // results. It exists so that ThreadSanitizer sees these reads overlap with the reader and
    // callback threads.
    std::thread readers([&] {
        uint32_t value;
        std::map<uint64_t, uint32_t> status;
        while (!stop) {
            link.getStreamValue(6, 3, 9, 0, 0, &value);
            link.getStreamStatus(6, 3, aSTREAM_ANY, 0, &status);
            link.isLinkStreaming();
        }
    });
    // Registers and unregisters option 12 twenty times while samples flow. Whether a given option
    // 12 sample meets a registration depends on timing, so third's values are never checked.
    std::thread registrar([&] {
        Collector third;
        for (int i = 0; i < 20; i++) {
            link.registerStreamCallback(6, 3, 12, 0, true, Collector::callback, &third);
            link.registerStreamCallback(6, 3, 12, 0, false, nullptr, nullptr);
        }
    });
    const uint32_t rounds = 400;
    for (uint32_t v = 1; v <= rounds; v++) {
        Bytes both = sample(9, 3, v);
        Bytes other = sample(7, 3, v);
        both.insert(both.end(), other.begin(), other.end());
        Bytes third = sample(12, 3, v);
        both.insert(both.end(), third.begin(), third.end());
        m.push(both);
        // For example, at v = 100 the loop waits until at least 50 callbacks for option 9 have run
        // before pushing more.
        if (v % 50 == 0) {
            ASSERT_TRUE(first.awaitCount(v - 50)); // keeps the ring from overflowing
        }
    }
    ASSERT_TRUE(first.awaitCount(rounds));
    ASSERT_TRUE(second.awaitCount(rounds));
    stop = true;
    registrar.join();
    readers.join();
    // One callback thread: each key's callbacks come in sample order.
    auto a = first.taken();
    auto b = second.taken();
    for (uint32_t i = 0; i < rounds; i++) {
        // Every value from 1 to 400 arrives in order for both keys, checked index by index.
        ASSERT_EQ(a[i], i + 1);
        ASSERT_EQ(b[i], i + 1);
    }
    // Disconnected while samples still flow.
    for (uint32_t v = 1; v <= 50; v++) {
        m.push(sample(9, 3, v));
    }
    EXPECT_EQ(m.module.disconnect(), aErrNone);
}

TEST(LocklessQueue, OneProducerOneConsumer) {
    LocklessQueue_SPSC<uint64_t, 16> ring;
    // A template size of 16 gives 15 usable slots, as the push and size checks at the end confirm.
    EXPECT_EQ(ring.kCapacity, 15u);
    const uint64_t count = 200000;
    // The producer yields while the ring is full. The consumer requires exactly 1 to 200000 in
    // order, one step at a time.
    std::thread producer([&] {
        for (uint64_t i = 1; i <= count; i++) {
            uint64_t v = i;
            while (!ring.push(v)) {
                std::this_thread::yield();
            }
        }
    });
    uint64_t expected = 1;
    while (expected <= count) {
        uint64_t v;
        if (ring.pop(v)) {
            ASSERT_EQ(v, expected);
            expected++;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_TRUE(ring.empty());
    // After draining, 15 pushes fill the ring, and the 16th is refused without changing the size.
    for (uint64_t i = 0; i < 15; i++) {
        ASSERT_TRUE(ring.push(i));
    }
    uint64_t extra = 99;
    EXPECT_FALSE(ring.push(extra));
    EXPECT_EQ(ring.size(), 15u);
}

} // namespace
