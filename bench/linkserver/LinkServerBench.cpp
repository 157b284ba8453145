// A request and its reply through the local link server, against the same
// exchange over a direct USB link to the same module on the emulated bus.
//
//   ServerRoundTrip/Alternating   rounds of `kExchanges` exchanges, a direct
//                                 round and a server round by turns (the
//                                 first of a pair alternating), each over a
//                                 link made for the round; counters: the
//                                 median microseconds per exchange of each,
//                                 and the median of the rounds' ratios
//   ServerClients/N               N client links of one server (the first made
//                                 by aLink_CreateServer, the others joining
//                                 it), each exchanging on a thread of its
//                                 own with one request out at a time;
//                                 counters: the median round trip of a
//                                 client's exchange, its 90th percentile,
//                                 and the exchanges per second of all
//                                 clients together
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
#include <future>
#include <latch>
#include <map>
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

// Round trips per client in ServerClients, about the same number of
// exchanges in all whatever the count.
constexpr int kClientExchanges = 600;

struct ClientFigures {
    double median = 0;
    double p90 = 0;
    double perSecond = 0;
};
std::map<int, ClientFigures> gClients;

void ServerClients(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const int each = std::max(20, kClientExchanges / clients);
    for (auto _ : state) {
        uint16_t port = 0;
        uint32_t address = 0;
        std::vector<int32_t> ids{aLink_CreateServer(kSerial, &port, &address, true)};
        while (ids.back() != 0 && ids.size() < size_t(clients)) {
            ids.push_back(aLink_CreateClient(address, port, 0));
        }
        if (ids.back() == 0) {
            state.SkipWithError("a client link failed");
        } else {
            for (int32_t id : ids) {
                engineExchange(id); // wakes the client's path up; not counted
            }
            std::latch start(clients + 1);
            std::vector<std::future<std::vector<double>>> runs;
            for (int32_t id : ids) {
                runs.push_back(std::async(std::launch::async, [&start, id, each] {
                    std::vector<double> trips;
                    start.arrive_and_wait();
                    for (int i = 0; i < each; i++) {
                        const auto t0 = Clock::now();
                        if (!engineExchange(id)) {
                            return std::vector<double>{};
                        }
                        trips.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                    }
                    return trips;
                }));
            }
            const auto t0 = Clock::now();
            start.arrive_and_wait();
            std::vector<double> all;
            bool failed = false;
            for (auto& run : runs) {
                std::vector<double> trips = run.get();
                failed = failed || trips.empty();
                all.insert(all.end(), trips.begin(), trips.end());
            }
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            if (failed) {
                state.SkipWithError("an exchange got no reply");
            } else {
                std::sort(all.begin(), all.end());
                ClientFigures f{median(all), all[all.size() * 9 / 10],
                                static_cast<double>(all.size()) / wall};
                gClients[clients] = f;
                state.counters["rtt_median_us"] = f.median * 1e6;
                state.counters["rtt_p90_us"] = f.p90 * 1e6;
                state.counters["exchanges_per_s"] = f.perSecond;
            }
        }
        // The clients that joined first, then the first, which takes the
        // module's link and the server with it.
        for (size_t i = ids.size(); i-- > 0;) {
            aLink_Destroy(&ids[i]);
        }
    }
}
BENCHMARK(ServerClients)
    ->Arg(2)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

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
    for (const auto& [clients, f] : gClients) {
        printf("%2d clients of one server: round trip median %.1f us, 90th percentile %.1f us, "
               "%.0f exchanges/s in all\n",
               clients, f.median * 1e6, f.p90 * 1e6, f.perSecond);
    }
    return 0;
}
