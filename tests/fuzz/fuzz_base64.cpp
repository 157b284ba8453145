// Base64 both ways. The input is decoded as text by both decoders, which
// must agree with each other and with a plain character-by-character
// reading of the alphabet (the wide path for long texts included); and it
// is encoded as bytes, which must decode back to the same bytes.
#include "FuzzSupport.h"
#include "base64.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

int sValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// What the text decodes to: groups of four characters, "=" only as one or
// two padding characters at the very end.
std::optional<std::vector<uint8_t>> sReference(const uint8_t* text, size_t length) {
    if (length % 4 != 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    if (length >= 1 && text[length - 1] == '=') {
        padding = length >= 2 && text[length - 2] == '=' ? 2 : 1;
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const bool pad = i + 4 == length && k >= 4 - padding;
            const int six = pad ? 0 : sValue(text[i + k]);
            if (six < 0) {
                return std::nullopt;
            }
            v = v << 6 | static_cast<uint32_t>(six);
        }
        const size_t keep = i + 4 == length ? 3 - padding : 3;
        for (size_t k = 0; k < keep; ++k) {
            out.push_back(static_cast<uint8_t>(v >> (16 - 8 * k)));
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As a text, on an allocation of exactly its size.
    std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
    if (size > 0) {
        memcpy(text.get(), data, size);
    }
    size_t length = 0;
    std::unique_ptr<uint8_t[]> decoded = base64_decode(text.get(), size, &length);
    const std::optional<std::vector<uint8_t>> expected = sReference(data, size);
    qbfuzz::check(expected.has_value() == (decoded != nullptr));
    if (decoded) {
        qbfuzz::check(length == expected->size() && decoded[length] == 0);
        qbfuzz::check(length == 0 || memcmp(decoded.get(), expected->data(), length) == 0);
    }
    size_t inPlaceLength = 0;
    const bool inPlace = base64_decode_in_place(text.get(), size, &inPlaceLength);
    qbfuzz::check(inPlace == expected.has_value());
    if (inPlace) {
        qbfuzz::check(inPlaceLength == expected->size());
        qbfuzz::check(inPlaceLength == 0 ||
                      memcmp(text.get(), expected->data(), inPlaceLength) == 0);
    }

    // As bytes.
    size_t encodedLength = 0;
    std::unique_ptr<char[]> encoded = base64_encode(data, size, &encodedLength);
    qbfuzz::check(encoded != nullptr && encodedLength == (size + 2) / 3 * 4 &&
                  encoded[encodedLength] == '\0');
    size_t backLength = 0;
    std::unique_ptr<uint8_t[]> back = base64_decode(encoded.get(), encodedLength, &backLength);
    qbfuzz::check(back != nullptr && backLength == size &&
                  (size == 0 || memcmp(back.get(), data, size) == 0));
    return 0;
}
