// Base64 of RFC 4648 (A-Z, a-z, 0-9, "+", "/", "=" padding, no line
// breaks), in which BIRD files travel from the update server.
#ifndef UPDATER_BASE64_H
#define UPDATER_BASE64_H

#include <cstddef>
#include <cstdint>
#include <memory>

// A new text of 4 x ceil(length / 3) characters and a terminating zero byte
// that outputLength does not count. Null when data is null and length is
// not 0.
std::unique_ptr<char[]> base64_encode(const uint8_t* data, size_t length, size_t* outputLength);

// The bytes of a base64 text, in one new allocation with a terminating zero
// byte that outputLength does not count. Null for a length that is not a
// multiple of 4, for a character outside the alphabet, and for "=" anywhere
// but as padding at the end. An empty text gives an empty result.
std::unique_ptr<uint8_t[]> base64_decode(const char* text, size_t length, size_t* outputLength);

// The same decoding written over the text itself, from its first byte: no
// second buffer for a large payload. False, with the text's content
// undefined, for a text base64_decode refuses.
bool base64_decode_in_place(char* text, size_t length, size_t* outputLength);

#endif
