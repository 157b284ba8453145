// The numbers in a simulated chip's description ("key=value" words): a
// 32-bit number in any base strtoull knows (0x..., 0..., decimal), and a
// hexadecimal word of up to eight digits. Both refuse anything else with
// std::invalid_argument naming the key.
#ifndef QBSIM_DESCRIPTION_NUMBERS_H
#define QBSIM_DESCRIPTION_NUMBERS_H

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qbsim {

inline uint32_t parseDescriptionNumber(const std::string& text, const std::string& key) {
    size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || v > 0xFFFFFFFFull || text[0] == '-') {
        throw std::invalid_argument(key + "=" + text + ": not a number");
    }
    return static_cast<uint32_t>(v);
}

inline uint32_t parseDescriptionHexWord(const std::string& text, const std::string& key) {
    if (text.empty() || text.size() > 8 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        throw std::invalid_argument(key + ": " + text + " is not a hexadecimal word");
    }
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

} // namespace qbsim

#endif
