// The firmware update against the module model, over the emulated USB bus
// and over TCP/IP in a network namespace (run as root):
//
//   transfer  PREPARE and FirmwareTransfer of one 256 KiB firmware block
//             (block size 512) through the upgrade entity on a connected
//             Module: 10083 DATA round trips of up to 26 bytes, 512 SUM and
//             512 WRITE, each reply awaited before the next request.
//   floor     the same requests by a minimal client on the same model (bare
//             libusb bulk transfers, a plain TCP socket), each reply read
//             before the next request: what the transport itself costs.
//   update    Update_Firmware of a BIRD file with a 4 KiB loader and the
//             256 KiB image: connection, loader stage, the module's restart
//             into its loader, firmware stage, reboot.
//
// Transfer and floor run in alternating rounds; printed are each round's
// times, the bytes per second and the time per DATA round trip of each, and
// the median of the rounds' transfer/floor ratios. Whole updates run after
// them.
//
//   bench_update [--rounds N] [--updates N] [--only usb|tcp]
#include "BirdFile.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"

#include "Module.h"
#include "aLink.h"
#include "qbusb_driver.h"

#include "BirdWriter.h"
#include "ModelModules.h"
#include "ModuleDescription.h"
#include "ModuleModel.h"
#include "UsbPreload.h"
#include "UsbTestbed.h"
#include "peer/LockedPeer.h"

#include <arpa/inet.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using Kestrane::Quorbital::aTethraConfig;
using Kestrane::Quorbital::Module;

// With a block size of 512 this image makes 512 blocks, so a transfer sends 512 SUM and 512 WRITE
// requests; the DATA count per block is ceil(512 / UpdaterEntity::kDataChunk).
constexpr size_t kImageSize = 256 * 1024;
constexpr size_t kLoaderSize = 4096;
// Used by the minimal client, which splits the image by this size; the entity gets its block size
// back from TransferPrepare instead.
constexpr uint16_t kBlockSize = 512;
constexpr uint8_t kAddress = 2;
// Sent big-endian in PREPARE by the minimal client, put before the image by blockPayload for the
// entity, and read back from the model's firmware memory after each round.
constexpr uint32_t kLoadAddress = 0x00000000;

// The transfer module (a loader already running) and the update module.
constexpr uint32_t kTransferSerial = 0x5E13B001;
// The update modules differ from the transfer module, so a whole update never runs on the module
// whose memory the transfer rounds check.
constexpr uint32_t kUpdateSerial = 0x5E13B002;
constexpr uint32_t kTcpUpdateSerial = 0x5E13B003;
// Matches model=15 in kTransferModule; UsbFloor opens the USB device by this number as its product
// id, which picks the transfer module and not the update module of model 14 on the same bus.
constexpr uint8_t kTransferModel = 15;
const char* const kTransferModule = "serial=5E13B001 model=15 address=2 personality=loader";
const char* const kUpdateModule = "serial=5E13B002 model=14 address=2";
const char* const kTcpUpdateModule = "serial=5E13B003 model=14 address=2 load=stay";
constexpr const char* kTcpAddress = "192.0.2.20";
constexpr uint16_t kTcpPort = 9000;

// Keeps the entity's and the updater's progress output out of the timings; only errors reach
// stderr.
class QuietDisplay final : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { fprintf(stderr, "  (update: %s)\n", text); }
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Takes a copy so the caller's order is kept; for an even count it averages the two middle values,
// for example {1, 4, 2, 3} gives 2.5, and it gives 0 for an empty list.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The entity's input: the 4-byte load address, most significant byte first, then the image, so its
// size is kImageSize + 4.
Bytes blockPayload(const Bytes& image) {
    Bytes block(4 + image.size());
    for (int i = 0; i < 4; ++i) {
        block[size_t(i)] = uint8_t(kLoadAddress >> (24 - 8 * i));
    }
    std::copy(image.begin(), image.end(), block.begin() + 4);
    return block;
}

// Counts DATA requests as the minimal client makes them: per block of at most kBlockSize bytes,
// ceil(chunk / kDataChunk), the last packet of a block carrying the rest.
size_t dataRoundTrips(size_t size) {
    size_t n = 0;
    for (size_t at = 0; at < size; at += kBlockSize) {
        const size_t chunk = std::min<size_t>(kBlockSize, size - at);
        n += (chunk + UpdaterEntity::kDataChunk - 1) / UpdaterEntity::kDataChunk;
    }
    return n;
}

// ---------------------------------------------------------------------------
// The minimal client: frames out, replies read whole, one at a time.

class FloorClient {
public:
    // Subclasses give the byte transport; exchange and transfer build the frames on it, so USB and
    // TCP/IP floors send the same bytes.
    virtual ~FloorClient() = default;
    virtual bool write(const uint8_t* bytes, size_t length) = 0;
    // Reads exactly `length` bytes.
    virtual bool read(uint8_t* bytes, size_t length) = 0;

    // One request [95, data...] and its reply of `replyData` data bytes.
    bool exchange(const uint8_t* data, size_t length, size_t replyData, uint8_t* reply) {
        // The frame is address, length (the command byte plus the data), cmdUPGRADE, then the
        // data; the reply is read as 2 header bytes plus `replyData` bytes, which puts the reply's
        // status at reply[4].
        uint8_t frame[2 + 28];
        frame[0] = kAddress;
        frame[1] = uint8_t(1 + length);
        frame[2] = cmdUPGRADE;
        memcpy(frame + 3, data, length);
        return write(frame, 3 + length) && read(reply, 2 + replyData);
    }

    // PREPARE, then per chunk of the block size DATA packets, SUM and WRITE.
    bool transfer(const Bytes& image) {
        uint8_t reply[2 + 28];
        // The second byte is 0 and then the load address follows, most significant byte first; the
        // reply must carry status 0.
        const uint8_t prepare[] = {val_UPGRADE_PREPARE,         0,
                                   uint8_t(kLoadAddress >> 24), uint8_t(kLoadAddress >> 16),
                                   uint8_t(kLoadAddress >> 8),  uint8_t(kLoadAddress)};
        // Any failed exchange or non-zero status ends the whole transfer with false, without a
        // further request.
        if (!exchange(prepare, sizeof prepare, 5, reply) || reply[4] != 0) {
            return false;
        }
        for (size_t at = 0; at < image.size(); at += kBlockSize) {
            const size_t chunk = std::min<size_t>(kBlockSize, image.size() - at);
            // The client adds the block's bytes as unsigned values into 32 bits, to compare with
            // the sum the module returns for SUM.
            uint32_t sum = 0;
            for (size_t done = 0; done < chunk;) {
                const size_t n = std::min<size_t>(UpdaterEntity::kDataChunk, chunk - done);
                uint8_t data[1 + UpdaterEntity::kDataChunk];
                data[0] = val_UPGRADE_DATA;
                memcpy(data + 1, image.data() + at + done, n);
                // For DATA, reply[4] must equal the bytes just sent; a module that takes fewer
                // fails the transfer rather than being resent the rest.
                if (!exchange(data, 1 + n, 3, reply) || reply[4] != n) {
                    return false;
                }
                for (size_t i = 0; i < n; ++i) {
                    sum += image[at + done + i];
                }
                done += n;
            }
            const uint8_t check[] = {val_UPGRADE_SUM};
            // SUM must answer status 0 and, from reply[5], the 32-bit sum (read by GetInt) equal
            // to the client's own for this block.
            if (!exchange(check, 1, 7, reply) || reply[4] != 0 || GetInt(reply + 5) != sum) {
                return false;
            }
            // WRITE carries the block's length as 16 bits, high byte first, e.g. 512 as 0x02 0x00.
            const uint8_t write[] = {val_UPGRADE_WRITE, uint8_t(chunk >> 8), uint8_t(chunk)};
            if (!exchange(write, sizeof write, 3, reply) || reply[4] != 0) {
                return false;
            }
        }
        return true;
    }
};

class UsbFloor : public FloorClient {
public:
    // Any failure (no libusb context, no device, interface not claimed) only leaves claimed_
    // false; floorTransfer checks ok() before timing.
    UsbFloor() {
        if (libusb_init(&ctx_) == 0) {
            handle_ = libusb_open_device_with_vid_pid(ctx_, QUORBITAL_VENDOR_ID, kTransferModel);
        }
        claimed_ = handle_ != nullptr && libusb_claim_interface(handle_, 0) == 0;
    }
    // Releases in the reverse order of the constructor, and only what was actually obtained.
    ~UsbFloor() override {
        if (claimed_) {
            libusb_release_interface(handle_, 0);
        }
        if (handle_ != nullptr) {
            libusb_close(handle_);
        }
        if (ctx_ != nullptr) {
            libusb_exit(ctx_);
        }
    }
    bool ok() const { return claimed_; }
    // Bulk OUT endpoint 1 with a 1 s timeout; a short write counts as failure.
    bool write(const uint8_t* bytes, size_t length) override {
        int done = 0;
        return libusb_bulk_transfer(handle_, 0x01, const_cast<uint8_t*>(bytes), int(length), &done,
                                    1000) == 0 &&
               size_t(done) == length;
    }
    // Reads whole bulk transfers from IN endpoint 1 into in_ until `length` bytes are gathered;
    // bytes past `length` in the last transfer are dropped, which works since each reply is
    // awaited before the next request.
    bool read(uint8_t* bytes, size_t length) override {
        size_t got = 0;
        while (got < length) {
            int done = 0;
            if (libusb_bulk_transfer(handle_, 0x81, in_, sizeof in_, &done, 1000) != 0) {
                return false;
            }
            const size_t n = std::min(size_t(done), length - got);
            memcpy(bytes + got, in_, n);
            got += n;
        }
        return true;
    }

private:
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    bool claimed_ = false;
    uint8_t in_[512];
};

class TcpFloor : public FloorClient {
public:
    // A failed socket leaves fd_ at -1, so connect fails and ok() is false.
    TcpFloor() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kTcpPort);
        inet_pton(AF_INET, kTcpAddress, &to.sin_addr);
        const int on = 1;
        // Disables Nagle's delay so each small frame goes out at once; otherwise the waits for
        // acknowledgements would be part of every round trip.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~TcpFloor() override { close(fd_); }
    bool ok() const { return connected_; }
    bool write(const uint8_t* bytes, size_t length) override {
        // MSG_NOSIGNAL turns a closed peer into a failed send rather than SIGPIPE; a partial send
        // also counts as failure.
        return send(fd_, bytes, length, MSG_NOSIGNAL) == ssize_t(length);
    }
    // Each wait for data has its own 1 s poll timeout; recv returning 0 (closed) or an error ends
    // the read with false.
    bool read(uint8_t* bytes, size_t length) override {
        size_t got = 0;
        while (got < length) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 1000) <= 0) {
                return false;
            }
            const ssize_t n = recv(fd_, bytes + got, length - got, 0);
            if (n <= 0) {
                return false;
            }
            got += size_t(n);
        }
        return true;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// ---------------------------------------------------------------------------

aTethraConfig toolConfig() {
    // Used by both the timed transfers and awaitBack, so every Module here connects with the same
    // settings.
    aTethraConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    return config;
}

// The entity's transfer on a Module the caller connects; the wall time of
// PREPARE and FirmwareTransfer, or nothing on failure.
std::optional<double> entityTransfer(const std::function<aErr(Module&)>& connect,
                                     const Bytes& block) {
    // A fresh Module each call: connecting and init are outside the timed span, which covers only
    // TransferPrepare and FirmwareTransfer.
    Module module(kAddress, 0);
    module.setConfig(toolConfig());
    if (connect(module) != aErrNone) {
        fprintf(stderr, "  (module not connected)\n");
        return std::nullopt;
    }
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    QuietDisplay display;
    const auto t0 = Clock::now();
    uint16_t blockSize = 0;
    // TransferPrepare returns through blockSize the block size FirmwareTransfer then uses.
    aErr err = entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize);
    if (err == aErrNone) {
        err = entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display);
    }
    const double t = seconds(Clock::now() - t0);
    // The module is disconnected before the error check, so a failed round also leaves it free for
    // the floor client.
    module.disconnect();
    if (err != aErrNone) {
        fprintf(stderr, "  (transfer failed: %d)\n", err);
        return std::nullopt;
    }
    return t;
}

template <typename Floor>
std::optional<double> floorTransfer(const Bytes& image) {
    // Constructing the client (claiming the interface or connecting the socket) happens before the
    // clock starts, as connecting does for the entity.
    Floor floor;
    if (!floor.ok()) {
        fprintf(stderr, "  (floor client not connected)\n");
        return std::nullopt;
    }
    const auto t0 = Clock::now();
    const bool ok = floor.transfer(image);
    const double t = seconds(Clock::now() - t0);
    if (!ok) {
        fprintf(stderr, "  (floor transfer failed)\n");
        return std::nullopt;
    }
    return t;
}

// The three lists stay in step: a round adds to all of them only when both of its transfers
// succeeded.
struct Figures {
    std::vector<double> entity;
    std::vector<double> floor;
    std::vector<double> ratios;
};

void report(const char* transport, const Figures& f, double goal) {
    // Both sides are divided by the trip count of kImageSize; for example 2.0 s over 10000 trips
    // prints 200.0 us per DATA round trip.
    const double trips = double(dataRoundTrips(kImageSize));
    // Entity and floor medians are taken separately, so the printed median ratio need not equal e
    // / fl; the goal is only printed, not checked.
    const double e = median(f.entity);
    const double fl = median(f.floor);
    printf("%s transfer of %zu bytes: entity %.3f s (%.0f bytes/s, %.1f us per DATA round trip), "
           "floor %.3f s (%.0f bytes/s, %.1f us), median ratio %.2f over %zu rounds (goal %.1f)\n",
           transport, kImageSize, e, kImageSize / e, e / trips * 1e6, fl, kImageSize / fl,
           fl / trips * 1e6, median(f.ratios), f.ratios.size(), goal);
}

template <typename Floor>
Figures alternate(const char* transport, int rounds, const std::function<aErr(Module&)>& connect,
                  const Bytes& image, const Bytes& block, qbsim::LockedPeer* model) {
    Figures f;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first.
        std::optional<double> e;
        std::optional<double> fl;
        // Even rounds start with the entity and odd rounds with the floor, so any gain of going
        // second falls on each about equally.
        if (round % 2 == 0) {
            e = entityTransfer(connect, block);
            fl = floorTransfer<Floor>(image);
        } else {
            fl = floorTransfer<Floor>(image);
            e = entityTransfer(connect, block);
        }
        // The memory check runs after every round under the model's lock; a mismatch is only
        // reported and does not drop the round's times.
        if (model != nullptr) {
            const bool same = model->with<qbsim::ModuleModel>([&](qbsim::ModuleModel& m) {
                return m.firmwareMemory().read(kLoadAddress, image.size()) == image;
            });
            if (!same) {
                fprintf(stderr, "  (the module's memory differs from the image)\n");
            }
        }
        // A failed round is skipped, so fewer than `rounds` ratios may be reported.
        if (!e || !fl) {
            continue;
        }
        f.entity.push_back(*e);
        f.floor.push_back(*fl);
        // Above 1 when the entity is slower than the bare client, e.g. 3.0 s against 2.0 s gives
        // 1.5.
        f.ratios.push_back(*e / *fl);
        printf("  %s round %d: entity %.3f s, floor %.3f s, ratio %.3f\n", transport, round + 1, *e,
               *fl, *e / *fl);
        fflush(stdout);
    }
    return f;
}

// Waits until the module answers over `type` again after the restart that
// ends an update (at most 30 s): the next update starts from a running module.
bool awaitBack(linkType type, uint32_t serial) {
    // The loop has no pause between attempts; do-while makes at least one attempt even if the
    // deadline is already past.
    const auto end = Clock::now() + std::chrono::seconds(30);
    do {
        // A new Module per attempt, disconnected at once on success, so nothing stays connected
        // for the next update.
        Module module(kAddress, 0);
        module.setConfig(toolConfig());
        if (module.connect(type, serial) == aErrNone) {
            module.disconnect();
            return true;
        }
    } while (Clock::now() < end);
    return false;
}

void updates(const char* transport, linkType type, int count, uint32_t serial,
             const std::string& file, const std::string& storeDirectory) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        QuietDisplay display;
        // A new Updater and display for each update, sharing only the store directory.
        Updater updater("http://127.0.0.1:1/cgi/u", storeDirectory, display);
        const auto t0 = Clock::now();
        const bool ok = updater.Update_Firmware(serial, 0, file, 0, 0, false);
        const double t = seconds(Clock::now() - t0);
        // A failed update is not waited for and the next one starts at once; only a module that
        // does not come back after a successful update stops the series.
        if (!ok) {
            fprintf(stderr, "  (%s update failed)\n", transport);
            continue;
        }
        times.push_back(t);
        printf("  %s update %d: %.3f s\n", transport, i + 1, t);
        fflush(stdout);
        // The module restarts into its new firmware before the next one.
        if (!awaitBack(type, serial)) {
            fprintf(stderr, "  (%s module not back after its update)\n", transport);
            break;
        }
    }
    if (!times.empty()) {
        const double m = median(times);
        // Bytes per second count only the firmware image, not the loader, over the whole update
        // time.
        printf("%s update (%zu-byte loader, %zu-byte firmware): median %.3f s, %.0f bytes/s of "
               "firmware\n",
               transport, kLoaderSize, kImageSize, m, kImageSize / m);
    }
}

} // namespace

int main(int argc, char** argv) {
    qbsim::usb::reexecWithPreload(argc, argv);
    int rounds = 5;
    int updateCount = 2;
    std::string only;
    // Options are read in pairs; an unknown option is skipped with its value, a trailing option
    // without a value is ignored, and atoi gives 0 for a non-number, which means no rounds or no
    // updates.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rounds") {
            rounds = atoi(argv[i + 1]);
        } else if (option == "--updates") {
            updateCount = atoi(argv[i + 1]);
        } else if (option == "--only") {
            only = argv[i + 1];
        }
    }
    std::string why;
    // Both the USB emulation and network namespaces are needed, even when --only picks one
    // transport.
    if (!qbsim::usb::Testbed::usable(&why) || !qbsim::netns::available()) {
        fprintf(stderr, "needs root and the USB emulation: %s\n", why.c_str());
        return 1;
    }

    // One image for all rounds and both transports; the entity gets it with the load address in
    // front, the floor client as is.
    const Bytes image = qbsim::bird::Generate(qbsim::bird::Fill::Random, kImageSize, 1);
    const Bytes block = blockPayload(image);
    // A directory per process id, so runs at the same time do not share the store or BIRD files;
    // it is removed at the end.
    const std::string dir =
        std::filesystem::temp_directory_path() / ("bench_update." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string store = dir + "/store";
    // Writes one BIRD file per update serial, with the loader at 0x20000000 and the same image at
    // the load address the transfer uses.
    auto birdFor = [&](const std::string& serial) {
        qbsim::bird::Description d;
        d.Info("12345", "2.16.0", serial, "Dovran")
            .Loader(0x20000000, qbsim::bird::Generate(qbsim::bird::Fill::Code, kLoaderSize, 2))
            .Firmware(kLoadAddress, image);
        const std::string file = dir + "/" + serial + ".bird";
        qbsim::bird::WriteFile(file, d);
        return file;
    };

    // The USB bus, before any libusb context.
    auto bus = std::make_unique<qbsim::usb::Testbed>();
    // The transfer model stays reachable here so alternate can compare its firmware memory with
    // the image after each USB round.
    qbsim::LockedPeer usbTransfer(qbsim::makeModule(kTransferModule));
    qbsim::LockedPeer usbUpdate(qbsim::makeModule(kUpdateModule));
    bus->addModule(usbTransfer);
    bus->addModule(usbUpdate);
    {
        // The network, entered by this thread for the TCP/IP rounds only.
        qbsim::net::TcpModuleRig net;
        // The rig takes ownership of the model; tcpModel stays valid while `net` lives, which is
        // until the end of this block.
        auto transferTcp = std::make_unique<qbsim::LockedPeer>(qbsim::makeModule(kTransferModule));
        qbsim::LockedPeer* tcpModel = transferTcp.get();
        qbsim::net::TcpModuleConfig config;
        config.address = kTcpAddress;
        config.port = kTcpPort;
        net.add(std::move(transferTcp), config);
        // The TCP/IP update module gets its own address, apart from the transfer module at
        // kTcpAddress, so the floor client and the updates reach different modules.
        qbsim::net::addModel(net, std::string(kTcpUpdateModule) + " ip=192.0.2.21");

        printf("bench_update: %zu-byte image, block size %u, %zu DATA round trips per transfer\n",
               kImageSize, kBlockSize, dataRoundTrips(kImageSize));
        // An --only value other than usb or tcp runs nothing.
        if (only.empty() || only == "usb") {
            const Figures usb = alternate<UsbFloor>(
                "USB", rounds, [](Module& m) { return m.connect(USB, kTransferSerial); }, image,
                block, &usbTransfer);
            report("USB", usb, 1.2);
        }
        if (only.empty() || only == "tcp") {
            // The thread enters the host namespace only for this block; the TCP floor client and
            // connectFromSpec reach kTcpAddress only from there.
            qbsim::netns::Enter inHost(net.host());
            // The entity reaches the transfer module by serial number, address and port, like the
            // floor client's socket.
            linkSpec spec{};
            spec.type = TCPIP;
            spec.serialNumber = kTransferSerial;
            inet_pton(AF_INET, kTcpAddress, &spec.ipAddress);
            spec.ipPort = kTcpPort;
            const Figures tcp = alternate<TcpFloor>(
                "TCP/IP", rounds, [&](Module& m) { return m.connectFromSpec(spec); }, image, block,
                tcpModel);
            report("TCP/IP", tcp, 1.5);
        }
        // Whole updates run only after all transfer rounds, so their restarts do not disturb the
        // timed rounds.
        if (updateCount > 0 && (only.empty() || only == "usb")) {
            updates("USB", USB, updateCount, kUpdateSerial, birdFor("5E13B002"), store);
        }
        if (updateCount > 0 && (only.empty() || only == "tcp")) {
            qbsim::netns::Enter inHost(net.host());
            updates("TCP/IP", TCPIP, updateCount, kTcpUpdateSerial, birdFor("5E13B003"), store);
        }
    }
    // The library's libusb use ends before the emulated bus is destroyed, the reverse of the order
    // they were made in.
    Quorbital_libusb_exit();
    bus.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
