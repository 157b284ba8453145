#include "base64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = 0xFE;

constexpr std::array<uint8_t, 256> sMakeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (auto& value : table) {
        value = kInvalid;
    }
    for (uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    table[static_cast<unsigned char>('=')] = kPad;
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = sMakeDecodeTable();

} // namespace

std::unique_ptr<char[]> base64_encode(const uint8_t* data, size_t length, size_t* outputLength) {
    if (data == nullptr && length != 0) {
        return nullptr;
    }
    const size_t size = (length + 2) / 3 * 4;
    auto out = std::make_unique_for_overwrite<char[]>(size + 1);
    char* p = out.get();
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = kAlphabet[(v >> 6) & 0x3F];
        *p++ = kAlphabet[v & 0x3F];
    }
    if (i < length) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < length) {
            v |= uint32_t(data[i + 1]) << 8;
        }
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = i + 1 < length ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *p++ = '=';
    }
    *p = '\0';
    if (outputLength != nullptr) {
        *outputLength = size;
    }
    return out;
}

std::unique_ptr<uint8_t[]> base64_decode(const char* text, size_t length, size_t* outputLength) {
    if (length % 4 != 0 || (text == nullptr && length != 0)) {
        return nullptr;
    }
    size_t size = length / 4 * 3;
    size_t padding = 0;
    if (length > 0 && text[length - 1] == '=') {
        padding = 1;
        if (text[length - 2] == '=') {
            padding = 2;
        }
    }
    size -= padding;
    auto out = std::make_unique_for_overwrite<uint8_t[]>(size + 1);
    uint8_t* p = out.get();
    const auto* in = reinterpret_cast<const unsigned char*>(text);

    // Every group but the last holds four characters of the alphabet.
    const size_t whole = length == 0 ? 0 : length - 4;
    for (size_t i = 0; i < whole; i += 4) {
        const uint8_t a = kDecode[in[i]];
        const uint8_t b = kDecode[in[i + 1]];
        const uint8_t c = kDecode[in[i + 2]];
        const uint8_t d = kDecode[in[i + 3]];
        if ((a | b | c | d) & 0xC0) {
            return nullptr;
        }
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
        *p++ = static_cast<uint8_t>(v >> 16);
        *p++ = static_cast<uint8_t>(v >> 8);
        *p++ = static_cast<uint8_t>(v);
    }
    if (length > 0) {
        const unsigned char* g = in + whole;
        uint8_t v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = kDecode[g[k]];
            // "=" only as the padding counted above.
            const bool padded = k >= 4 - static_cast<int>(padding);
            if (padded ? v[k] != kPad : (v[k] & 0xC0) != 0) {
                return nullptr;
            }
            if (padded) {
                v[k] = 0;
            }
        }
        const uint32_t bits =
            (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
        const uint8_t bytes[3] = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                                  static_cast<uint8_t>(bits)};
        for (size_t k = 0; k < 3 - padding; ++k) {
            *p++ = bytes[k];
        }
    }
    *p = '\0';
    if (outputLength != nullptr) {
        *outputLength = size;
    }
    return out;
}
