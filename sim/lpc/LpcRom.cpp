/*
 * Simulates the serial boot ROM of a flash microcontroller. Host bytes enter through fromHost and
 * wait in inbox_. process feeds them one at a time to take, which builds lines and hands each to
 * the handler for the current mode_: the Autobaud, SyncText and Crystal handshake, then commands,
 * then uuencoded WriteData or ReadData blocks. Replies queue in out_, each with a due time, and
 * toHost releases them; erase and copy set busyUntil_, which delays both later input and their own
 * success answer. parseRomDescription turns a key=value text into the RomConfig that sets
 * identity, timing and injected faults. Each locking entry point takes lock_, and the steps it
 * calls run under that lock.
 */
#include "LpcRom.h"

#include "peer/DescriptionNumbers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

namespace qbsim::lpc {

namespace {

// Return codes of the ISP command handler.
enum ReturnCode : int {
    // Codes go back to the host as decimal text followed by CR LF through code().
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
    COMPARE_ERROR = 10,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
};

// A transfer block, written or read, has at most this many uuencoded lines and is followed by one
// checksum line.
constexpr uint32_t kLinesPerChecksum = 20;
// Read blocks carry 45 bytes per line, so a full block of 20 lines holds 900 bytes.
constexpr uint32_t kBytesPerLine = 45;
// Longer lines are cut off: further bytes are dropped, but the line still ends at the next LF.
constexpr size_t kMaxLine = 1024;

// Sectors 0 to 15 are 4 KiB and cover 0 to 0xFFFF; later sectors are 32 KiB. For example, sector
// 17 starts at 0x10000 + 0x8000 = 0x18000.
uint32_t sectorStart(uint32_t sector) {
    return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}

uint32_t sectorSize(uint32_t sector) {
    return sector < 16 ? 0x1000 : 0x8000;
}

// Inverse of sectorStart: 0x18004 gives 16 + 0x8004 / 0x8000 = 17.
uint32_t sectorOf(uint32_t address) {
    return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

// Only the low 6 bits count, and zero maps to a backquote instead of a space.
char uuchar(uint32_t v) {
    v &= 0x3F;
    return v == 0 ? '`' : static_cast<char>(0x20 + v);
}

// The first character holds the byte count, and every 3 bytes become 4 characters, with a short
// final group padded with zeros. Four bytes give 1 + 8 characters.
std::string uuencodeLine(const uint8_t* data, size_t count) {
    std::string out(1, uuchar(static_cast<uint32_t>(count)));
    for (size_t i = 0; i < count; i += 3) {
        const uint32_t v = static_cast<uint32_t>(data[i]) << 16 |
                           static_cast<uint32_t>(i + 1 < count ? data[i + 1] : 0) << 8 |
                           (i + 2 < count ? data[i + 2] : 0);
        out += uuchar(v >> 18);
        out += uuchar(v >> 12);
        out += uuchar(v >> 6);
        out += uuchar(v);
    }
    return out;
}

// Decodes one line; false when it is not a well-formed line.
bool uudecodeLine(const std::string& line, std::vector<uint8_t>& out) {
    out.clear();
    if (line.empty()) {
        return false;
    }
    // The mask makes both space and backquote decode to a count of 0.
    const size_t count = static_cast<size_t>((line[0] - 0x20) & 0x3F);
    const size_t groups = (count + 2) / 3;
    // Every group the count needs must be present, and characters after them are ignored.
    if (line.size() < 1 + 4 * groups) {
        return false;
    }
    for (size_t g = 0; g < groups; ++g) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            v = v << 6 | static_cast<uint32_t>((line[1 + 4 * g + k] - 0x20) & 0x3F);
        }
        // Stops at count, so the padding bytes of the last group are not output.
        for (int k = 2; k >= 0 && out.size() < count; --k) {
            out.push_back(static_cast<uint8_t>(v >> (8 * k)));
        }
    }
    return true;
}

// Plain byte sum that wraps modulo 2^32; both directions use it as the block checksum.
uint32_t byteSum(const uint8_t* data, size_t count) {
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += data[i];
    }
    return total;
}

// A decimal number that is the whole token.
bool number(const std::string& token, uint32_t* value) {
    // At most 10 digits, so strtoull cannot overflow; signs, spaces and hex are rejected.
    // "4294967296" has 10 digits but fails the range check below.
    if (token.empty() || token.size() > 10 ||
        !std::all_of(token.begin(), token.end(), [](char c) { return std::isdigit(c); })) {
        return false;
    }
    const unsigned long long v = std::strtoull(token.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

uint32_t parseNumber(const std::string& text, const std::string& key) {
    return qbsim::parseDescriptionNumber(text, key);
}

// getline yields no empty field after a final separator, so "a:b:" gives two parts and an empty
// text gives none.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

} // namespace

// ---- description --------------------------------------------------------------

RomDescription parseRomDescription(const std::string& text) {
    // Words are split on whitespace. The first bad word stops parsing, its message goes into
    // result.error, and config keeps whatever was applied before it. Only invalid_argument is
    // caught here.
    RomDescription result;
    RomConfig& c = result.config;
    std::set<std::string> seen;
    std::istringstream words(text);
    std::string word;
    try {
        while (words >> word) {
            const size_t equals = word.find('=');
            if (equals == std::string::npos) {
                throw std::invalid_argument("\"" + word + "\" is not key=value");
            }
            const std::string key = word.substr(0, equals);
            const std::string value = word.substr(equals + 1);
            // A repeated key is an error. timing= and erase-ms=/program-ms= are different keys
            // that set the same fields, so the one given last wins.
            if (!seen.insert(key).second) {
                throw std::invalid_argument(key + "= given twice");
            }
            if (key == "uid") {
                const auto parts = split(value, ':');
                if (parts.size() != 4) {
                    throw std::invalid_argument("uid= needs four hexadecimal words W:W:W:W");
                }
                for (size_t i = 0; i < 4; ++i) {
                    c.uid[i] = qbsim::parseDescriptionHexWord(parts[i], "uid");
                }
            } else if (key == "part") {
                c.partId = parseNumber(value, key);
            } else if (key == "boot") {
                const auto parts = split(value, '.');
                if (parts.size() != 2) {
                    throw std::invalid_argument("boot= needs MAJOR.MINOR");
                }
                // The cast keeps only the low 8 bits, so 300 becomes 44.
                c.bootMajor = static_cast<uint8_t>(parseNumber(parts[0], key));
                c.bootMinor = static_cast<uint8_t>(parseNumber(parts[1], key));
            } else if (key == "erase-ms") {
                c.eraseTimePerSector = std::chrono::milliseconds(parseNumber(value, key));
            } else if (key == "program-ms") {
                c.programTimePer256 = std::chrono::milliseconds(parseNumber(value, key));
            } else if (key == "timing") {
                if (value != "documented") {
                    throw std::invalid_argument("timing=documented is the only timing");
                }
                c.eraseTimePerSector = std::chrono::milliseconds(100);
                c.programTimePer256 = std::chrono::milliseconds(1);
            } else if (key == "fail") {
                for (const auto& item : split(value, ',')) {
                    CommandFault f;
                    const size_t colon = item.find(':');
                    // The letter must sit alone before the colon; a lower-case letter is
                    // upper-cased below.
                    if (colon != 1 || !std::isalpha(static_cast<unsigned char>(item[0]))) {
                        throw std::invalid_argument("fail=" + item + ": CMD:CODE[@K][*N]");
                    }
                    f.command = static_cast<char>(std::toupper(item[0]));
                    std::string rest = item.substr(2);
                    if (const size_t star = rest.find('*'); star != std::string::npos) {
                        const std::string n = rest.substr(star + 1);
                        // A bare "*" gives times 0, which forced() treats as every occasion from K
                        // on.
                        f.times = n.empty() ? 0 : parseNumber(n, "fail");
                        rest.erase(star);
                    }
                    if (const size_t at = rest.find('@'); at != std::string::npos) {
                        const uint32_t k = parseNumber(rest.substr(at + 1), "fail");
                        if (k == 0) {
                            throw std::invalid_argument("fail=" + item + ": @K counts from 1");
                        }
                        f.skip = k - 1;
                        rest.erase(at);
                    }
                    f.code = static_cast<int>(parseNumber(rest, "fail"));
                    c.commandFaults.push_back(f);
                }
            } else if (key == "resend") {
                std::string rest = value;
                if (const size_t at = rest.find('@'); at != std::string::npos) {
                    const uint32_t k = parseNumber(rest.substr(at + 1), key);
                    if (k == 0) {
                        throw std::invalid_argument("resend=N@K counts K from 1");
                    }
                    c.resendSkip = k - 1;
                    rest.erase(at);
                }
                c.resendCount = parseNumber(rest, key);
            } else if (key == "mute-after") {
                // Counts uuencoded data lines across all write transfers; see dataLine.
                c.muteAfterLines = parseNumber(value, key);
            } else {
                throw std::invalid_argument("unknown key " + key + "=");
            }
        }
    } catch (const std::invalid_argument& e) {
        result.error = e.what();
    }
    return result;
}

std::unique_ptr<LpcRom> makeRom(const std::string& description) {
    RomDescription parsed = parseRomDescription(description);
    // A description error becomes an exception carrying the parse message.
    if (!parsed) {
        throw std::invalid_argument(parsed.error);
    }
    return std::make_unique<LpcRom>(parsed.config);
}

// ---- the chip -------------------------------------------------------------------

LpcRom::LpcRom(RomConfig config) : config_(std::move(config)), flash_(kFlashSize, 0xFF) {
    // Two zero-filled 32 KiB RAM regions; flash_ starts fully erased at 0xFF.
    ram_.push_back({0x10000000, std::vector<uint8_t>(0x8000, 0)}); // local SRAM
    ram_.push_back({0x2007C000, std::vector<uint8_t>(0x8000, 0)}); // AHB SRAM
}

LpcRom::~LpcRom() = default;

PeerIdentity LpcRom::identity() const {
    std::lock_guard<std::mutex> g(lock_);
    // Only the first uid word is used for the identity.
    return {config_.uid[0], 0};
}

bool LpcRom::mismatched() const {
    // A rate of zero counts as unknown and never causes a mismatch. Callers already hold lock_.
    return hostRate_ != 0 && uartRate_ != 0 && hostRate_ != uartRate_;
}

void LpcRom::hostLineRate(unsigned bitsPerSecond) {
    std::lock_guard<std::mutex> g(lock_);
    hostRate_ = bitsPerSecond;
}

unsigned LpcRom::lineRate() const {
    std::lock_guard<std::mutex> g(lock_);
    // Reports 0 until the answer to a B command has fully drained in toHost, then the new rate.
    return rateSwitched_ ? uartRate_ : 0;
}

void LpcRom::fromHost(const uint8_t* data, size_t length, Clock::time_point now) {
    std::lock_guard<std::mutex> g(lock_);
    // Once started or muted, the chip ignores all input.
    if (mode_ == Mode::Started || mode_ == Mode::Muted) {
        return;
    }
    // While waiting for autobaud the UART follows the host rate, so there is never a mismatch in
    // this mode.
    if (mode_ == Mode::Autobaud) {
        // Autobaud: the chip takes the rate of whatever the host sends.
        uartRate_ = hostRate_;
    }
    // With the rates mismatched, every byte arrives as 0x00 and is counted in garbled_; these
    // zeros still reach take and end up in lines.
    if (mismatched()) {
        inbox_.insert(inbox_.end(), length, 0x00);
        garbled_ += length;
    } else {
        inbox_.insert(inbox_.end(), data, data + length);
    }
    process(now);
}

void LpcRom::process(Clock::time_point now) {
    // Bytes arriving during an erase or copy wait here until busyUntil_ has passed and a later
    // fromHost or toHost call runs this again. A byte that starts or mutes the chip stops the
    // loop.
    while (!inbox_.empty() && now >= busyUntil_ && mode_ != Mode::Started && mode_ != Mode::Muted) {
        const uint8_t byte = inbox_.front();
        inbox_.pop_front();
        take(byte, now);
    }
    if (mode_ == Mode::Started || mode_ == Mode::Muted) {
        inbox_.clear();
    }
}

size_t LpcRom::toHost(uint8_t* out, size_t capacity, Clock::time_point now) {
    std::lock_guard<std::mutex> g(lock_);
    // Processing first lets input held back by a busy period catch up before answers are
    // collected.
    process(now);
    size_t n = 0;
    const bool noise = mismatched();
    while (n < capacity && !out_.empty() && out_.front().due <= now) {
        // Under a rate mismatch each due byte is still used up but arrives as 0x00.
        out[n++] = noise ? 0x00 : out_.front().byte;
        out_.pop_front();
    }
    // The B success answer was queued before pendingRate_ was set, so waiting for an empty out_
    // makes it go out at the old rate.
    if (pendingRate_ != 0 && out_.empty()) {
        // B's answer went out at the old rate; the UART switches now.
        uartRate_ = pendingRate_;
        pendingRate_ = 0;
        rateSwitched_ = true;
    }
    return n;
}

Clock::time_point LpcRom::nextWakeup() const {
    std::lock_guard<std::mutex> g(lock_);
    // Time_point::max when nothing is pending. With input waiting and busyUntil_ already past, the
    // returned time is in the past, meaning work is due now.
    Clock::time_point next = Clock::time_point::max();
    if (!out_.empty()) {
        next = out_.front().due;
    }
    if (!inbox_.empty()) {
        next = std::min(next, busyUntil_);
    }
    return next;
}

void LpcRom::send(const std::string& text, Clock::time_point due) {
    // Every character shares one due time, so a whole reply becomes readable at once.
    for (char c : text) {
        out_.push_back({due, static_cast<uint8_t>(c)});
    }
}

void LpcRom::code(int value, Clock::time_point due) {
    send(std::to_string(value) + "\r\n", due);
}

void LpcRom::take(uint8_t byte, Clock::time_point now) {
    if (mode_ == Mode::Autobaud) {
        // The baud rate is found from the "?"; everything before is noise.
        if (byte == '?') {
            send("Synchronized\r\n", now);
            mode_ = Mode::SyncText;
            lineBuffer_.clear();
        }
        return;
    }
    // The echo is queued before the line is handled, so the echoed LF comes ahead of the line's
    // answer.
    if (echo_) {
        out_.push_back({now, byte});
    }
    if (byte == '\n') {
        std::string text = lineBuffer_;
        lineBuffer_.clear();
        // Dropping a trailing CR lets both CR LF and bare LF end a line.
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        line(text, now);
        return;
    }
    if (lineBuffer_.size() < kMaxLine) {
        lineBuffer_ += static_cast<char>(byte);
    }
}

void LpcRom::line(const std::string& text, Clock::time_point now) {
    switch (mode_) {
    case Mode::SyncText: {
        // A host that asked more than once has sent more than one "?".
        const size_t start = text.find_first_not_of('?');
        if (start != std::string::npos && text.substr(start) == "Synchronized") {
            send("OK\r\n", now);
            mode_ = Mode::Crystal;
        } else {
            mode_ = Mode::Autobaud;
        }
        break;
    }
    case Mode::Crystal: {
        uint32_t khz = 0;
        // Any whole decimal number is taken as the crystal frequency in kHz; anything else
        // restarts the handshake with no reply.
        if (number(text, &khz)) {
            crystal_ = khz;
            send("OK\r\n", now);
            mode_ = Mode::Command;
        } else {
            mode_ = Mode::Autobaud;
        }
        break;
    }
    case Mode::Command:
        command(text, now);
        break;
    case Mode::WriteData:
        dataLine(text, now);
        break;
    case Mode::ReadData:
        readAnswer(text, now);
        break;
    default:
        break;
    }
}

bool LpcRom::forced(char command, int* codeOut) {
    // Occasions count from 0 and grow on every call, whether or not a fault matches. When several
    // faults match, the first one in config order wins.
    const uint32_t occasion = occasions_[command]++;
    for (const auto& f : config_.commandFaults) {
        if (f.command == command && occasion >= f.skip &&
            (f.times == 0 || occasion < f.skip + f.times)) {
            *codeOut = f.code;
            return true;
        }
    }
    return false;
}

uint8_t* LpcRom::ram(uint32_t address, uint32_t length) {
    for (auto& r : ram_) {
        // The whole range must fit inside one region; the 64-bit sum keeps address plus length
        // from wrapping.
        if (address >= r.base &&
            static_cast<uint64_t>(address) + length <= r.base + r.bytes.size()) {
            return r.bytes.data() + (address - r.base);
        }
    }
    return nullptr;
}

const uint8_t* LpcRom::memory(uint32_t address, uint32_t length) const {
    // Flash at 0 up to kFlashSize is checked before the RAM regions. The pointer is read-only,
    // unlike ram().
    if (static_cast<uint64_t>(address) + length <= kFlashSize) {
        return flash_.data() + address;
    }
    for (const auto& r : ram_) {
        if (address >= r.base &&
            static_cast<uint64_t>(address) + length <= r.base + r.bytes.size()) {
            return r.bytes.data() + (address - r.base);
        }
    }
    return nullptr;
}

bool LpcRom::sectorsOf(uint32_t address, uint32_t length, uint32_t* first, uint32_t* last) const {
    // A zero length is rejected, so last is never computed from address - 1.
    if (length == 0 || static_cast<uint64_t>(address) + length > kFlashSize) {
        return false;
    }
    *first = sectorOf(address);
    *last = sectorOf(address + length - 1);
    return true;
}

void LpcRom::command(const std::string& text, Clock::time_point now) {
    // Every line, invalid or not, is recorded before parsing; an empty line gets no answer.
    commands_.push_back(text);
    std::vector<std::string> tokens;
    {
        std::istringstream in(text);
        std::string t;
        while (in >> t) {
            tokens.push_back(t);
        }
    }
    if (tokens.empty()) {
        return; // an empty line: nothing to do
    }
    if (tokens[0].size() != 1) {
        code(INVALID_COMMAND, now);
        return;
    }
    const char letter = tokens[0][0];
    std::vector<uint32_t> args;
    bool numeric = true;
    // A non-numeric argument does not stop parsing but clears numeric, so wants() fails and the
    // command answers PARAM_ERROR. G depends on this with its letter argument.
    for (size_t i = 1; i < tokens.size(); ++i) {
        uint32_t v = 0;
        if (number(tokens[i], &v)) {
            args.push_back(v);
        } else {
            numeric = false;
        }
    }
    auto wants = [&](size_t count) { return args.size() == count && numeric; };

    // Unknown letters answer here, before forced() runs, so they use up no fault occasions.
    switch (letter) {
    case 'U':
    case 'B':
    case 'A':
    case 'W':
    case 'R':
    case 'P':
    case 'C':
    case 'E':
    case 'I':
    case 'G':
    case 'J':
    case 'K':
    case 'N':
    case 'M':
        break;
    default:
        code(INVALID_COMMAND, now);
        return;
    }
    // An injected code replaces the whole command with no side effects; an injected W, for
    // example, never enters WriteData.
    int injected = 0;
    if (forced(letter, &injected)) {
        code(injected, now);
        return;
    }

    switch (letter) {
    case 'U':
        if (!wants(1)) {
            code(PARAM_ERROR, now);
        } else if (args[0] != kUnlockCode) {
            code(INVALID_CODE, now);
        } else {
            unlocked_ = true;
            code(CMD_SUCCESS, now);
        }
        return;
    // The stop-bit count is checked but not stored. Setting pendingRate_ after queuing the answer
    // makes toHost switch rates only once that answer has drained.
    case 'B': {
        static const std::set<uint32_t> rates = {2400,  4800,  9600,   19200,
                                                 38400, 57600, 115200, 230400};
        if (!wants(2)) {
            code(PARAM_ERROR, now);
        } else if (rates.count(args[0]) == 0) {
            code(INVALID_BAUD_RATE, now);
        } else if (args[1] != 1 && args[1] != 2) {
            code(INVALID_STOP_BIT, now);
        } else {
            code(CMD_SUCCESS, now);
            bitRate_ = args[0];
            pendingRate_ = args[0];
        }
        return;
    }
    case 'A':
        // Only 0 (echo off) and 1 (echo on) are accepted.
        if (!wants(1) || args[0] > 1) {
            code(PARAM_ERROR, now);
        } else {
            code(CMD_SUCCESS, now);
            echo_ = args[0] == 1;
        }
        return;
    case 'W':
    case 'R': {
        if (!wants(2)) {
            code(PARAM_ERROR, now);
            return;
        }
        const uint32_t address = args[0];
        const uint32_t count = args[1];
        if (address % 4 != 0) {
            code(ADDR_ERROR, now);
        } else if (count % 4 != 0) {
            code(COUNT_ERROR, now);
        } else if (letter == 'W' ? ram(address, count) == nullptr
                                 : memory(address, count) == nullptr) {
            code(ADDR_NOT_MAPPED, now);
        } else {
            code(CMD_SUCCESS, now);
            transfer_ = Transfer{};
            transfer_.address = address;
            transfer_.count = count;
            // A zero count answers success and stays in Command mode.
            if (count == 0) {
                return;
            }
            if (letter == 'W') {
                mode_ = Mode::WriteData;
            } else {
                mode_ = Mode::ReadData;
                // The first block follows the success code straight away; later blocks wait for OK
                // in readAnswer.
                sendReadBlock(now);
            }
        }
        return;
    }
    case 'P':
    case 'E':
    case 'I': {
        // The range runs from args[0] to args[1], inclusive, and must end below kSectors; this is
        // checked before unlocking matters.
        if (!wants(2) || args[1] < args[0]) {
            code(PARAM_ERROR, now);
            return;
        }
        if (args[1] >= kSectors) {
            code(INVALID_SECTOR, now);
            return;
        }
        // Preparing needs no unlock, and it only marks sectors for one later E or C.
        if (letter == 'P') {
            for (uint32_t s = args[0]; s <= args[1]; ++s) {
                prepared_[s] = true;
            }
            code(CMD_SUCCESS, now);
            return;
        }
        // Blank check needs no unlock. The first non-0xFF word is reported with its address and
        // little-endian value: bytes 00 FF FF FF at 0x1000 answer "8", then "4096", then
        // "4294967040".
        if (letter == 'I') {
            for (uint32_t s = args[0]; s <= args[1]; ++s) {
                for (uint32_t a = sectorStart(s); a < sectorStart(s) + sectorSize(s); a += 4) {
                    if (flash_[a] != 0xFF || flash_[a + 1] != 0xFF || flash_[a + 2] != 0xFF ||
                        flash_[a + 3] != 0xFF) {
                        const uint32_t word = static_cast<uint32_t>(flash_[a]) |
                                              static_cast<uint32_t>(flash_[a + 1]) << 8 |
                                              static_cast<uint32_t>(flash_[a + 2]) << 16 |
                                              static_cast<uint32_t>(flash_[a + 3]) << 24;
                        code(SECTOR_NOT_BLANK, now);
                        send(std::to_string(a) + "\r\n" + std::to_string(word) + "\r\n", now);
                        return;
                    }
                }
            }
            code(CMD_SUCCESS, now);
            return;
        }
        // Erase requires the unlock and every sector in the range to be prepared; the flags are
        // used up below.
        if (!unlocked_) {
            code(CMD_LOCKED, now);
            return;
        }
        for (uint32_t s = args[0]; s <= args[1]; ++s) {
            if (!prepared_[s]) {
                code(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION, now);
                return;
            }
        }
        for (uint32_t s = args[0]; s <= args[1]; ++s) {
            std::fill(flash_.begin() + sectorStart(s),
                      flash_.begin() + sectorStart(s) + sectorSize(s), 0xFF);
            prepared_[s] = false;
        }
        // Flash is already erased, but the busy period is the per-sector time times the count: 3
        // sectors at 100 ms gives 300 ms. The success answer is due at its end, and input waits
        // until then.
        busyUntil_ = now + config_.eraseTimePerSector * (args[1] - args[0] + 1);
        code(CMD_SUCCESS, busyUntil_);
        return;
    }
    case 'C': {
        if (!wants(3)) {
            code(PARAM_ERROR, now);
            return;
        }
        if (!unlocked_) {
            code(CMD_LOCKED, now);
            return;
        }
        const uint32_t destination = args[0];
        const uint32_t source = args[1];
        const uint32_t count = args[2];
        uint32_t first = 0;
        uint32_t last = 0;
        // The order of these checks decides which error wins when several apply. The destination
        // must be 256-aligned and in flash, and the source word-aligned and in RAM.
        if (destination % 256 != 0) {
            code(DST_ADDR_ERROR, now);
        } else if (source % 4 != 0) {
            code(SRC_ADDR_ERROR, now);
        } else if (count != 256 && count != 512 && count != 1024 && count != 4096) {
            code(COUNT_ERROR, now);
        } else if (!sectorsOf(destination, count, &first, &last)) {
            code(DST_ADDR_NOT_MAPPED, now);
        } else if (ram(source, count) == nullptr) {
            code(SRC_ADDR_NOT_MAPPED, now);
        } else {
            for (uint32_t s = first; s <= last; ++s) {
                if (!prepared_[s]) {
                    code(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION, now);
                    return;
                }
            }
            const uint8_t* from = ram(source, count);
            for (uint32_t i = 0; i < count; ++i) {
                // Programming ANDs, so writing over unerased data can only clear more bits.
                flash_[destination + i] &= from[i]; // programming only clears bits
            }
            // Each sector touched loses its prepared flag; 4096 bytes at 0 covers only sector 0.
            for (uint32_t s = first; s <= last; ++s) {
                prepared_[s] = false;
            }
            // The time scales per 256 bytes: 1024 bytes at 1 ms gives 4 ms.
            busyUntil_ = now + config_.programTimePer256 * (count / 256);
            code(CMD_SUCCESS, busyUntil_);
        }
        return;
    }
    case 'G':
        // Takes the form "G address T|A": three tokens, exactly one of them numeric. The A form
        // needs an even address.
        if (tokens.size() != 3 || args.size() != 1 || (tokens[2] != "T" && tokens[2] != "A")) {
            code(PARAM_ERROR, now);
        } else if (!unlocked_) {
            code(CMD_LOCKED, now);
        } else if (args[0] % 2 != 0 && tokens[2] == "A") {
            code(ADDR_ERROR, now);
        } else {
            code(CMD_SUCCESS, now);
            startAddress_ = args[0];
            // Started drops all later input (see fromHost and process).
            mode_ = Mode::Started;
        }
        return;
    case 'J':
        code(CMD_SUCCESS, now);
        send(std::to_string(config_.partId) + "\r\n", now);
        return;
    case 'K':
        code(CMD_SUCCESS, now);
        // The uint8_t versions print as numbers because to_string promotes them to int.
        send(std::to_string(config_.bootMajor) + "\r\n" + std::to_string(config_.bootMinor) +
                 "\r\n",
             now);
        return;
    case 'N':
        code(CMD_SUCCESS, now);
        // Each of the four uid words goes on its own line in decimal.
        for (uint32_t w : config_.uid) {
            send(std::to_string(w) + "\r\n", now);
        }
        return;
    case 'M': {
        if (!wants(3)) {
            code(PARAM_ERROR, now);
            return;
        }
        const uint32_t a = args[0];
        const uint32_t b = args[1];
        const uint32_t count = args[2];
        if (a % 4 != 0) {
            code(ADDR_ERROR, now);
        } else if (b % 4 != 0) {
            code(ADDR_ERROR, now);
        } else if (count % 4 != 0) {
            code(COUNT_ERROR, now);
        } else if (memory(a, count) == nullptr || memory(b, count) == nullptr) {
            code(ADDR_NOT_MAPPED, now);
        } else {
            const uint8_t* pa = memory(a, count);
            const uint8_t* pb = memory(b, count);
            for (uint32_t i = 0; i < count; ++i) {
                if (pa[i] != pb[i]) {
                    code(COMPARE_ERROR, now);
                    // Reports the offset of the first differing byte, rounded down to a word: a
                    // difference at offset 6 reports "4".
                    send(std::to_string(i & ~3u) + "\r\n", now);
                    return;
                }
            }
            code(CMD_SUCCESS, now);
        }
        return;
    }
    default:
        code(INVALID_COMMAND, now);
        return;
    }
}

// Alternates between collecting up to 20 data lines and checking the checksum line that follows
// them.
void LpcRom::dataLine(const std::string& text, Clock::time_point now) {
    Transfer& t = transfer_;
    if (!t.awaitingChecksum) {
        std::vector<uint8_t> bytes;
        // A line that fails to decode adds no bytes but still counts as a line, so the mismatch
        // appears as a bad checksum.
        uudecodeLine(text, bytes); // a bad line shows in the checksum
        // Clamps the decoded bytes so the transfer never collects more than the requested count.
        const uint32_t room = t.count - t.done - t.position;
        if (bytes.size() > room) {
            bytes.resize(room);
        }
        t.block.insert(t.block.end(), bytes.begin(), bytes.end());
        t.position += static_cast<uint32_t>(bytes.size());
        ++t.lines;
        ++dataLines_;
        // dataLines_ spans all transfers. When the limit is reached, already queued answers are
        // discarded too.
        if (config_.muteAfterLines != 0 && dataLines_ >= config_.muteAfterLines) {
            mode_ = Mode::Muted; // the chip stops answering here
            out_.clear();
            return;
        }
        // A checksum is expected after 20 lines or once the count is reached. For 1000 bytes in
        // 45-byte lines that is 20 lines (900 bytes), then 45, 45 and 10.
        if (t.lines >= kLinesPerChecksum || t.done + t.position >= t.count) {
            t.awaitingChecksum = true;
        }
        return;
    }
    uint32_t announced = 0;
    const bool parsed = number(text, &announced);
    // checksumsSeen_ counts checksum lines across transfers, which is what resendSkip and
    // resendCount refer to.
    const uint32_t seen = checksumsSeen_++;
    const bool forcedResend =
        seen >= config_.resendSkip && seen < config_.resendSkip + config_.resendCount;
    const bool good = parsed && announced == byteSum(t.block.data(), t.block.size());
    if (good && !forcedResend) {
        // RAM is written only on an accepted checksum; on RESEND the host repeats the block.
        uint8_t* to = ram(t.address + t.done, t.position);
        if (to != nullptr) {
            std::copy(t.block.begin(), t.block.end(), to);
        }
        t.done += t.position;
        send("OK\r\n", now);
        checksumAnswers_.push_back(true);
        if (t.done >= t.count) {
            mode_ = Mode::Command;
        }
    } else {
        send("RESEND\r\n", now);
        checksumAnswers_.push_back(false);
    }
    // Either way the next line starts a fresh block at the same done offset.
    t.block.clear();
    t.position = 0;
    t.lines = 0;
    t.awaitingChecksum = false;
}

void LpcRom::sendReadBlock(Clock::time_point now) {
    Transfer& t = transfer_;
    // Each block is rebuilt from t.done, so a RESEND sends identical data. For 100 bytes that is
    // lines of 45, 45 and 10, then their sum.
    const uint8_t* from = memory(t.address, t.count);
    t.position = 0;
    std::string text;
    for (uint32_t lines = 0; lines < kLinesPerChecksum && t.done + t.position < t.count; ++lines) {
        const uint32_t n = std::min(kBytesPerLine, t.count - t.done - t.position);
        text += uuencodeLine(from + t.done + t.position, n) + "\r\n";
        t.position += n;
    }
    text += std::to_string(byteSum(from + t.done, t.position)) + "\r\n";
    send(text, now);
}

void LpcRom::readAnswer(const std::string& text, Clock::time_point now) {
    Transfer& t = transfer_;
    // OK moves past the block just sent; RESEND sends it again.
    if (text == "OK") {
        t.done += t.position;
        if (t.done >= t.count) {
            mode_ = Mode::Command;
        } else {
            sendReadBlock(now);
        }
    } else if (text == "RESEND") {
        sendReadBlock(now);
    } else {
        // Any other line ends the read and is handled as a command in its own right.
        mode_ = Mode::Command;
        command(text, now);
    }
}

// ---- state ---------------------------------------------------------------------

std::vector<uint8_t> LpcRom::flash() const {
    std::lock_guard<std::mutex> g(lock_);
    // Returns a copy taken under the lock.
    return flash_;
}

std::vector<uint8_t> LpcRom::flash(uint32_t address, uint32_t length) const {
    std::lock_guard<std::mutex> g(lock_);
    // An out-of-range request gives an empty vector, not a partial one.
    if (static_cast<uint64_t>(address) + length > kFlashSize) {
        return {};
    }
    return std::vector<uint8_t>(flash_.begin() + address, flash_.begin() + address + length);
}

bool LpcRom::dumpFlash(const std::string& path) const {
    // The snapshot is taken under the lock, and the file is written without holding it. The call
    // fails if opening, writing or closing fails.
    const std::vector<uint8_t> copy = flash();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(copy.data(), 1, copy.size(), f) == copy.size();
    return std::fclose(f) == 0 && ok;
}

LpcRom::Mode LpcRom::mode() const {
    std::lock_guard<std::mutex> g(lock_);
    return mode_;
}

bool LpcRom::echo() const {
    std::lock_guard<std::mutex> g(lock_);
    return echo_;
}

bool LpcRom::unlocked() const {
    std::lock_guard<std::mutex> g(lock_);
    return unlocked_;
}

uint32_t LpcRom::bitRate() const {
    std::lock_guard<std::mutex> g(lock_);
    return bitRate_;
}

uint32_t LpcRom::uartRate() const {
    std::lock_guard<std::mutex> g(lock_);
    return uartRate_;
}

uint64_t LpcRom::garbledBytes() const {
    std::lock_guard<std::mutex> g(lock_);
    // Counts bytes turned to zero by a rate mismatch in fromHost.
    return garbled_;
}

uint32_t LpcRom::crystalKHz() const {
    std::lock_guard<std::mutex> g(lock_);
    return crystal_;
}

bool LpcRom::started() const {
    std::lock_guard<std::mutex> g(lock_);
    return mode_ == Mode::Started;
}

uint32_t LpcRom::startAddress() const {
    std::lock_guard<std::mutex> g(lock_);
    return startAddress_;
}

std::vector<std::string> LpcRom::commands() const {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

std::vector<bool> LpcRom::checksumAnswers() const {
    std::lock_guard<std::mutex> g(lock_);
    return checksumAnswers_;
}

uint32_t LpcRom::ramWord(uint32_t address) const {
    std::lock_guard<std::mutex> g(lock_);
    // ram() is non-const but only looks up a pointer here. An unmapped address reads as 0, the
    // same as a zero word.
    const uint8_t* p = const_cast<LpcRom*>(this)->ram(address, 4);
    if (p == nullptr) {
        return 0;
    }
    // Bytes are assembled little-endian.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace qbsim::lpc
