// The real program against many modules at once, in kestrane-sim sessions
// held in-process (the modules are up before anything is timed):
//
//   Discover/Tcp64    -D -t TCP against 64 TCP/IP modules on three host-side
//                     interfaces; counters: the median seconds of a run, and
//                     what is left of it besides the 2 s receive window that
//                     ends the search, per module
//   Discover/Usb16    -D against 16 modules on the emulated USB bus (USB is
//                     the default transport: no receive window); counters:
//                     the median seconds of a run, and per module
//   Update/Eight      eight -U at once, four over USB and four over TCP/IP;
//                     counters: the wall time until all have ended, and the
//                     slowest and median of the programs' own "Update time"
//
// Each is run kRounds times and the median is taken. Results in the
// program's last lines as well. Needs root and umockdev.
#include "LoadRig.h"
#include "Netns.h"
#include "TempDir.h"
#include "UpdateBuilds.h"
#include "UsbPreload.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qbtest::load;
using Clock = std::chrono::steady_clock;
using qbsim::host::ModuleRequest;

constexpr int kRounds = 3;
constexpr double kReceiveWindow = 2.0; // seconds without a reply that end a search

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::map<std::string, std::string> gLines;

// Median seconds of `-D args` against the modules, or 0 when a run missed
// one of them.
double discoverRuns(const std::vector<ModuleRequest>& modules,
                    const std::vector<std::string>& args) {
    qbsim::host::Session session(modules, qbsim::host::modelPeerFactory());
    qbtest::TempDir store;
    std::vector<std::string> words = args;
    words.push_back("-i");
    words.push_back(store.path());
    std::vector<double> runs;
    for (int r = 0; r < kRounds; r++) {
        const auto t0 = Clock::now();
        const qbtest::ProgramResult result = runTool(session, words);
        runs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (result.status != 0 || listedDevices(result.out).size() != modules.size()) {
            return 0;
        }
    }
    return median(runs);
}

// `window`: the seconds of the run that are the search's receive window.
void discover(benchmark::State& state, const std::string& name,
              const std::vector<ModuleRequest>& modules, const std::vector<std::string>& args,
              double window) {
    for (auto _ : state) {
        const double seconds = discoverRuns(modules, args);
        if (seconds == 0) {
            state.SkipWithError("a module was not listed");
            return;
        }
        const double perModule = (seconds - window) / double(modules.size());
        state.counters["seconds"] = seconds;
        state.counters["per_module_ms"] = perModule * 1e3;
        char line[200];
        if (window > 0) {
            std::snprintf(line, sizeof line,
                          "%s: %.2f s (median of %d), %.2f s beyond the %.0f s receive window, "
                          "%.0f ms per module",
                          name.c_str(), seconds, kRounds, seconds - window, window,
                          perModule * 1e3);
        } else {
            std::snprintf(line, sizeof line, "%s: %.2f s (median of %d), %.0f ms per module",
                          name.c_str(), seconds, kRounds, perModule * 1e3);
        }
        gLines[name] = line;
    }
}

void Discover_Tcp64(benchmark::State& state) {
    std::vector<ModuleRequest> modules;
    for (int i = 0; i < 64; i++) {
        modules.push_back(tcpModule(i));
    }
    discover(state, "-D -t TCP, 64 TCP/IP modules on 3 interfaces", modules, {"-D", "-t", "TCP"},
             kReceiveWindow);
}
BENCHMARK(Discover_Tcp64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void Discover_Usb16(benchmark::State& state) {
    std::vector<ModuleRequest> modules;
    for (int i = 0; i < 16; i++) {
        modules.push_back(usbModule(i));
    }
    discover(state, "-D, 16 USB modules", modules, {"-D"}, 0);
}
BENCHMARK(Discover_Usb16)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void Update_Eight(benchmark::State& state) {
    const auto b = qbtest::update::makeBuild("12345", "00000000", "Dovran", true, 17);
    qbtest::TempDir store;
    const std::string file = store / "12345.bird";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.file.data()), std::streamsize(b.file.size()));
    }
    for (auto _ : state) {
        std::vector<double> walls, slowest, medians;
        for (int r = 0; r < kRounds; r++) {
            std::vector<ModuleRequest> modules;
            std::vector<uint32_t> serials;
            for (int i = 0; i < 8; i++) {
                const bool usb = i % 2 == 0;
                modules.push_back(usb ? usbModule(i) : tcpModule(i));
                serials.push_back(usb ? usbSerial(i) : tcpSerial(i));
            }
            qbsim::host::Session session(modules, qbsim::host::modelPeerFactory());
            std::vector<std::future<qbtest::ProgramResult>> runs;
            const auto t0 = Clock::now();
            for (uint32_t serial : serials) {
                runs.push_back(std::async(std::launch::async, [&, serial] {
                    return runTool(session, {"-U", "-d", hex8(serial), "-f", file, "-i",
                                             store.path(), "-u", "http://127.0.0.1:1/cgi/u"});
                }));
            }
            std::vector<double> times;
            for (auto& run : runs) {
                const qbtest::ProgramResult result = run.get();
                times.push_back(updateSeconds(result.out));
                if (result.status != 0 || times.back() < 0) {
                    state.SkipWithError("an update failed");
                    return;
                }
            }
            walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            slowest.push_back(*std::max_element(times.begin(), times.end()));
            medians.push_back(median(times));
        }
        state.counters["wall_s"] = median(walls);
        state.counters["update_time_max_s"] = median(slowest);
        state.counters["update_time_median_s"] = median(medians);
        char line[200];
        std::snprintf(line, sizeof line,
                      "8 x -U at once (4 USB, 4 TCP/IP): all done after %.2f s; Update time "
                      "median %.2f s, slowest %.2f s (medians of %d rounds)",
                      median(walls), median(medians), median(slowest), kRounds);
        gLines["update"] = line;
    }
}
BENCHMARK(Update_Eight)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    if (!qbsim::netns::available() || !qbsim::usb::preloadInstalled()) {
        std::fprintf(stderr, "needs root for network namespaces, and umockdev\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [name, line] : gLines) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
