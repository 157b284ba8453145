// Faults the module shows on request.
#include "Bench.h"

#include <gtest/gtest.h>

using namespace qbtest;
using Mode = qbsim::ModuleModel::Mode;

namespace {

// The trailing space lets each test append its own keys directly.
const std::string kModule = "serial=40F5849A model=14 address=6 ";

} // namespace

// Which of a series of identical requests get their reply.
TEST(Faults, DroppedReplies) {
    // answered[i] says whether the i-th of a series of identical requests got any reply.
    struct Case {
        const char* faults;
        Bytes request;
        std::vector<bool> answered;
    };
    const Bytes serial = ueiGet(6, 3, 9);
    const Bytes model = ueiGet(6, 3, 8);
    // drop:3 with no sub also matches 3.9, drop:3.9 leaves the 3.8 request alone, any matches
    // every request, and sync matches AD 00 but not a UEI get.
    const Case cases[] = {
        {"drop:3.9", serial, {false, true, true, true}},
        {"drop:3.9@2", serial, {true, false, true, true}},
        {"drop:3.9@2*2", serial, {true, false, false, true}},
        {"drop:3.9*", serial, {false, false, false, false}},
        {"drop:3", serial, {false, true, true, true}},
        {"drop:3.9", model, {true, true, true, true}},
        {"drop:any*2", model, {false, false, true, true}},
        {"drop:sync", hex("AD 00"), {false, true, true, true}},
        {"drop:sync*", serial, {true, true, true, true}},
        {"drop:73.255", frame(6, {73, 255}), {false, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        // A fresh bench for each case, so the fault counts start again from the first request.
        Bench bench(kModule + "faults=" + c.faults);
        std::vector<bool> answered;
        for (size_t i = 0; i < c.answered.size(); ++i) {
            // An empty vector from exchange means the reply was dropped.
            answered.push_back(!bench.exchange(c.request).empty());
        }
        EXPECT_EQ(answered, c.answered);
    }
}

TEST(Faults, TruncatedReplies) {
    // The first truncate has no '*' and so applies once; the second applies to every 3.9 reply.
    Bench bench(kModule + "faults=truncate:5:95.0,truncate:2:3.9*");
    EXPECT_EQ(bench.ask(upgrade(6, 0)).data, (Bytes{0x5F, 0, 0x20, 0, 0}));
    // Six bytes is the full reply, so only the first of the two identical requests was cut to
    // five.
    EXPECT_EQ(bench.ask(upgrade(6, 0)).data, (Bytes{0x5F, 0, 0x20, 0, 0, 0}));
    EXPECT_EQ(bench.ask(ueiGet(6, 3, 9)).data, (Bytes{3, 9}));
    EXPECT_EQ(bench.ask(ueiGet(6, 3, 9)).data, (Bytes{3, 9}));
}

TEST(Faults, ModuleThatDoesNotAcknowledgeItsBusAddress) {
    // Two modules behind a router at address 2; only the one at 4 has noack.
    Bench bench("serial=1 address=2 personality=router "
                "downstream=[serial=4 address=4 faults=noack; serial=6 address=6]");
    bench.send(hex("AF 01 01"));
    // The router's reply to the request naming address 4 has 0x80 | 3 in byte 4, where the same
    // request for address 6 gives 0.
    EXPECT_EQ(bench.ask(frame(2, {8, 0, 4, 2, 3, 0, 0})).data.at(4), 0x80 | 3);
    EXPECT_EQ(bench.ask(frame(2, {8, 0, 6, 2, 3, 0, 0})).data.at(4), 0);
    // Asked directly, the noack module still answers with its serial 4, so the fault touches only
    // its bus acknowledgement.
    EXPECT_EQ(bench.ask(ueiGet(4, 3, 9)), (Packet{4, Bytes{3, 9, 0} + be32(4)}));
}

TEST(Faults, DroppedLoadReplyStillStartsTheLoader) {
    // restart=300 sets how long the module is away; loader-serial=default makes the loader come
    // back under another serial.
    Bench bench(kModule + "restart=300 loader-serial=default faults=drop:95.2");
    // The LOAD reply is dropped, yet the module leaves at once, as if the load had been answered.
    EXPECT_TRUE(bench.exchange(upgrade(6, 2)).empty());
    EXPECT_FALSE(bench.model().present(bench.now()));
    bench.elapse(milliseconds(300));
    EXPECT_EQ(bench.model().mode(), Mode::Loader);
    // The loader answers with the default loader serial, not with the configured 40F5849A.
    EXPECT_EQ(bench.model().identity().serialNumber, 0xCDCAACCFu);
    EXPECT_EQ(bench.model().counters().droppedReplies, 1u);
}

TEST(Faults, DelayedRepliesKeepTheirOrder) {
    // Only 3.9 replies are held back, for 200 ms.
    Bench bench(kModule + "faults=delay:200:3.9");
    bench.send(ueiGet(6, 3, 9));
    // The address query itself has no delay, but its answer is queued behind the delayed reply.
    bench.send(hex("AD 00"));
    bench.elapse(milliseconds(199));
    EXPECT_TRUE(bench.packets().empty()) << "the address answer waits behind the delayed reply";
    bench.elapse(milliseconds(1));
    const std::vector<Packet> got = bench.packets();
    ASSERT_EQ(got.size(), 2u);
    // Both come at 200 ms in the order the requests were sent: the delayed reply first.
    EXPECT_EQ(got[0].data.at(1), 9);
    EXPECT_EQ(got[1], (Packet{6, {}}));

    // Only the matching request is held back.
    EXPECT_EQ(bench.exchange(hex("AD 00")).size(), 1u);
}

// badcount@2 corrupts the count in the reply to the second data packet only, and the host is
// expected to send that packet again.
TEST(Faults, WrongDataCountOnceAndTheResentBytesCountOnce) {
    Bench bench(kModule + "personality=loader faults=badcount@2");
    const Bytes chunk = image(60, 3);
    bench.ask(prepare(6, 0, 0x1000));
    // 26 + 26 + 8 makes the 60 bytes of the image.
    const size_t sizes[] = {26, 26, 8};
    uint32_t sum = 0;
    std::vector<uint8_t> counts;
    size_t at = 0;
    for (size_t n : sizes) {
        // The host sends the same bytes again until the count is right.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The third byte of a data reply is the count of bytes the module took.
            const uint8_t count = bench.ask(dataPacket(6, chunk.data() + at, n)).data.at(2);
            counts.push_back(count);
            if (count == n) {
                break;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            // The sum is added once for each chunk, outside the retry loop, so it matches the
            // module's checksum only if the resent bytes were also taken once.
            sum += chunk[at + i];
        }
        at += n;
    }
    // The second packet was reported as 25, sent again and then reported as 26.
    EXPECT_EQ(counts, (std::vector<uint8_t>{26, 25, 26, 8}));
    // The reply to upgrade(6, 4) carries the checksum as a big-endian 32-bit word after three
    // header bytes.
    EXPECT_EQ(bench.ask(upgrade(6, 4)).data, (Bytes{0x5F, 7, 0} + be32(sum)));
    bench.ask(writeCount(6, 60));
    // After writeCount the 60 bytes sit in firmware memory at the PREPARE address, 0x1000.
    EXPECT_EQ(bench.model().firmwareMemory().read(0x1000, 60), chunk);
}

TEST(Faults, StatusFaults) {
    const Bytes four = image(4, 8);
    // The four bytes are widened before adding, so the sum is a uint32_t like the checksum
    // compared with it.
    const uint32_t sum = uint32_t(four[0]) + four[1] + four[2] + four[3];
    struct Case {
        const char* faults;
        Bytes request;
        std::vector<Bytes> replies; // to four identical tries, each after a fresh PREPARE
    };
    const Bytes good = Bytes{0x5F, 7, 0} + be32(sum);
    // bad is one more than the real sum, which is how the badsum fault shows up here.
    const Bytes bad = Bytes{0x5F, 7, 0} + be32(sum + 1);
    const Bytes accepted{0x5F, 7, 0, 2, 0};
    // refused differs from accepted only in the third byte.
    const Bytes refused{0x5F, 7, 12, 2, 0};
    const Case cases[] = {
        {"badsum", upgrade(6, 4), {bad, good, good, good}},
        {"badsum@3", upgrade(6, 4), {good, good, bad, good}},
        {"badsum*", upgrade(6, 4), {bad, bad, bad, bad}},
        {"refuse", prepare(6, 0, 0x100), {refused, accepted, accepted, accepted}},
        {"refuse*2", prepare(6, 0, 0x100), {refused, refused, accepted, accepted}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        Bench bench(kModule + "personality=loader faults=" + c.faults);
        for (const Bytes& expected : c.replies) {
            // For the checksum cases each try needs a fresh PREPARE and four data bytes first; the
            // PREPARE cases are their own request and skip this.
            if (c.request != prepare(6, 0, 0x100)) {
                bench.send(prepare(6, 0, 0x100));
                bench.send(dataPacket(6, four.data(), 4));
                // Reading the packets drains the set-up replies, so ask below sees only the reply
                // to the request under test.
                bench.packets();
            }
            EXPECT_EQ(bench.ask(c.request).data, expected);
        }
    }
}

TEST(Faults, RefusedPrepareTakesNoData) {
    Bench bench(kModule + "personality=loader faults=refuse");
    bench.ask(prepare(6, 0, 0x100));
    // The data reply's third byte, read as the count in the data-count test, is 0, so nothing was
    // taken after the refused PREPARE.
    EXPECT_EQ(bench.ask(upgrade(6, 1, {1, 2, 3})).data, (Bytes{0x5F, 1, 0}));
}

TEST(Faults, NeverReturnsAfterReboot) {
    Bench bench(kModule + "personality=loader restart=100 faults=noreturn");
    // A reset is not a reboot: it comes back.
    bench.ask(ueiSet(6, 3, 11));
    // The reset brings it back after restart=100, so noreturn does not apply to it.
    bench.elapse(milliseconds(100));
    ASSERT_TRUE(bench.model().present(bench.now()));

    // upgrade(6, 6) is the REBOOT; send does not wait, since no reply is expected to matter.
    bench.send(upgrade(6, 6));
    bench.elapse(std::chrono::seconds(60));
    EXPECT_FALSE(bench.model().present(bench.now()));
    // No wakeup is scheduled at all, so the module is not merely late.
    EXPECT_EQ(bench.model().nextWakeup(), Clock::time_point::max());
}

TEST(Faults, DisconnectAfterBytes) {
    // cut:8 ends the link once 8 bytes have come from the host, within the second 5-byte request.
    Bench bench(kModule + "restart=100 faults=cut:8");
    // The first request (5 bytes) is answered; the link goes during the second.
    const std::vector<Packet> got = bench.exchange(ueiGet(6, 3, 9) + ueiGet(6, 3, 8));
    EXPECT_TRUE(got.empty()) << "what was not read went with the link";
    EXPECT_FALSE(bench.model().present(bench.now()));
    // Exactly 8 bytes were counted: all 5 of the first request and 3 of the second.
    EXPECT_EQ(bench.model().counters().bytesFromHost, 8u);
    bench.elapse(milliseconds(100));
    ASSERT_TRUE(bench.model().present(bench.now()));
    // lastDrop tells a disconnect apart from the other ways the module goes away.
    EXPECT_EQ(bench.model().lastDrop(), qbsim::ModuleModel::DropKind::Disconnect);
    // Once only, and the torn request did not stay in the framing.
    EXPECT_EQ(bench.exchange(ueiGet(6, 3, 8) + ueiGet(6, 3, 8)).size(), 2u);
}

// LOAD on a transport the loader shares: the reply, the loader at once, no
// time off the transport.
TEST(Faults, LoadThatKeepsTheLink) {
    // load=stay keeps the module on its transport across LOAD.
    Bench bench(kModule + "load=stay");
    EXPECT_EQ(bench.ask(upgrade(6, 2)), (Packet{6, {0x5F, 2}}));
    EXPECT_EQ(bench.model().mode(), Mode::Loader);
    bench.elapse(milliseconds(1000));
    // No absence is recorded, unlike load=restart, which takes the restart time off the transport.
    EXPECT_EQ(bench.absences(), 0u);
    EXPECT_EQ(bench.model().counters().drops, 0u);
    // A zero third byte in the PREPARE reply shows the loader now answers.
    EXPECT_EQ(bench.ask(prepare(6, 0, 0)).data.at(2), 0) << "the loader answers";
}

// The LOAD reply left out is sent after the answer to an address query that
// follows a force-route on, until the host asks for something else.
TEST(Faults, LateLoadReplyOnceTheHostIsBack) {
    // frame(175, {1}) is the force-route on and frame(173, {}) the address query that answers with
    // an empty packet.
    const Bytes routeOn = frame(175, {1});
    const Bytes query = frame(173, {});
    const Packet answer{6, {}};
    const Packet load{6, {0x5F, 2}};
    // The late reply must work the same way whether LOAD restarts the link or keeps it.
    for (const char* link : {"load=restart", "load=stay"}) {
        SCOPED_TRACE(link);
        Bench bench(kModule + "restart=100 faults=lateload " + link);
        // lateload holds back the LOAD reply instead of sending it.
        EXPECT_TRUE(bench.exchange(upgrade(6, 2)).empty());
        bench.elapse(milliseconds(100));
        EXPECT_EQ(bench.model().mode(), Mode::Loader);
        // Only after the host disconnects does the module owe the LOAD reply to a host that comes
        // back.
        bench.model().hostDisconnected();
        // A host that synchronises: route on, a burst of queries, route on,
        // the address query.
        EXPECT_EQ(bench.exchange(routeOn + query), (std::vector<Packet>{answer, load}));
        // Queries without a route-on before them release nothing.
        EXPECT_EQ(bench.exchange(query + query), (std::vector<Packet>{answer, answer}));
        // The reply is owed again and again, after each route-on and query pair, until some other
        // request comes.
        EXPECT_EQ(bench.exchange(routeOn + query), (std::vector<Packet>{answer, load}));
        // Once the host asks for something else, it is owed no more.
        EXPECT_EQ(bench.ask(ueiGet(6, 3, 9)).data.at(0), 3);
        // After the UEI get the same pair brings only the address answer.
        EXPECT_EQ(bench.exchange(routeOn + query), (std::vector<Packet>{answer}));
    }
}

TEST(Faults, NeverReturnsAfterLoad) {
    for (const char* link : {"load=restart", "load=stay"}) {
        SCOPED_TRACE(link);
        // noreturn:load applies to LOAD alone, in both link modes.
        Bench bench(kModule + "restart=100 faults=noreturn:load " + link);
        bench.exchange(upgrade(6, 2));
        bench.elapse(std::chrono::seconds(60));
        EXPECT_FALSE(bench.model().present(bench.now()));
        // As after REBOOT with noreturn: nothing is scheduled, so it never comes back.
        EXPECT_EQ(bench.model().nextWakeup(), Clock::time_point::max());
    }
}

// After REBOOT the module stays on its transport and answers nothing.
TEST(Faults, HangAfterReboot) {
    Bench bench(kModule + "personality=loader restart=100 faults=hang");
    // upgrade(6, 6) is the REBOOT; hang keeps the module present but silent.
    bench.send(upgrade(6, 6));
    bench.elapse(std::chrono::seconds(10));
    // No absence: the module never leaves its transport.
    EXPECT_EQ(bench.absences(), 0u);
    // Even the address query, answered in other tests after any fault, gets nothing.
    EXPECT_TRUE(bench.exchange(frame(173, {})).empty());
    EXPECT_TRUE(bench.exchange(ueiGet(6, 3, 9)).empty());
    EXPECT_EQ(bench.model().mode(), Mode::Loader);
}
