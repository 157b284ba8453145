/*
 * Models the SDP boot ROM as a state machine under one mutex. command() records and handles each
 * 16-byte command and queues reply parts. data() feeds the bytes of a WRITE_FILE in progress into
 * the last written file. A transport drains the parts with hasReply and takeReply. The written
 * files act as memory for READ_REGISTER, JUMP_ADDRESS and memory(). After a jump or the leave
 * fault, commands are ignored. ImxUartRom frames raw UART bytes into commands and data for the
 * same ROM object.
 */
#include "ImxRom.h"

#include "peer/DescriptionNumbers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

namespace qbsim::imx {

namespace {

// Reads command fields, which are big-endian on the wire.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Replies go the other way round: 0x12345678 is appended as 78 56 34 12.
void putLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Memory the ROM lets a host load into: ITCM, DTCM and OCRAM, generously.
struct Area {
    uint32_t start;
    uint32_t size;
};
// A write is accepted only if its whole range lies inside one area; a range crossing an area
// boundary is refused.
constexpr Area kAreas[] = {
    {0x00000000, 0x80000},
    {0x20000000, 0x80000},
    {0x20200000, 0x80000},
};

const uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};

uint32_t parseNumber(const std::string& text, const std::string& key) {
    return qbsim::parseDescriptionNumber(text, key);
}

} // namespace

ImxRom::ImxRom(RomConfig config) : config_(config) {}

uint32_t ImxRom::habWord() const {
    return config_.habClosed ? kHabClosed : kHabOpen;
}

void ImxRom::reply(uint32_t word, bool hab) {
    ReplyPart part;
    part.hab = hab;
    putLe32(part.bytes, word);
    replies_.push_back(std::move(part));
}

void ImxRom::replyBytes(std::vector<uint8_t> bytes) {
    ReplyPart part;
    part.bytes = std::move(bytes);
    replies_.push_back(std::move(part));
}

// The sum is taken in 64 bits so a large length cannot wrap. For example, 0x2007FFFC with length 4
// ends exactly at the area's end and is accepted, while length 5 is refused.
bool ImxRom::writable(uint32_t address, uint32_t length) const {
    for (const Area& a : kAreas) {
        if (address >= a.start && static_cast<uint64_t>(address) + length <= a.start + a.size) {
            return true;
        }
    }
    return false;
}

// An address counts as written only if some file holds a byte there, so a zero-length file never
// makes an address written.
bool ImxRom::written(uint32_t address) const {
    for (const auto& f : files_) {
        if (address >= f.address && address - f.address < f.bytes.size()) {
            return true;
        }
    }
    return false;
}

// The fuse words are matched only at their exact addresses. Other words are built byte by byte,
// least significant first. Later files override earlier ones where they overlap, and bytes no file
// covers read as 0.
uint32_t ImxRom::readWord(uint32_t address) const {
    if (address == kFuseCfg0) {
        return config_.fuseCfg0;
    }
    if (address == kFuseCfg1) {
        return config_.fuseCfg1;
    }
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        for (const auto& f : files_) {
            const uint32_t a = address + i;
            if (a >= f.address && a - f.address < f.bytes.size()) {
                word = (word & ~(0xFFu << (8 * i))) | static_cast<uint32_t>(f.bytes[a - f.address])
                                                          << (8 * i);
            }
        }
    }
    return word;
}

// The jump listener runs after the lock is released, so it can call back into the ROM without
// locking the non-recursive mutex twice.
void ImxRom::command(const uint8_t* bytes, Clock::time_point now) {
    bool jumpedNow = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (jumpTime_ || left_) {
            return;
        }
        handle(bytes, now);
        jumpedNow = jumpTime_.has_value();
    }
    if (jumpedNow && jumpListener_) {
        jumpListener_();
    }
}

// Every command is recorded, unknown ones included. The type is in bytes 0–1, the address in bytes
// 2–5 and the count in bytes 7–10; the format byte 6 is not used.
void ImxRom::handle(const uint8_t* bytes, Clock::time_point now) {
    std::array<uint8_t, 16> copy;
    std::copy(bytes, bytes + 16, copy.begin());
    commands_.push_back(copy);
    const uint16_t type = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    const uint32_t address = be32(bytes + 2);
    const uint32_t count = be32(bytes + 7);
    switch (type) {
    case kErrorStatus:
        reply(habWord(), true);
        reply(lastStatus_, false);
        return;
    case kReadRegister: {
        reply(habWord(), true);
        // The counter advances only while the fault is configured and matches exactly once, so
        // only the K-th READ_REGISTER fails.
        if (config_.failReadRegisterAt && ++readRegisters_ == *config_.failReadRegisterAt) {
            reply(kStatusFailure, false);
            lastStatus_ = kStatusFailure;
            return;
        }
        std::vector<uint8_t> out;
        // The count is rounded up to whole words, capped at 0x10000 bytes, with at least one word.
        // Count 0 gives 1 word, count 5 gives 2 words (8 bytes), and count 0x20000 gives 0x4000
        // words.
        const uint32_t words = std::max<uint32_t>(1, (std::min<uint32_t>(count, 0x10000) + 3) / 4);
        for (uint32_t i = 0; i < words; ++i) {
            putLe32(out, readWord(address + 4 * i));
        }
        replyBytes(std::move(out));
        lastStatus_ = kStatusAck;
        return;
    }
    case kWriteFile:
        expected_ = count;
        received_ = 0;
        receiving_ = count > 0;
        // A refused write still takes its `count` bytes, so they are not mistaken for commands.
        dropping_ = !writable(address, count);
        if (dropping_) {
            // Refused at once; what follows is taken and dropped.
            reply(habWord(), true);
            reply(kStatusFailure, false);
            lastStatus_ = kStatusFailure;
        } else {
            // The empty file is pushed before any data arrives, because data() appends to
            // files_.back().
            files_.push_back({address, {}});
            if (count == 0) {
                reply(habWord(), true);
                reply(kStatusWriteComplete, false);
            }
        }
        return;
    case kJumpAddress: {
        reply(habWord(), true);
        // The jump counter advances even for a jump to unwritten memory, so such a jump uses up an
        // occasion too.
        const bool refused = config_.failJumpAt && ++jumps_ == *config_.failJumpAt;
        if (!written(address) || refused) {
            reply(kStatusFailure, false);
            lastStatus_ = kStatusFailure;
            return;
        }
        // A successful jump queues only the HAB word. Setting jumpTime_ makes command() and data()
        // ignore everything after it.
        jumpAddress_ = address;
        jumpTime_ = now;
        return;
    }
    default:
        reply(habWord(), true);
        reply(kStatusFailure, false);
        lastStatus_ = kStatusFailure;
        return;
    }
}

// Returns 0 when no write is in progress, so the UART treats the byte as part of a command.
size_t ImxRom::data(const uint8_t* bytes, size_t length, Clock::time_point) {
    std::lock_guard<std::mutex> g(lock_);
    if (!receiving_ || left_) {
        return 0;
    }
    // For example, with 1024 bytes expected, 1000 received and 64 offered, 24 are taken and the
    // other 40 are left to the caller as command bytes.
    const size_t take = std::min<size_t>(length, expected_ - received_);
    for (size_t i = 0; i < take; ++i) {
        // Faults are checked per byte, only while bytes are being stored and only until one fault
        // has struck. dataSeen_ counts all data bytes, including dropped ones. With
        // leave-after=10, ten bytes are stored and the eleventh makes the ROM leave.
        if (!dropping_ && !faultStruck_) {
            if (config_.leaveAfterBytes && dataSeen_ >= *config_.leaveAfterBytes) {
                faultStruck_ = true;
                left_ = true;
                replies_.clear();
                return take;
            }
            // The error fault queues the failure at once and drops the rest of this write. The
            // write then ends without a write-complete reply.
            if (config_.errorAfterBytes && dataSeen_ >= *config_.errorAfterBytes) {
                faultStruck_ = true;
                dropping_ = true;
                reply(habWord(), true);
                reply(kStatusFailure, false);
                lastStatus_ = kStatusFailure;
            }
        }
        if (!dropping_) {
            files_.back().bytes.push_back(bytes[i]);
        }
        ++dataSeen_;
    }
    received_ += static_cast<uint32_t>(take);
    if (received_ >= expected_) {
        receiving_ = false;
        if (!dropping_) {
            reply(habWord(), true);
            reply(kStatusWriteComplete, false);
            lastStatus_ = kStatusAck;
        }
        // Cleared so that the next WRITE_FILE starts accepting bytes again.
        dropping_ = false;
    }
    return take;
}

bool ImxRom::expectingData() const {
    std::lock_guard<std::mutex> g(lock_);
    return receiving_;
}

bool ImxRom::hasReply() const {
    std::lock_guard<std::mutex> g(lock_);
    return !replies_.empty();
}

// On an empty queue it returns a default part: not HAB, no bytes.
ReplyPart ImxRom::takeReply() {
    std::lock_guard<std::mutex> g(lock_);
    if (replies_.empty()) {
        return {};
    }
    ReplyPart part = std::move(replies_.front());
    replies_.pop_front();
    return part;
}

bool ImxRom::jumped() const {
    std::lock_guard<std::mutex> g(lock_);
    return jumpTime_.has_value();
}

std::optional<Clock::time_point> ImxRom::jumpTime() const {
    std::lock_guard<std::mutex> g(lock_);
    return jumpTime_;
}

uint32_t ImxRom::jumpAddress() const {
    std::lock_guard<std::mutex> g(lock_);
    return jumpAddress_;
}

bool ImxRom::left() const {
    std::lock_guard<std::mutex> g(lock_);
    return left_;
}

std::vector<WrittenFile> ImxRom::files() const {
    std::lock_guard<std::mutex> g(lock_);
    return files_;
}

// Bytes are copied file by file, so later files override earlier ones; unwritten bytes stay 0.
std::vector<uint8_t> ImxRom::memory(uint32_t address, uint32_t length) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<uint8_t> out(length, 0);
    for (const auto& f : files_) {
        for (uint32_t i = 0; i < length; ++i) {
            const uint32_t a = address + i;
            if (a >= f.address && a - f.address < f.bytes.size()) {
                out[i] = f.bytes[a - f.address];
            }
        }
    }
    return out;
}

std::vector<std::array<uint8_t, 16>> ImxRom::commands() const {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

// ---- UART ---------------------------------------------------------------------

ImxUartRom::ImxUartRom(std::shared_ptr<ImxRom> rom) : rom_(std::move(rom)) {}

// The pause is measured against the previous byte's time before it is updated. For example, if 10
// command bytes are followed by a 250 ms pause, those 10 bytes are discarded.
void ImxUartRom::fromHost(const uint8_t* data, size_t length, Clock::time_point now) {
    // A command the host left unfinished for a while is dropped: stray
    // bytes (another protocol's probe) do not shift the framing for good.
    if (!pending_.empty() && now - lastByte_ > kCommandTimeout) {
        pending_.clear();
    }
    if (length > 0) {
        lastByte_ = now;
    }
    size_t i = 0;
    while (i < length) {
        if (rom_->jumped() || rom_->left()) {
            return; // the image runs: the ROM no longer listens
        }
        // Data is taken only at a command boundary, so a half-assembled command is never cut in
        // two by file bytes.
        if (pending_.empty() && rom_->expectingData()) {
            i += rom_->data(data + i, length - i, now);
            continue;
        }
        pending_.push_back(data[i++]);
        // The association is recognised only as the first four bytes of a frame. It is echoed
        // straight into `out_` without passing through the ROM.
        if (pending_.size() == 4 && std::equal(pending_.begin(), pending_.end(), kAssociation)) {
            out_.insert(out_.end(), kAssociation, kAssociation + 4);
            pending_.clear();
        } else if (pending_.size() == 16) {
            rom_->command(pending_.data(), now);
            pending_.clear();
        }
    }
}

// HAB and status parts become plain bytes in order. The leave fault wipes even bytes already
// waiting. The banner is added once after the jump, behind any replies queued before it.
size_t ImxUartRom::toHost(uint8_t* out, size_t capacity, Clock::time_point) {
    while (rom_->hasReply()) {
        const ReplyPart part = rom_->takeReply();
        out_.insert(out_.end(), part.bytes.begin(), part.bytes.end());
    }
    if (rom_->left()) {
        out_.clear();
    }
    if (rom_->jumped() && !greeted_) {
        greeted_ = true;
        const std::string banner = kLoaderBanner;
        out_.insert(out_.end(), banner.begin(), banner.end());
    }
    size_t n = 0;
    while (n < capacity && !out_.empty()) {
        out[n++] = out_.front();
        out_.pop_front();
    }
    return n;
}

// ---- description ------------------------------------------------------------

RomConfig parseRomDescription(const std::string& text, std::string* rest) {
    // Keys the ROM knows are consumed; all other words go to `rest` in their order. `depth` counts
    // square brackets, so words inside [ ... ] go to `rest` even when they look like ROM keys. For
    // example, "hab=closed x=[fuse=1 2]" leaves "x=[fuse=1 2]".
    RomConfig c;
    std::set<std::string> seen;
    std::istringstream words(text);
    std::string word;
    std::string others;
    int depth = 0;
    while (words >> word) {
        const size_t equals = word.find('=');
        const std::string key = equals == std::string::npos ? word : word.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        static const std::set<std::string> mine = {"fuse",        "hab",     "error-after",
                                                   "leave-after", "boot-ms", "fail"};
        if (depth > 0 || mine.count(key) == 0) {
            for (char ch : word) {
                depth += ch == '[' ? 1 : ch == ']' ? -1 : 0;
            }
            others += (others.empty() ? "" : " ") + word;
            continue;
        }
        // A word without '=' has an empty value, so a bare "hab" or "fuse" fails its value check.
        if (!seen.insert(key).second) {
            throw std::invalid_argument(key + "= given twice");
        }
        if (key == "fuse") {
            const size_t colon = value.find(':');
            if (colon == std::string::npos) {
                throw std::invalid_argument("fuse= needs CFG0:CFG1 (hexadecimal words)");
            }
            c.fuseCfg0 = qbsim::parseDescriptionHexWord(value.substr(0, colon), "fuse=");
            c.fuseCfg1 = qbsim::parseDescriptionHexWord(value.substr(colon + 1), "fuse=");
        } else if (key == "hab") {
            if (value != "open" && value != "closed") {
                throw std::invalid_argument("hab=open or hab=closed");
            }
            c.habClosed = value == "closed";
        } else if (key == "error-after") {
            c.errorAfterBytes = parseNumber(value, key);
        } else if (key == "leave-after") {
            c.leaveAfterBytes = parseNumber(value, key);
        } else if (key == "boot-ms") {
            c.bootTime = std::chrono::milliseconds(parseNumber(value, key));
        } else if (key == "fail") {
            // "fail=read-register,jump@2" sets read-register at occasion 1 and jump at occasion 2.
            // A second fail= word is refused as a duplicate, but a command repeated within one
            // word simply overwrites its K.
            std::istringstream items(value);
            for (std::string item; std::getline(items, item, ',');) {
                const size_t at = item.find('@');
                const std::string command = item.substr(0, at);
                const uint32_t k =
                    at == std::string::npos ? 1 : parseNumber(item.substr(at + 1), key);
                if (k == 0) {
                    throw std::invalid_argument("fail=: occasions count from 1");
                }
                if (command == "read-register") {
                    c.failReadRegisterAt = k;
                } else if (command == "jump") {
                    c.failJumpAt = k;
                } else {
                    throw std::invalid_argument("fail= takes read-register or jump, with @K");
                }
            }
        }
    }
    if (rest != nullptr) {
        *rest = others;
    }
    return c;
}

// A key counts as given only if a word starts with "key=", so a loader-serial= word does not count
// as serial=. Defaults are appended for keys that are missing, and an empty rest leaves a leading
// space.
std::string loaderDescription(const std::string& rest) {
    std::string d = rest;
    auto has = [&](const std::string& key) {
        std::istringstream words(rest);
        std::string w;
        while (words >> w) {
            if (w.rfind(key + "=", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    if (!has("serial")) {
        d += " serial=1050ABCD";
    }
    if (!has("personality")) {
        d += " personality=loader";
    }
    if (!has("loader-serial")) {
        d += " loader-serial=default";
    }
    return d;
}

} // namespace qbsim::imx
