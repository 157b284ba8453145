// Builds for firmware-update tests of the real program: a BIRD file with a
// loader and two firmware images made by kestrane-birdwriter's generator,
// the images as a module must hold them afterwards, and the lines -U prints
// while it transfers them.
#ifndef QB_TEST_UPDATE_BUILDS_H
#define QB_TEST_UPDATE_BUILDS_H

#include "BirdWriter.h"

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace qbtest::update {

using Bytes = std::vector<uint8_t>;

// A build for one device: a loader and two firmware images, and the file
// that carries them.
struct Build {
    std::string number;
    Bytes loader;
    Bytes firmware0; // at 0x00000000
    Bytes firmware1; // at 0x00010000
    bool offsets = false;
    Bytes file;

    static constexpr uint32_t kSerialWord = 0x100; // in firmware0, when offsets
    static constexpr uint32_t kDescriptor = 0x200;

    // The first firmware image as the module must hold it after an update
    // of the device `serial`.
    Bytes patched(uint32_t serial) const {
        Bytes image = firmware0;
        if (offsets) {
            for (int i = 0; i < 4; ++i) {
                image[kSerialWord + size_t(i)] = uint8_t(serial >> (8 * i));
            }
            char text[16];
            snprintf(text, sizeof text, "%08X", serial);
            for (int i = 0; i < 8; ++i) {
                image[kDescriptor + 2 * size_t(i)] = uint8_t(text[i]);
            }
        }
        return image;
    }
};

inline Build makeBuild(const std::string& number, const std::string& serial,
                       const std::string& model, bool offsets, uint64_t seed) {
    Build b;
    b.number = number;
    b.offsets = offsets;
    b.loader = qbsim::bird::Generate(qbsim::bird::Fill::Code, 1500, seed);
    b.firmware0 = qbsim::bird::Generate(qbsim::bird::Fill::Image, 6000, seed + 1);
    b.firmware1 = qbsim::bird::Generate(qbsim::bird::Fill::Random, 700, seed + 2);
    qbsim::bird::Description d;
    d.Info(number, "1.4." + number.substr(number.size() - 1), serial, model)
        .Loader(0x20000000, b.loader)
        .Firmware(0x00000000, b.firmware0)
        .Firmware(0x00010000, b.firmware1, 1);
    if (offsets) {
        d.SerialOffsets(Build::kSerialWord, Build::kDescriptor);
    }
    b.file = qbsim::bird::BuildFile(d);
    return b;
}

// The transfer lines of an update of a Build.
inline std::string transferLines(const std::string& firmwareBlocks = "") {
    return "Transferring loader to device\n"
           "Transferring loader block 1 of 1, 1504 bytes\n"
           "Transferred 1 blocks, 1504 total bytes\n"
           "Starting Load on Device\n" +
           (firmwareBlocks.empty() ? "Transferring firmware block 1 of 2, 6004 bytes\n"
                                     "Transferring firmware block 2 of 2, 704 bytes\n"
                                   : firmwareBlocks) +
           "Transferred 2 blocks, 6708 total bytes\n";
}

// The output with the update time's figure taken out.
inline std::string withoutTime(const std::string& out) {
    static const std::regex time(R"(Update time: [0-9]+\.[0-9]{4} sec)");
    return std::regex_replace(out, time, "Update time: T sec");
}

} // namespace qbtest::update

#endif
