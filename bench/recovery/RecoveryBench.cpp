// Recovery over paced serial lines (115200 bit/s, 10 bits a byte), against
// the simulated boot ROMs, in alternating rounds:
//
//   LPC17xx: a 128 KiB image written with NXPSerialClass the way a recovery
//   does it (synchronise and identify, reconnect, unlock, prepare and erase
//   all sectors, echo off, per 4096-byte chunk a RAM write, a prepare of the
//   chunk's sectors and a copy, echo on, start) beside lpc21isp writing the
//   same image to a fresh chip.
//
//   i.MX RT1050: a 64 KiB loader written and started with SDPLoader over the
//   ROM's UART beside imx_uart doing the same.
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
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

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
#include <fstream>
#include <memory>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kRate = 115200;
constexpr double kBitsPerByte = 10.0;

// Counts what crosses the line.
class Counting : public qbsim::BytePeer {
public:
    explicit Counting(qbsim::BytePeer& peer) : peer_(peer) {}
    void fromHost(const uint8_t* data, size_t length, qbsim::Clock::time_point now) override {
        toChip += length;
        peer_.fromHost(data, length, now);
    }
    size_t toHost(uint8_t* out, size_t capacity, qbsim::Clock::time_point now) override {
        const size_t n = peer_.toHost(out, capacity, now);
        toHostBytes += n;
        return n;
    }
    qbsim::Clock::time_point nextWakeup() const override { return peer_.nextWakeup(); }
    bool present(qbsim::Clock::time_point now) const override { return peer_.present(now); }
    qbsim::PeerIdentity identity() const override { return peer_.identity(); }

    double wireSeconds() const { return (toChip + toHostBytes) * kBitsPerByte / kRate; }

    std::atomic<uint64_t> toChip{0};
    std::atomic<uint64_t> toHostBytes{0};

private:
    qbsim::BytePeer& peer_;
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs a program, quietly; its exit status.
int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Measure {
    double seconds = 0;
    double wire = 0;
    bool ok = false;
};

// ---- LPC ----------------------------------------------------------------------

bool RecoverLpc(const std::string& port, const std::vector<uint8_t>& image) {
    {
        NXPSerialClass isp;
        if (isp.Connect(port.c_str(), kRate) != aErrNone || isp.Sync() != aErrNone ||
            isp.GetDeviceID() != aErrNone) {
            return false;
        }
    }
    NXPSerialClass isp;
    if (isp.Connect(port.c_str(), kRate) != aErrNone || isp.Unlock() != aErrNone ||
        isp.Prepare(0, 29) != aErrNone || isp.Erase(0, 29) != aErrNone) {
        return false;
    }
    isp.SetEcho(false);
    std::vector<uint8_t> chunk;
    for (uint32_t at = 0; at < image.size(); at += 4096) {
        const uint32_t n = std::min<uint32_t>(4096, static_cast<uint32_t>(image.size()) - at);
        const uint32_t copy = NXPSerialClass::CopyLength(n);
        chunk.assign(image.begin() + at, image.begin() + at + n);
        chunk.resize(copy, 0xFF);
        if (isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, chunk.data()) != aErrNone ||
            isp.Prepare(NXPSerialClass::SectorFromAddress(at),
                        NXPSerialClass::SectorFromAddress(at + copy - 1)) != aErrNone ||
            isp.CopyToFlash(at, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
            return false;
        }
    }
    isp.SetEcho(true);
    isp.ExecuteFrom(0);
    return true;
}

Measure LpcOurs(const std::vector<uint8_t>& image, const std::string& chip) {
    auto rom = qbsim::lpc::makeRom(chip);
    Counting line(*rom);
    qbsim::pty::SerialRig port(line, {qbsim::pty::Pacing::Fixed, kRate, 10});
    Measure m;
    const auto start = Clock::now();
    m.ok = RecoverLpc(port.portPath(), image);
    m.seconds = Seconds(Clock::now() - start);
    m.wire = line.wireSeconds();
    m.ok = m.ok && rom->flash(0, static_cast<uint32_t>(image.size())) == image;
    return m;
}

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
    const auto flash = rom->flash(32, static_cast<uint32_t>(image.size()) - 32);
    m.ok = m.ok && std::equal(flash.begin(), flash.end(), image.begin() + 32);
    return m;
}

// ---- i.MX -------------------------------------------------------------------------

struct ImxMeasure : Measure {
    double withInit = 0;
};

ImxMeasure ImxOurs(const std::vector<uint8_t>& image, uint32_t load) {
    auto rom = std::make_shared<qbsim::imx::ImxRom>();
    qbsim::imx::ImxUartRom uart(rom);
    Counting line(uart);
    qbsim::pty::SerialRig port(line, {qbsim::pty::Pacing::Fixed, kRate, 10});
    const std::string path = port.portPath();
    ImxMeasure m;
    const auto opened = Clock::now();
    SDPLoader loader;
    loader.setLoader(new Serial_SDPLoader(path.c_str()));
    if (loader.init() != SDPLoader::SUCCESS) {
        return m;
    }
    line.toChip = 0;
    line.toHostBytes = 0;
    const auto start = Clock::now();
    m.ok = loader.writeLoader(image, load) == SDPLoader::SUCCESS;
    loader.startLoader(load);
    const auto end = Clock::now();
    m.seconds = Seconds(end - start);
    m.withInit = Seconds(end - opened);
    m.wire = line.wireSeconds();
    m.ok = m.ok && rom->jumped() && rom->memory(load, static_cast<uint32_t>(image.size())) == image;
    return m;
}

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

std::vector<uint8_t> IvtImage(uint32_t load, uint32_t size, std::mt19937& random) {
    std::vector<uint8_t> image(size);
    for (auto& b : image) {
        b = static_cast<uint8_t>(random());
    }
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            image[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    image[0] = 0xD1;
    image[1] = 0x00;
    image[2] = 0x20;
    image[3] = 0x41;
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
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--documented-timing") == 0) {
            chip = "timing=documented";
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--documented-timing]\n", argv[0]);
            return 2;
        }
    }
    char dirTemplate[] = "/tmp/bench-recovery-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        return 1;
    }
    const std::string dir = dirTemplate;
    std::mt19937 random(1234);
    std::vector<uint8_t> lpcImage(128 * 1024);
    for (auto& b : lpcImage) {
        b = static_cast<uint8_t>(random());
    }
    WriteFile(dir + "/image.bin", lpcImage);
    const uint32_t load = 0x20000400;
    const auto imxImage = IvtImage(load, 64 * 1024, random);
    WriteFile(dir + "/loader.imx", imxImage);
    std::ofstream(dir + "/rt1050.conf")
        << "imxrt1050\nhid,1024,0x20000000,0x20000000,512K,0x20200000,512K\n";

    const bool havePeers = access("/usr/bin/lpc21isp", X_OK) == 0;
    const bool haveImxUart = access("/usr/bin/imx_uart", X_OK) == 0;
    std::printf("Paced line %u bit/s, %g bits a byte; %d rounds%s\n", kRate, kBitsPerByte, rounds,
                chip.empty() ? "" : "; LPC chip with documented erase and programming times");
    std::printf("\nLPC17xx, 128 KiB image\n");
    std::printf("%-6s %10s %10s %10s %10s %12s %14s\n", "round", "ours s", "wire s", "lpc21isp s",
                "its wire s", "ours/wire", "ours/lpc21isp");
    std::vector<double> toWire, toPeer;
    bool failed = false;
    for (int r = 0; r < rounds; ++r) {
        const Measure ours = LpcOurs(lpcImage, chip);
        Measure peer;
        if (havePeers) {
            peer = LpcPeer(dir + "/image.bin", lpcImage, chip);
        }
        failed = failed || !ours.ok || (havePeers && !peer.ok);
        toWire.push_back(ours.seconds / ours.wire);
        if (havePeers && peer.ok) {
            toPeer.push_back(ours.seconds / peer.seconds);
        }
        std::printf("%-6d %10.3f %10.3f %10.3f %10.3f %12.3f %14.3f%s\n", r + 1, ours.seconds,
                    ours.wire, peer.seconds, peer.wire, ours.seconds / ours.wire,
                    peer.seconds > 0 ? ours.seconds / peer.seconds : 0.0,
                    ours.ok && (peer.ok || !havePeers) ? "" : "  (FAILED)");
        std::fflush(stdout);
    }
    std::printf("median ours/wire %.3f", Median(toWire));
    if (!toPeer.empty()) {
        std::printf(", median ours/lpc21isp %.3f", Median(toPeer));
    }
    std::printf("\n\ni.MX RT1050 UART, 64 KiB loader (write and jump)\n");
    std::printf("%-6s %10s %10s %12s %10s %10s %12s\n", "round", "ours s", "wire s", "with open s",
                "imx_uart s", "its wire s", "ours/wire");
    std::vector<double> imxToWire, imxToPeer;
    for (int r = 0; r < rounds; ++r) {
        const ImxMeasure ours = ImxOurs(imxImage, load);
        Measure peer;
        if (haveImxUart) {
            peer = ImxPeer(dir, imxImage, load);
        }
        failed = failed || !ours.ok || (haveImxUart && !peer.ok);
        imxToWire.push_back(ours.seconds / ours.wire);
        if (haveImxUart && peer.ok) {
            imxToPeer.push_back(ours.withInit / peer.seconds);
        }
        std::printf("%-6d %10.3f %10.3f %12.3f %10.3f %10.3f %12.3f%s\n", r + 1, ours.seconds,
                    ours.wire, ours.withInit, peer.seconds, peer.wire, ours.seconds / ours.wire,
                    ours.ok && (peer.ok || !haveImxUart) ? "" : "  (FAILED)");
        std::fflush(stdout);
    }
    std::printf("median ours/wire %.3f", Median(imxToWire));
    if (!imxToPeer.empty()) {
        std::printf(", median ours (port opening included)/imx_uart %.3f", Median(imxToPeer));
    }
    std::printf("\n");
    std::remove((dir + "/image.bin").c_str());
    std::remove((dir + "/loader.imx").c_str());
    std::remove((dir + "/rt1050.conf").c_str());
    rmdir(dir.c_str());
    return failed ? 1 : 0;
}
