// A request and its reply through the local link server, against the same
// exchange over a direct USB link to the same module on the emulated bus.
//
//   ServerRoundTrip/Alternating   rounds of `kExchanges` exchanges, a direct
//                                 round and a server round by turns (the
//                                 first of a pair alternating), each over a
//                                 link made for the round; counters: the
//                                 median microseconds per exchange of each,
//                                 and the median of the rounds' ratios
//
// The link is made and destroyed outside the timed part of a round. The
// process runs in a network namespace of its own, so that the server's
// loopback multicast ports meet nobody else's.
#include "LinkBenchSupport.h"

#include "ModuleDescription.h"
#include "ModuleModel.h"
#include "Netns.h"
#include "UsbPreload.h"
#include "UsbTestbed.h"
#include "qbusb_driver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace qbbench;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr int kExchanges = 300;

// Seconds per exchange over a link made by create(), or 0 when it failed.
template <typename Create>
double round(Create create) {
    int32_t id = create();
    if (id == 0) {
        return 0;
    }
    // The first exchanges wake everything up; they are not counted.
    for (int i = 0; i < 10; i++) {
        engineExchange(id);
    }
    const auto t0 = Clock::now();
    int done = 0;
    while (done < kExchanges && engineExchange(id)) {
        done++;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    aLink_Destroy(&id);
    return done == kExchanges ? seconds / kExchanges : 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double gDirect = 0;
double gServer = 0;
double gRatio = 0;

void ServerRoundTrip_Alternating(benchmark::State& state) {
    auto direct = [] { return aLink_CreateUSB(kSerial); };
    auto served = [] {
        uint16_t port = 0;
        uint32_t address = 0;
        return aLink_CreateServer(kSerial, &port, &address, true);
    };
    for (auto _ : state) {
        std::vector<double> directs, servers, ratios;
        for (int r = 0; r < kRounds; r++) {
            double d = 0;
            double s = 0;
            if (r % 2 == 0) {
                d = round(direct);
                s = round(served);
            } else {
                s = round(served);
                d = round(direct);
            }
            if (d == 0 || s == 0) {
                state.SkipWithError("a round failed");
                return;
            }
            directs.push_back(d);
            servers.push_back(s);
            ratios.push_back(s / d);
        }
        gDirect = median(directs);
        gServer = median(servers);
        gRatio = median(ratios);
        state.counters["direct_us"] = gDirect * 1e6;
        state.counters["server_us"] = gServer * 1e6;
        state.counters["ratio"] = gRatio;
    }
}
BENCHMARK(ServerRoundTrip_Alternating)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    qbsim::usb::reexecWithPreload(argc, argv);
    std::string why;
    if (!qbsim::usb::Testbed::usable(&why)) {
        fprintf(stderr, "emulated USB unavailable: %s\n", why.c_str());
        return 1;
    }
    if (!qbsim::netns::available()) {
        fprintf(stderr, "needs root for a network namespace of its own\n");
        return 1;
    }
    const auto ns = qbsim::netns::Namespace::create();
    qbsim::netns::Enter inside(ns);
    auto bus = std::make_unique<qbsim::usb::Testbed>();
    auto module = qbsim::makeModule(kModel);
    bus->addModule(*module);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Quorbital_libusb_exit();
    bus.reset();
    if (gDirect > 0 && gServer > 0) {
        printf("Request and reply: direct USB link %.1f us, through the local link server %.1f us, "
               "ratio %.2f (medians of %d alternating rounds of %d)\n",
               gDirect * 1e6, gServer * 1e6, gRatio, kRounds, kExchanges);
    }
    return 0;
}
