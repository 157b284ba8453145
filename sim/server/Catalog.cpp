/*
 * Answers the simulated update server's questions from a directory. device() rereads table.txt
 * through readTable() and scans the device's subdirectory for .bird files, then merges both into a
 * Device whose builds are sorted by number; chip() looks a fingerprint up in the same table.
 * ReadBirdInfo parses a BIRD file (a "bird" tag, then a zlib stream from byte 6), and Base64
 * encodes a whole file for the bird answer. info() and birdAnswer() share one cache keyed by path,
 * guarded by mutex_ and kept only while size and modification time match; files are read outside
 * the lock.
 */
#include "Catalog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <zlib.h>

namespace qbsim::server {

namespace {

// Each of the four text fields of the information block is 16 bytes wide, so a usable block holds
// at least 64 bytes.
constexpr size_t kInfoField = 16;
// Compared with the low five bits of a block's type byte.
constexpr uint8_t kTypeInfo = 4;

uint32_t sBig32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Trims both ends; text made only of white space becomes "".
std::string sTrim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    return text.substr(start);
}

// False only when the file cannot be opened.
bool sReadAll(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return true;
}

// Inflates a whole zlib stream; false when it is not one.
bool sInflate(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    // The output buffer starts at max(2 × size, 4096) bytes (1000 input bytes get 4096) and
    // doubles whenever inflate has filled it.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return false;
    }
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    out.resize(std::max<size_t>(size * 2, 4096));
    int result = Z_OK;
    while (result == Z_OK) {
        if (z.total_out == out.size()) {
            out.resize(out.size() * 2);
        }
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        result = inflate(&z, Z_NO_FLUSH);
        // With no output room left, Z_BUF_ERROR only means the buffer must grow; any other
        // Z_BUF_ERROR, e.g. a truncated stream, ends the loop and fails, because success needs
        // Z_STREAM_END.
        if (result == Z_BUF_ERROR && z.avail_out == 0) {
            result = Z_OK; // only room was short
        }
    }
    out.resize(z.total_out);
    inflateEnd(&z);
    return result == Z_STREAM_END;
}

// Exactly eight characters, digits or upper-case A–F only; a lower-case name is not a serial, so
// its directory is never opened.
bool sIsSerial(const std::string& name) {
    return name.size() == 8 && std::all_of(name.begin(), name.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
           });
}

bool sIsNumber(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

// "007" gives "7"; an all-zero text such as "000" gives "".
std::string sWithoutLeadingZeros(const std::string& number) {
    const size_t first = number.find_first_not_of('0');
    return first == std::string::npos ? std::string() : number.substr(first);
}

// Builds in ascending number order; texts that are not numbers after them.
bool sBuildOrder(const Build& a, const Build& b) {
    // Numbers compare by value: stripped length first, so "9" comes before "10", then text. Equal
    // values such as "010" and "10" fall through to the raw text, putting "010" first.
    const bool an = sIsNumber(a.number);
    const bool bn = sIsNumber(b.number);
    if (an != bn) {
        return an;
    }
    if (an) {
        const std::string x = sWithoutLeadingZeros(a.number);
        const std::string y = sWithoutLeadingZeros(b.number);
        if (x.size() != y.size()) {
            return x.size() < y.size();
        }
        if (x != y) {
            return x < y;
        }
    }
    return a.number < b.number;
}

// Splits a table line into words; "" is an empty word.
std::vector<std::string> sWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    // Words are split on white space; a word starting with '#' ends the line, so a comment may
    // follow an entry. Only exactly "" becomes an empty word; other quotes stay literal.
    while (in >> word) {
        if (word[0] == '#') {
            break;
        }
        words.push_back(word == "\"\"" ? std::string() : word);
    }
    return words;
}

} // namespace

std::optional<BirdInfo> ReadBirdInfo(const std::string& path) {
    std::string file;
    // The file must be longer than 6 bytes and start with "bird"; bytes 4 and 5 are skipped
    // unread.
    if (!sReadAll(path, file) || file.size() <= 6 || file.compare(0, 4, "bird") != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> stream;
    if (!sInflate(reinterpret_cast<const uint8_t*>(file.data()) + 6, file.size() - 6, stream)) {
        return std::nullopt;
    }
    size_t pos = 4; // past the block count
    while (pos + 5 <= stream.size()) {
        // Each block is one type byte, a 4-byte big-endian length, then the payload.
        const uint8_t type = stream[pos] & 0x1F;
        const uint32_t length = sBig32(&stream[pos + 1]);
        pos += 5;
        // Written as a subtraction so a huge length cannot overflow; the loop condition keeps pos
        // within the stream. A block running past the end stops the scan.
        if (length > stream.size() - pos) {
            break;
        }
        // The first information block of 64 bytes or more wins; a shorter one is skipped.
        if (type == kTypeInfo && length >= 4 * kInfoField) {
            const char* text = reinterpret_cast<const char*>(&stream[pos]);
            BirdInfo info;
            info.build = sTrim(std::string(text, kInfoField));
            info.version = sTrim(std::string(text + kInfoField, kInfoField));
            info.serial = sTrim(std::string(text + 2 * kInfoField, kInfoField));
            info.model = sTrim(std::string(text + 3 * kInfoField, kInfoField));
            return info;
        }
        pos += length;
    }
    return std::nullopt;
}

std::string Base64(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four groups per started three bytes: 4 input bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three and "=": "M" encodes as
    // "TQ==".
    const size_t left = bytes.size() - i;
    if (left > 0) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (left == 2) {
            v |= uint32_t(p[i + 1]) << 8;
        }
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Linear search for the first exact text match; the pointer lives only as long as builds is
// unchanged.
const Build* Device::find(const std::string& number) const {
    for (const Build& build : builds) {
        if (build.number == number) {
            return &build;
        }
    }
    return nullptr;
}

// Parsed afresh for each question. Later lines replace earlier ones for the same key, except
// unlisted, which appends, and device settings, which are merged per key.
struct Catalog::Table {
    struct DeviceLine {
        std::optional<std::string> firmware;
        std::optional<std::string> latest;
    };
    std::map<std::string, DeviceLine> devices;
    // serial -> build -> version; nothing means the version the file names
    std::map<std::string, std::map<std::string, std::optional<std::string>>> builds;
    std::map<std::string, std::vector<std::string>> unlisted;
    std::map<std::string, std::string> tokens;
    std::map<std::string, Chip> chips; // "W0 W1 W2 W3"
};

Catalog::Catalog(std::string directory) : directory_(std::move(directory)) {}

Catalog::Table Catalog::readTable() const {
    Table table;
    // A missing table.txt fails to open, reads no lines and yields an empty table.
    std::ifstream in(directory_ + "/table.txt");
    std::string line;
    int number = 0;
    // number is the 1-based line being read when the error is thrown.
    auto fail = [&](const std::string& why) {
        throw CatalogError("table.txt line " + std::to_string(number) + ": " + why);
    };
    while (std::getline(in, line)) {
        ++number;
        std::vector<std::string> w = sWords(line);
        if (w.empty()) {
            continue;
        }
        const std::string& kind = w[0];
        // A device line with no settings still creates an entry, which marks the device known.
        // "latest=12" sets latest to "12"; a bare "latest" sets it to "".
        if (kind == "device" && w.size() >= 2) {
            Table::DeviceLine& device = table.devices[w[1]];
            for (size_t i = 2; i < w.size(); ++i) {
                const size_t eq = w[i].find('=');
                const std::string key = w[i].substr(0, eq);
                const std::string value = eq == std::string::npos ? "" : w[i].substr(eq + 1);
                if (key == "firmware") {
                    device.firmware = value;
                } else if (key == "latest") {
                    device.latest = value;
                } else {
                    fail("unknown device setting " + w[i]);
                }
            }
        } else if (kind == "build" && (w.size() == 3 || w.size() == 4)) {
            // Three words store nothing, so device() keeps the version named in the file's
            // information block.
            table.builds[w[1]][w[2]] =
                w.size() == 4 ? std::optional<std::string>(w[3]) : std::nullopt;
        } else if (kind == "unlisted" && w.size() == 3) {
            table.unlisted[w[1]].push_back(w[2]);
        } else if (kind == "token" && w.size() == 3) {
            table.tokens[w[1]] = w[2];
        } else if (kind == "fingerprint" && w.size() == 7) {
            // The key joins four words with single spaces, so chip() finds it only when its
            // fingerprint is spaced the same way.
            table.chips[w[1] + " " + w[2] + " " + w[3] + " " + w[4]] = Chip{w[5], w[6]};
        } else {
            fail("cannot read: " + line);
        }
    }
    return table;
}

std::optional<BirdInfo> Catalog::info(const std::string& file) const {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // Modification time in nanoseconds; together with size it decides whether a cached entry still
    // describes the file.
    const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = cache_.find(file);
        if (it != cache_.end() && it->second.size == st.st_size && it->second.mtime == mtime) {
            return it->second.info;
        }
    }
    std::optional<BirdInfo> read = ReadBirdInfo(file);
    std::lock_guard<std::mutex> lock(mutex_);
    Cached& cached = cache_[file];
    // A changed file resets the whole entry, dropping a stale answer; otherwise the other cached
    // half is kept.
    if (cached.size != st.st_size || cached.mtime != mtime) {
        cached = Cached{};
        cached.size = st.st_size;
        cached.mtime = mtime;
    }
    cached.info = read;
    return read;
}

std::shared_ptr<const std::string> Catalog::birdAnswer(const std::string& file) const {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        return nullptr;
    }
    const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = cache_.find(file);
        if (it != cache_.end() && it->second.size == st.st_size && it->second.mtime == mtime &&
            it->second.answer) {
            return it->second.answer;
        }
    }
    std::string bytes;
    if (!sReadAll(file, bytes)) {
        return nullptr;
    }
    auto answer = std::make_shared<std::string>();
    std::string encoded = Base64(bytes);
    // Four more bytes: "ok\n" and the final newline.
    answer->reserve(encoded.size() + 4);
    *answer += "ok\n";
    *answer += encoded;
    *answer += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    Cached& cached = cache_[file];
    if (cached.size != st.st_size || cached.mtime != mtime) {
        cached = Cached{};
        cached.size = st.st_size;
        cached.mtime = mtime;
    }
    cached.answer = answer;
    return answer;
}

// Rereads the table and the directory on every call, so changes show at once; readTable() may
// throw CatalogError.
Device Catalog::device(const std::string& serial) const {
    const Table table = readTable();
    Device device;
    device.serial = serial;

    // The files of the device's directory.
    std::map<std::string, Build> builds;
    const std::string dir = directory_ + "/" + serial;
    // An existing directory marks the device known even when it holds no builds.
    if (sIsSerial(serial)) {
        if (DIR* d = opendir(dir.c_str())) {
            device.known = true;
            while (dirent* entry = readdir(d)) {
                const std::string name = entry->d_name;
                const size_t dot = name.rfind(".bird");
                // Only names ending exactly in ".bird" with a nonempty stem count: "12.bird.bak"
                // and ".bird" are skipped.
                if (dot == std::string::npos || dot + 5 != name.size() || dot == 0) {
                    continue;
                }
                Build build;
                build.number = name.substr(0, dot);
                build.file = dir + "/" + name;
                std::optional<BirdInfo> named = info(build.file);
                // Empty when the file has no readable information block.
                build.version = named ? named->version : std::string();
                builds[build.number] = build;
            }
            closedir(d);
        }
    }
    if (auto it = table.builds.find(serial); it != table.builds.end()) {
        device.known = true;
        for (const auto& [number, version] : it->second) {
            // A table build without a file is created here with an empty file, so it is listed but
            // cannot be fetched; a version from the table replaces the file's.
            Build& build = builds[number];
            build.number = number;
            if (version) {
                build.version = *version;
            }
        }
    }
    if (auto it = table.unlisted.find(serial); it != table.unlisted.end()) {
        for (const std::string& number : it->second) {
            // Unlisted entries naming no known build are ignored.
            if (auto b = builds.find(number); b != builds.end()) {
                b->second.listed = false;
            }
        }
    }
    for (auto& [number, build] : builds) {
        device.builds.push_back(build);
    }
    // The map is in text order ("10" before "9"), so the builds are sorted again by number.
    std::sort(device.builds.begin(), device.builds.end(), sBuildOrder);

    // The latest: the highest-numbered listed build that can be fetched.
    const Build* latest = nullptr;
    for (const Build& build : device.builds) {
        // After the sort the last match is the highest; a build whose number is not all digits
        // never becomes the latest.
        if (build.listed && !build.file.empty() && sIsNumber(build.number)) {
            latest = &build;
        }
    }
    if (latest != nullptr) {
        device.latest = latest->number;
    }
    device.firmware = "firmware";
    if (latest != nullptr) {
        if (std::optional<BirdInfo> named = info(latest->file); named && !named->model.empty()) {
            device.firmware = named->model;
        }
    }
    // Table settings override the derived values, even when they are empty.
    if (auto it = table.devices.find(serial); it != table.devices.end()) {
        device.known = true;
        if (it->second.firmware) {
            device.firmware = *it->second.firmware;
        }
        if (it->second.latest) {
            device.latest = *it->second.latest;
        }
    }
    if (auto it = table.tokens.find(serial); it != table.tokens.end()) {
        device.known = true;
        device.token = it->second;
    }
    return device;
}

// Rereads the table each time and may throw CatalogError.
std::optional<Chip> Catalog::chip(const std::string& fingerprint) const {
    const Table table = readTable();
    auto it = table.chips.find(fingerprint);
    if (it == table.chips.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace qbsim::server
