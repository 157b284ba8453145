// Shared set-up of the fuzz targets: inputs are handed to the code under
// test as files (a memory file reached through /proc) or taken apart piece
// by piece, the trace log is formatted but thrown away, standard output is
// silenced, and what the tool would show goes to a display that keeps it.
#ifndef QB_FUZZ_SUPPORT_H
#define QB_FUZZ_SUPPORT_H

#include "Log.h"
#include "UpdaterDisplayInterface.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <vector>
#include <unistd.h>

namespace qbfuzz {

// A file whose content is replaced by every input.
class InputFile {
public:
    InputFile() {
        fd = memfd_create("qbfuzz-input", 0);
        if (fd < 0) {
            perror("memfd_create");
            abort();
        }
        name = "/proc/self/fd/" + std::to_string(fd);
    }
    const std::string& set(const uint8_t* data, size_t size) {
        if (ftruncate(fd, 0) != 0 ||
            (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
            abort();
        }
        return name;
    }
    const std::string& path() const { return name; }

private:
    int fd = -1;
    std::string name;
};

inline void quietLogging(uint32_t packages) {
    FILE* sink = fopen("/dev/null", "w");
    Log::SetOutput(sink);
    Log::ActivatePackage(packages);
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
}

// The input taken apart front to back: choices, sizes and pieces. Past its
// end every choice is 0 and every piece empty.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}

    uint8_t byte() { return at < size ? data[at++] : 0; }
    // A number below `bound` (1 or more) from the next byte.
    unsigned choose(unsigned bound) { return byte() % bound; }
    uint32_t word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | byte();
        }
        return value;
    }
    // The next `count` bytes, or what is left.
    std::vector<uint8_t> take(size_t count) {
        count = std::min(count, size - at);
        std::vector<uint8_t> out(data + at, data + at + count);
        at += count;
        return out;
    }
    // A piece whose length comes from the next byte.
    std::vector<uint8_t> piece() { return take(byte()); }
    std::vector<uint8_t> rest() { return take(size - at); }
    bool empty() const { return at >= size; }
    size_t left() const { return size - at; }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// A display that keeps every line it is shown.
class Display final : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { lines.emplace_back(text); }
    void error_message(const char* text) override { lines.emplace_back(text); }

    std::vector<std::string> lines;
};

inline void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace qbfuzz

#endif
