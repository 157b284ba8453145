// The link engine on the emulated USB bus, against the module model.
//
//   EngineRequestReply/Usb       a request and its reply through the link engine
//   RawLibusbRequestReply/Usb    the same exchange by a bare libusb client, same module
//   CreateSynchronised/Usb       aLink_CreateUSB against the model: the time from the
//                                call to a synchronised link (sync_ms, median of the
//                                rounds) and to its return (create_ms, which includes
//                                the 100 ms a synchronisation waits for the rest of
//                                the answers); each round destroys the link again
//   IdleLinkCpu/Usb              CPU share of an idle connected link over 10 s: of the
//                                threads the link brought up (link_cpu: its reader and
//                                writer, and libusb's), and of the whole process with
//                                the emulation (process_cpu)
//
// The last line printed is the ratio of the engine's exchange to the raw one.
#include "LinkBenchSupport.h"
#include "aLinkInternal.h"
#include "aLinkManagerInternal.h"

#include "ModuleDescription.h"
#include "ModuleModel.h"
#include "UsbPreload.h"
#include "UsbTestbed.h"
#include "qbusb_driver.h"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace qbbench;
using Clock = std::chrono::steady_clock;

std::unique_ptr<qbsim::usb::Testbed> gBus;
std::unique_ptr<qbsim::ModuleModel> gModule;
double gEngineSeconds = 0;
double gRawSeconds = 0;

void EngineRequestReply_Usb(benchmark::State& state) {
    int32_t id = aLink_CreateUSB(kSerial);
    gEngineSeconds = engineRequestReply(state, id);
    aLink_Destroy(&id);
}
BENCHMARK(EngineRequestReply_Usb)->UseRealTime()->Unit(benchmark::kMicrosecond);

void RawLibusbRequestReply_Usb(benchmark::State& state) {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_init(&ctx) == 0) {
        handle = libusb_open_device_with_vid_pid(ctx, QUORBITAL_VENDOR_ID, 14);
    }
    if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) {
        state.SkipWithError("module not opened");
    } else {
        uint8_t request[sizeof kRequest];
        std::copy(kRequest, kRequest + sizeof kRequest, request);
        uint8_t reply[800];
        const auto t0 = Clock::now();
        for (auto _ : state) {
            int done = 0;
            libusb_bulk_transfer(handle, 0x01, request, sizeof request, &done, 1000);
            size_t got = 0;
            while (got < kReplySize) {
                if (libusb_bulk_transfer(handle, 0x81, reply + got,
                                         static_cast<int>(sizeof reply - got), &done, 1000) != 0) {
                    break;
                }
                got += static_cast<size_t>(done);
            }
            if (got != kReplySize) {
                state.SkipWithError("no reply");
                break;
            }
        }
        gRawSeconds = perIteration(Clock::now() - t0, state.iterations());
        libusb_release_interface(handle, 0);
    }
    if (handle != nullptr) {
        libusb_close(handle);
    }
    if (ctx != nullptr) {
        libusb_exit(ctx);
    }
}
BENCHMARK(RawLibusbRequestReply_Usb)->UseRealTime()->Unit(benchmark::kMicrosecond);

double gSyncMs = 0;
double gCreateMs = 0;

double sMedian(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void CreateSynchronised_Usb(benchmark::State& state) {
    std::vector<double> sync;
    std::vector<double> create;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        int32_t id = aLink_CreateUSB(kSerial);
        const auto returned = Clock::now();
        aLinkEntryRef entry = aLinkManager_Find(id);
        if (id == 0 || !entry) {
            state.SkipWithError("no link");
            break;
        }
        const Clock::time_point synchronised{std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(entry->link->synchronisedAt.load()))};
        sync.push_back(std::chrono::duration<double, std::milli>(synchronised - t0).count());
        create.push_back(std::chrono::duration<double, std::milli>(returned - t0).count());
        entry.reset();
        state.PauseTiming();
        aLink_Destroy(&id);
        state.ResumeTiming();
    }
    gSyncMs = sMedian(sync);
    gCreateMs = sMedian(create);
    state.counters["sync_ms"] = gSyncMs;
    state.counters["create_ms"] = gCreateMs;
}
BENCHMARK(CreateSynchronised_Usb)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

void IdleLinkCpu_Usb(benchmark::State& state) {
    idleLinkCpu(state, [] { return aLink_CreateUSB(kSerial); });
}
BENCHMARK(IdleLinkCpu_Usb)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    qbsim::usb::reexecWithPreload(argc, argv);
    std::string why;
    if (!qbsim::usb::Testbed::usable(&why)) {
        fprintf(stderr, "emulated USB unavailable: %s\n", why.c_str());
        return 1;
    }
    gBus = std::make_unique<qbsim::usb::Testbed>();
    gModule = qbsim::makeModule(kModel);
    gBus->addModule(*gModule);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Quorbital_libusb_exit();
    gBus.reset();
    if (gSyncMs > 0) {
        printf("USB link from aLink_CreateUSB: synchronised after %.1f ms, returned after %.1f ms "
               "(medians)\n",
               gSyncMs, gCreateMs);
    }
    if (gEngineSeconds > 0 && gRawSeconds > 0) {
        printf("USB request and reply: engine %.1f us, bare libusb %.1f us, ratio %.2f\n",
               gEngineSeconds * 1e6, gRawSeconds * 1e6, gEngineSeconds / gRawSeconds);
    }
    return 0;
}
