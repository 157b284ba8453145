// Recovery over paced serial lines (115200 bit/s, 10 bits a byte), against
// the simulated boot ROMs, in alternating rounds:
//
//   LPC17xx, the flow: Updater::Recover_Firmware (what -U -t RECOVER -f
//   FILE -d SERIAL runs) recovering a chip with a BIRD file whose 128 KiB
//   firmware image is encoded with the chip's identification.
//
//   LPC17xx: a 128 KiB image written with NXPSerialClass the way a recovery
//   does it (synchronise and identify, reconnect, unlock, prepare and erase
//   all sectors, echo off, per 4096-byte chunk a RAM write, a prepare of the
//   chunk's sectors and a copy, echo on, start) beside lpc21isp writing the
//   same image to a fresh chip.
//
//   i.MX RT1050: a 64 KiB loader written and started with SDPLoader over the
//   ROM's UART beside imx_uart doing the same; and the recovery's own step,
//   _transfer_recovery_loader, with the loader in a BIRD file (its time
//   includes the transport's opening, which lets the port settle for 1 s).
//
// For each run the bytes that crossed the line both ways are counted; the
// wire time is their time on the line (host to chip plus chip to host: the
// exchanges take turns, so a lower bound for the run). Printed: the times per
// round and the median ratios.
//
//   bench_recovery [--rounds N] [--documented-timing]
//
// --documented-timing gives the LPC chip its documented erase and programming
// times (100 ms a sector, 1 ms per 256 bytes) on top of the line.
#include "BirdFile.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

#include "BirdWriter.h"

#include "ImxRom.h"
#include "LpcRom.h"
#include "PtyRig.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn in Run so each spawned programme inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Used both to pace every SerialRig and to turn byte counts into wire time, so the two stay on one
// rate.
constexpr unsigned kRate = 115200;
// Ten bits a byte, a start bit, eight data bits and a stop bit, so 128 KiB (131072 bytes) one way
// takes 131072 × 10 / 115200 ≈ 11.38 s.
constexpr double kBitsPerByte = 10.0;

// Counts what crosses the line.
class Counting : public qbsim::BytePeer {
public:
    // Wraps a simulated ROM and forwards every call to it unchanged; only fromHost and toHost also
    // add to the byte counters.
    explicit Counting(qbsim::BytePeer& peer) : peer_(peer) {}
    // Counts the whole length handed in, before the ROM sees it.
    void fromHost(const uint8_t* data, size_t length, qbsim::Clock::time_point now) override {
        toChip += length;
        peer_.fromHost(data, length, now);
    }
    // Counts only what the ROM actually returned, which may be fewer bytes than capacity.
    size_t toHost(uint8_t* out, size_t capacity, qbsim::Clock::time_point now) override {
        const size_t n = peer_.toHost(out, capacity, now);
        toHostBytes += n;
        return n;
    }
    qbsim::Clock::time_point nextWakeup() const override { return peer_.nextWakeup(); }
    bool present(qbsim::Clock::time_point now) const override { return peer_.present(now); }
    qbsim::PeerIdentity identity() const override { return peer_.identity(); }
    void hostLineRate(unsigned bitsPerSecond) override { peer_.hostLineRate(bitsPerSecond); }
    unsigned lineRate() const override { return peer_.lineRate(); }

    // Sum of both directions at the paced rate, e.g. 1000 bytes each way gives 2000 × 10 / 115200
    // ≈ 0.174 s; the exchanges take turns, so a run cannot be shorter.
    double wireSeconds() const { return (toChip + toHostBytes) * kBitsPerByte / kRate; }

    // ImxOurs zeroes both counters after init, so its wire time covers only the write and the
    // start.
    std::atomic<uint64_t> toChip{0};
    std::atomic<uint64_t> toHostBytes{0};

private:
    qbsim::BytePeer& peer_;
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Takes a copy and sorts it; an even count averages the middle two, e.g. {4, 1, 3, 2} sorts to 1,
// 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs a program, quietly; its exit status.
int Run(const std::vector<std::string>& args) {
    // posix_spawn wants char* pointers; the strings in args outlive the call, so pointing into
    // them is enough.
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error go to /dev/null so the spawned tool's chatter does not break up
    // the printed table.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // argv[0] is used as the path itself, with no PATH search, so callers pass absolute paths.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn returns -1, the same value as a programme killed by a signal.
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wall time of one run, its wire lower bound, and whether the run succeeded and left the expected
// bytes in the simulated chip.
struct Measure {
    double seconds = 0;
    double wire = 0;
    bool ok = false;
};

// ---- LPC ----------------------------------------------------------------------

bool RecoverLpc(const std::string& port, const std::vector<uint8_t>& image) {
    {
        // First session: synchronise and identify only; leaving the scope destroys this object
        // before the second one connects, which gives the reconnect a recovery performs.
        NXPSerialClass isp;
        if (isp.Connect(port.c_str(), kRate) != aErrNone || isp.Sync() != aErrNone ||
            isp.GetDeviceID() != aErrNone) {
            return false;
        }
    }
    NXPSerialClass isp;
    // Each step runs only if the previous one succeeded; sectors 0 through 29 are prepared and
    // erased before any chunk is written.
    if (isp.Connect(port.c_str(), kRate) != aErrNone || isp.Unlock() != aErrNone ||
        isp.Prepare(0, 29) != aErrNone || isp.Erase(0, 29) != aErrNone) {
        return false;
    }
    // Echo is off for the bulk transfer and turned back on before the start command.
    isp.SetEcho(false);
    std::vector<uint8_t> chunk;
    // 128 KiB gives 32 chunks of 4096 bytes; if the size were not a multiple of 4096, the last
    // chunk would be the remainder.
    for (uint32_t at = 0; at < image.size(); at += 4096) {
        const uint32_t n = std::min<uint32_t>(4096, static_cast<uint32_t>(image.size()) - at);
        // The chunk is padded with 0xFF up to the length CopyLength gives, and that padded length
        // is what is written, prepared and copied.
        const uint32_t copy = NXPSerialClass::CopyLength(n);
        chunk.assign(image.begin() + at, image.begin() + at + n);
        chunk.resize(copy, 0xFF);
        // Per chunk: write to RAM, prepare the sectors that the flash range [at, at + copy − 1]
        // spans, then copy RAM to flash at offset at, e.g. at = 8192 and copy = 4096 covers bytes
        // 8192 to 12287.
        if (isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, chunk.data()) != aErrNone ||
            isp.Prepare(NXPSerialClass::SectorFromAddress(at),
                        NXPSerialClass::SectorFromAddress(at + copy - 1)) != aErrNone ||
            isp.CopyToFlash(at, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
            return false;
        }
    }
    isp.SetEcho(true);
    // The start command's result is not checked; success is judged by the caller from the ROM's
    // flash contents.
    isp.ExecuteFrom(0);
    return true;
}

// The timer covers everything from the first connect to the start command; the run counts as OK
// only if the ROM's first image.size() flash bytes equal the image exactly.
Measure LpcOurs(const std::vector<uint8_t>& image, const std::string& chip) {
    auto rom = qbsim::lpc::makeRom(chip);
    Counting line(*rom);
    // The rig exposes the counted ROM as a serial port path and paces it at kRate with 10 bits a
    // byte, the same figures wireSeconds uses.
    qbsim::pty::SerialRig port(line, {qbsim::pty::Pacing::Fixed, kRate, 10});
    Measure m;
    const auto start = Clock::now();
    m.ok = RecoverLpc(port.portPath(), image);
    m.seconds = Seconds(Clock::now() - start);
    m.wire = line.wireSeconds();
    m.ok = m.ok && rom->flash(0, static_cast<uint32_t>(image.size())) == image;
    return m;
}

// Runs lpc21isp as a separate process against a fresh ROM; a zero exit status plus matching flash
// counts as success.
Measure LpcPeer(const std::string& file, const std::vector<uint8_t>& image,
                const std::string& chip) {
    auto rom = qbsim::lpc::makeRom(chip);
    Counting line(*rom);
    qbsim::pty::SerialRig port(line, {qbsim::pty::Pacing::Fixed, kRate, 10});
    Measure m;
    const auto start = Clock::now();
    m.ok = Run({"/usr/bin/lpc21isp", "-bin", file, port.portPath(), "115200", "14746"}) == 0;
    m.seconds = Seconds(Clock::now() - start);
    m.wire = line.wireSeconds();
    // The comparison starts at byte 32, so the image's first 32 bytes are not checked for this
    // run.
    const auto flash = rom->flash(32, static_cast<uint32_t>(image.size()) - 32);
    m.ok = m.ok && std::equal(flash.begin(), flash.end(), image.begin() + 32);
    return m;
}

// The flow's display: quiet.
class Quiet final : public UpdaterDisplayInterface {
public:
    // Every progress call is dropped; only error messages reach stderr, so failures stay visible
    // without disturbing the table.
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { std::fprintf(stderr, "%s\n", text); }
};

// Its four words are the same as the key main gives recovery.bird, so the simulated chip reports
// the identification the firmware was encoded with.
const std::string kChipUid = "uid=1C0B0A00:5B3E4D2A:8F000123:F5000042";

Measure LpcFlow(const std::string& file, const std::vector<uint8_t>& image, const std::string& chip,
                const std::string& store) {
    // The ROM's configuration is the uid followed by the chip options, which are empty or
    // "timing=documented".
    auto rom = qbsim::lpc::makeRom(kChipUid + " " + chip);
    Counting line(*rom);
    qbsim::pty::SerialRig port(line, {qbsim::pty::Pacing::Fixed, kRate, 10});
    Quiet display;
    // The recovery under test reads its firmware from the BIRD file; the store directory is shared
    // by every round.
    Updater updater("http://127.0.0.1:1/cgi/u", store, display);
    Measure m;
    const auto start = Clock::now();
    // 0x5E140001 matches the "5E140001" that main writes into the recovery file's Info.
    m.ok = updater.Recover_Firmware(port.portPath(), 0, kRate, 0x5E140001, file, false);
    m.seconds = Seconds(Clock::now() - start);
    m.wire = line.wireSeconds();
    m.ok = m.ok && rom->flash(0, static_cast<uint32_t>(image.size())) == image;
    return m;
}

// ---- i.MX -------------------------------------------------------------------------

struct ImxMeasure : Measure {
    // Time from before the port is opened to after the start, whereas seconds starts only after
    // init.
    double withInit = 0;
};

ImxMeasure ImxOurs(const std::vector<uint8_t>& image, uint32_t load) {
    auto rom = std::make_shared<qbsim::imx::ImxRom>();
    qbsim::imx::ImxUartRom uart(rom);
    Counting line(uart);
    qbsim::pty::SerialRig port(line, {qbsim::pty::Pacing::Fixed, kRate, 10});
    const std::string path = port.portPath();
    ImxMeasure m;
    // Taken before the SDPLoader and its serial object are built, so withInit includes opening the
    // port and init.
    const auto opened = Clock::now();
    SDPLoader loader;
    loader.setLoader(new Serial_SDPLoader(path.c_str()));
    if (loader.init() != SDPLoader::SUCCESS) {
        return m;
    }
    // Init's bytes are dropped from the count, so wire matches seconds, which also starts after
    // init.
    line.toChip = 0;
    line.toHostBytes = 0;
    const auto start = Clock::now();
    m.ok = loader.writeLoader(image, load) == SDPLoader::SUCCESS;
    // Its return value is ignored; whether the start worked is checked below through
    // rom->jumped().
    loader.startLoader(load);
    const auto end = Clock::now();
    m.seconds = Seconds(end - start);
    m.withInit = Seconds(end - opened);
    m.wire = line.wireSeconds();
    m.ok = m.ok && rom->jumped() && rom->memory(load, static_cast<uint32_t>(image.size())) == image;
    return m;
}

// The BirdFile is opened before the timer starts, but the transport's opening and its 1 s settle
// fall inside the timed call; unlike ImxOurs, this also checks that the jump went to load.
Measure ImxFlow(const std::string& file, const std::vector<uint8_t>& image, uint32_t load) {
    auto rom = std::make_shared<qbsim::imx::ImxRom>();
    qbsim::imx::ImxUartRom uart(rom);
    Counting line(uart);
    qbsim::pty::SerialRig port(line, {qbsim::pty::Pacing::Fixed, kRate, 10});
    Quiet display;
    BirdFile bird(file);
    Measure m;
    const auto start = Clock::now();
    m.ok = _transfer_recovery_loader(display, bird, port.portPath()) == aErrNone;
    m.seconds = Seconds(Clock::now() - start);
    m.wire = line.wireSeconds();
    m.ok = m.ok && rom->jumped() && rom->jumpAddress() == load &&
           rom->memory(load, static_cast<uint32_t>(image.size())) == image;
    return m;
}

// imx_uart reads rt1050.conf and loader.imx from dir; success needs a zero exit status, a jump and
// matching memory, but the jump address is not checked.
Measure ImxPeer(const std::string& dir, const std::vector<uint8_t>& image, uint32_t load) {
    auto rom = std::make_shared<qbsim::imx::ImxRom>();
    qbsim::imx::ImxUartRom uart(rom);
    Counting line(uart);
    qbsim::pty::SerialRig port(line, {qbsim::pty::Pacing::Fixed, kRate, 10});
    Measure m;
    const auto start = Clock::now();
    m.ok = Run({"/usr/bin/imx_uart", "-n", port.portPath(), dir + "/rt1050.conf",
                dir + "/loader.imx"}) == 0;
    m.seconds = Seconds(Clock::now() - start);
    m.wire = line.wireSeconds();
    m.ok = m.ok && rom->jumped() && rom->memory(load, static_cast<uint32_t>(image.size())) == image;
    return m;
}

// Fills size random bytes from the shared generator, then overwrites the first 44 bytes with a
// fixed header built from load and size.
std::vector<uint8_t> IvtImage(uint32_t load, uint32_t size, std::mt19937& random) {
    std::vector<uint8_t> image(size);
    for (auto& b : image) {
        b = static_cast<uint8_t>(random());
    }
    // Stores v little-endian, e.g. put(4, 0x20000500) writes 00 05 00 20 at offsets 4 to 7.
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            image[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    image[0] = 0xD1;
    image[1] = 0x00;
    image[2] = 0x20;
    image[3] = 0x41;
    // With load = 0x20000400, offset 4 holds 0x20000500 and offset 16 holds 0x20000420; offsets 20
    // and 32 hold load itself, and offset 36 holds the size.
    put(4, load + 0x100);
    put(8, 0);
    put(12, 0);
    put(16, load + 0x20);
    put(20, load);
    put(24, 0);
    put(28, 0);
    put(32, load);
    put(36, size);
    put(40, 0);
    return image;
}

// The temporary stream is closed, and so flushed, at the end of the statement; write errors are
// not reported.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    std::string chip;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            // A non-numeric or negative count gives atoi's 0 or a negative value, which max raises
            // to 1 round.
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--documented-timing") == 0) {
            // Passed to makeRom in every LPC run, so both our code and lpc21isp face the same chip
            // timing.
            chip = "timing=documented";
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--documented-timing]\n", argv[0]);
            return 2;
        }
    }
    // mkdtemp rewrites the XXXXXX in this buffer in place, which is why it is a writable array.
    char dirTemplate[] = "/tmp/bench-recovery-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        return 1;
    }
    const std::string dir = dirTemplate;
    // The fixed seed makes both images the same on every run; the LPC image draws first and the
    // i.MX image continues the same sequence, so their order matters.
    std::mt19937 random(1234);
    std::vector<uint8_t> lpcImage(128 * 1024);
    for (auto& b : lpcImage) {
        b = static_cast<uint8_t>(random());
    }
    WriteFile(dir + "/image.bin", lpcImage);
    // Used as the load address of the i.MX loader and as its start address, both in the header and
    // in loader.bird.
    const uint32_t load = 0x20000400;
    const auto imxImage = IvtImage(load, 64 * 1024, random);
    WriteFile(dir + "/loader.imx", imxImage);
    {
        // These words match kChipUid, which LpcFlow's ROM reports.
        const qbsim::bird::Key key{0x1C0B0A00, 0x5B3E4D2A, 0x8F000123, 0xF5000042};
        qbsim::bird::Description recovery;
        recovery.Info("20001", "1.4.7", "5E140001", "QB-ROUTER").Firmware(0, lpcImage);
        recovery.key = key;
        qbsim::bird::WriteFile(dir + "/recovery.bird", recovery);
        qbsim::bird::Description loader;
        loader.Info("30001", "1.0.1", "CDCAACCF", "QB-ROUTER")
            .Loader(load, imxImage)
            .StartAddress(load);
        qbsim::bird::WriteFile(dir + "/loader.bird", loader);
    }
    const std::string store = dir + "/store";
    std::ofstream(dir + "/rt1050.conf")
        << "imxrt1050\nhid,1024,0x20000000,0x20000000,512K,0x20200000,512K\n";

    // Only the LPC peer's availability is named havePeers; a missing programme leaves its columns
    // at zero and its ratios out of the medians.
    const bool havePeers = access("/usr/bin/lpc21isp", X_OK) == 0;
    const bool haveImxUart = access("/usr/bin/imx_uart", X_OK) == 0;
    std::printf("Paced line %u bit/s, %g bits a byte; %d rounds%s\n", kRate, kBitsPerByte, rounds,
                chip.empty() ? "" : "; LPC chip with documented erase and programming times");
    std::printf("\nLPC17xx, 128 KiB image\n");
    std::printf("%-6s %10s %10s %10s %10s %10s %10s %10s %12s %14s\n", "round", "ours s", "wire s",
                "flow s", "flow wire", "lpc21isp s", "its wire s", "ours/wire", "flow/wire",
                "flow/lpc21isp");
    std::vector<double> toWire, toPeer, flowToWire, flowToPeer;
    bool failed = false;
    for (int r = 0; r < rounds; ++r) {
        const Measure ours = LpcOurs(lpcImage, chip);
        const Measure flow = LpcFlow(dir + "/recovery.bird", lpcImage, chip, store);
        Measure peer;
        if (havePeers) {
            peer = LpcPeer(dir + "/image.bin", lpcImage, chip);
        }
        // One failure in any round or section makes the exit status 1, while the remaining rounds
        // still run and print.
        failed = failed || !ours.ok || !flow.ok || (havePeers && !peer.ok);
        // A value near 1 means the run took barely longer than the bytes need on the line, e.g.
        // 12.5 s against 11.4 s of wire gives about 1.10.
        toWire.push_back(ours.seconds / ours.wire);
        flowToWire.push_back(flow.seconds / flow.wire);
        if (havePeers && peer.ok) {
            toPeer.push_back(ours.seconds / peer.seconds);
            flowToPeer.push_back(flow.seconds / peer.seconds);
        }
        // When the peer did not run, its seconds stay 0 and the flow/lpc21isp column prints 0
        // instead of dividing by zero.
        std::printf("%-6d %10.3f %10.3f %10.3f %10.3f %10.3f %10.3f %10.3f %12.3f %14.3f%s\n",
                    r + 1, ours.seconds, ours.wire, flow.seconds, flow.wire, peer.seconds,
                    peer.wire, ours.seconds / ours.wire, flow.seconds / flow.wire,
                    peer.seconds > 0 ? flow.seconds / peer.seconds : 0.0,
                    ours.ok && flow.ok && (peer.ok || !havePeers) ? "" : "  (FAILED)");
        std::fflush(stdout);
    }
    // No newline here; the next section's header starts with one.
    std::printf("median ours/wire %.3f, median flow/wire %.3f", Median(toWire), Median(flowToWire));
    if (!toPeer.empty()) {
        std::printf(", median ours/lpc21isp %.3f, median flow/lpc21isp %.3f", Median(toPeer),
                    Median(flowToPeer));
    }
    std::printf("\n\ni.MX RT1050 UART, 64 KiB loader (write and jump)\n");
    std::printf("%-6s %10s %10s %12s %10s %10s %10s %10s %12s %12s\n", "round", "ours s", "wire s",
                "with open s", "flow s", "flow wire", "imx_uart s", "its wire s", "ours/wire",
                "flow/wire");
    std::vector<double> imxToWire, imxToPeer, imxFlowToWire, imxFlowDataToWire;
    for (int r = 0; r < rounds; ++r) {
        const ImxMeasure ours = ImxOurs(imxImage, load);
        const Measure flow = ImxFlow(dir + "/loader.bird", imxImage, load);
        Measure peer;
        if (haveImxUart) {
            peer = ImxPeer(dir, imxImage, load);
        }
        failed = failed || !ours.ok || !flow.ok || (haveImxUart && !peer.ok);
        imxToWire.push_back(ours.seconds / ours.wire);
        imxFlowToWire.push_back(flow.seconds / flow.wire);
        // The flow without the transport's fixed 1 s of settling.
        imxFlowDataToWire.push_back((flow.seconds - 1.0) / flow.wire);
        if (haveImxUart && peer.ok) {
            // Compared with withInit, because imx_uart's time also includes opening the port and
            // its own handshake.
            imxToPeer.push_back(ours.withInit / peer.seconds);
        }
        std::printf("%-6d %10.3f %10.3f %12.3f %10.3f %10.3f %10.3f %10.3f %10.3f %12.3f%s\n",
                    r + 1, ours.seconds, ours.wire, ours.withInit, flow.seconds, flow.wire,
                    peer.seconds, peer.wire, ours.seconds / ours.wire, flow.seconds / flow.wire,
                    ours.ok && flow.ok && (peer.ok || !haveImxUart) ? "" : "  (FAILED)");
        std::fflush(stdout);
    }
    std::printf("median ours/wire %.3f, median flow/wire %.3f (without the 1 s settle %.3f)",
                Median(imxToWire), Median(imxFlowToWire), Median(imxFlowDataToWire));
    if (!imxToPeer.empty()) {
        std::printf(", median ours (port opening included)/imx_uart %.3f", Median(imxToPeer));
    }
    std::printf("\n");
    // The store is removed recursively because the recovery may have written into it; rmdir
    // succeeds only once everything inside is gone.
    std::remove((dir + "/image.bin").c_str());
    std::remove((dir + "/loader.imx").c_str());
    std::remove((dir + "/rt1050.conf").c_str());
    std::remove((dir + "/recovery.bird").c_str());
    std::remove((dir + "/loader.bird").c_str());
    std::filesystem::remove_all(store);
    rmdir(dir.c_str());
    return failed ? 1 : 0;
}
