// AES-128-CBC sealing of a file or stream, with the PKCS#7 fill on every
// input, so any standard receiver strips the fill unambiguously.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace filesealer {

inline constexpr size_t SEAL_BLOCK = 16;
inline constexpr size_t SEAL_KEY = 16;

// Completes a last piece of 0 to 15 bytes to a whole block with bytes whose
// value is their count; returns that count (1 to 16).
size_t uFillBlock(uint8_t (&block)[SEAL_BLOCK], size_t uHave);
// The fill count that a decrypted last block carries, 0 when its fill is
// not well formed.
size_t uFillOf(std::span<const uint8_t, SEAL_BLOCK> block);

// Encrypts in to its end into out under key and iv, the fill block last.
// Returns 0, or -1 after a message on standard error.
int iSealStream(std::FILE* in, std::FILE* out, const uint8_t* key, const uint8_t* iv);
// Decrypts whole blocks of in into out, the fill left in place.
int iUnsealStream(std::FILE* in, std::FILE* out, const uint8_t* key, const uint8_t* iv);

// Seals the file at sIn (standard input when null) into sOut, created anew,
// under a fresh random vector, which lands in iv. 0 or -1 (reported).
int fencrypt(const char* sIn, const std::string& sOut, const uint8_t* key, uint8_t* iv);
// Unseals sIn into sOut, created anew. 0 or -1 (reported).
int fdecrypt(const std::string& sIn, const std::string& sOut, const uint8_t* key, const uint8_t* iv);

}  // namespace filesealer
