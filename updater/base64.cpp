#include "base64.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// For each character, its six bits already moved to where they go in a
// group's 24 bits, one table per place in the group. A character outside
// the alphabet ("=" included) sets kBad instead, so that one test of the
// OR of four lookups checks the whole group.
constexpr uint32_t kBad = 0x01000000;

using Table = std::array<uint32_t, 256>;

constexpr Table sMakeTable(int shift) {
    Table table{};
    for (auto& value : table) {
        value = kBad;
    }
    for (uint32_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i << shift;
    }
    return table;
}

constexpr Table kPlace0 = sMakeTable(18);
constexpr Table kPlace1 = sMakeTable(12);
constexpr Table kPlace2 = sMakeTable(6);
constexpr Table kPlace3 = sMakeTable(0);

uint32_t sGroup(const unsigned char* in) {
    return kPlace0[in[0]] | kPlace1[in[1]] | kPlace2[in[2]] | kPlace3[in[3]];
}

// The decoded length of a text, or false when its length or padding cannot
// be base64.
bool sDecodedLength(const char* text, size_t length, size_t& size, size_t& padding) {
    if (length % 4 != 0 || (text == nullptr && length != 0)) {
        return false;
    }
    padding = 0;
    if (length > 0 && text[length - 1] == '=') {
        padding = text[length - 2] == '=' ? 2 : 1;
    }
    size = length / 4 * 3 - padding;
    return true;
}

#if defined(__x86_64__)
// 32 characters at a time with AVX2: each character is checked and turned
// into its six bits by nibble lookups, four of them packed into three bytes
// by two multiply-adds, and the 24 bytes gathered by shuffles. Stores 32
// bytes for 24, so it stops while 32 bytes fit below outSize. Returns the
// characters consumed (a multiple of 32), or SIZE_MAX for a character
// outside the alphabet. Safe in place: a block's store ends where its own
// load began plus 32, never in a block not yet read.
__attribute__((target("avx2"))) size_t sDecodeAvx2(const unsigned char* in, size_t length,
                                                   uint8_t* out, size_t outSize) {
    // Bit sets by low and high nibble that share a bit exactly for the bytes
    // outside the alphabet.
    const __m256i lutLo =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a character of each high nibble ("/" one place on) to
    // get its value.
    const __m256i lutRoll =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i pairs = _mm256_set1_epi32(0x01400140);
    const __m256i quads = _mm256_set1_epi32(0x00011000);
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                            2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

    size_t i = 0;
    size_t o = 0;
    while (i + 32 <= length && o + 32 <= outSize) {
        const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
        const __m256i lo = _mm256_and_si256(text, nibble);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lutLo, lo), _mm256_shuffle_epi8(lutHi, hi))) {
            return SIZE_MAX;
        }
        const __m256i roll =
            _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), hi));
        const __m256i values = _mm256_add_epi8(text, roll);
        const __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
        const __m256i packed =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, gather), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), packed);
        i += 32;
        o += 24;
    }
    return i;
}

bool sHaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// Decodes into `out`, which may be `in` itself: each group is read whole
// before its three bytes are written, and they land before the group's
// place. False for a character outside the alphabet or a misplaced "=".
bool sDecode(const unsigned char* in, size_t length, size_t padding, uint8_t* out) {
    if (length == 0) {
        return true;
    }
    const size_t whole = length - 4; // every group but the last
    size_t i = 0;
#if defined(__x86_64__)
    if (sHaveAvx2()) {
        const size_t done = sDecodeAvx2(in, whole, out, whole / 4 * 3);
        if (done == SIZE_MAX) {
            return false;
        }
        i = done;
        out += done / 4 * 3;
    }
#endif
    for (; i < whole; i += 4) {
        const uint32_t v = sGroup(in + i);
        if (v & kBad) {
            return false;
        }
        *out++ = static_cast<uint8_t>(v >> 16);
        *out++ = static_cast<uint8_t>(v >> 8);
        *out++ = static_cast<uint8_t>(v);
    }
    // The last group, with its padding counting as zero bits.
    unsigned char last[4] = {in[whole], in[whole + 1], in[whole + 2], in[whole + 3]};
    for (size_t k = 4 - padding; k < 4; ++k) {
        last[k] = 'A';
    }
    const uint32_t v = sGroup(last);
    if (v & kBad) {
        return false;
    }
    const uint8_t bytes[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v)};
    for (size_t k = 0; k < 3 - padding; ++k) {
        *out++ = bytes[k];
    }
    return true;
}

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
    size_t size = 0;
    size_t padding = 0;
    if (!sDecodedLength(text, length, size, padding)) {
        return nullptr;
    }
    auto out = std::make_unique_for_overwrite<uint8_t[]>(size + 1);
    if (!sDecode(reinterpret_cast<const unsigned char*>(text), length, padding, out.get())) {
        return nullptr;
    }
    out[size] = 0;
    if (outputLength != nullptr) {
        *outputLength = size;
    }
    return out;
}

bool base64_decode_in_place(char* text, size_t length, size_t* outputLength) {
    size_t size = 0;
    size_t padding = 0;
    if (!sDecodedLength(text, length, size, padding)) {
        return false;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(text);
    if (!sDecode(bytes, length, padding, bytes)) {
        return false;
    }
    if (size < length) {
        bytes[size] = 0;
    }
    if (outputLength != nullptr) {
        *outputLength = size;
    }
    return true;
}
