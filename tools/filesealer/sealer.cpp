// AES-128-CBC through libcrypto's EVP interface; the fill is ours, so the
// cipher runs without its own.
#include "sealer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace filesealer {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Returns null after printing a message. The context carries the CBC chaining from block to block,
// so one context must serve a whole stream, in order. With padding off, each 16 bytes in give 16
// bytes out at once, also when decrypting, and no final call is needed.
Ctx xCipher(bool bEncrypt, const uint8_t* key, const uint8_t* iv) {
    Ctx c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key, iv, bEncrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1) {
        std::fprintf(stderr, bEncrypt ? "Could not set encryption key.\n" : "Could not set decryption key.\n");
        return nullptr;
    }
    return c;
}

// One block through the cipher and out; false after a message.
bool bBlock(EVP_CIPHER_CTX* c, const uint8_t* in, std::FILE* out) {
    uint8_t b[SEAL_BLOCK];
    int k = 0;
    if (EVP_CipherUpdate(c, b, &k, in, static_cast<int>(SEAL_BLOCK)) != 1 || k != static_cast<int>(SEAL_BLOCK)) {
        std::fprintf(stderr, "Could not run the cipher.\n");
        return false;
    }
    if (std::fwrite(b, 1, SEAL_BLOCK, out) != SEAL_BLOCK) {
        std::fprintf(stderr, "Could not write the output file.\n");
        return false;
    }
    return true;
}

// A file created anew for raw bytes; a link in its place is not followed.
std::FILE* pCreate(const std::string& path) {
    // A file already there is emptied and keeps its mode; 0644, less the umask, applies only to a
    // new one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* fp = ::fdopen(fd, "wb");
    // The descriptor passes to the stream only when fdopen succeeds.
    if (!fp) ::close(fd);
    return fp;
}

// fclose writes out what is still buffered, so a full disk may show up only here; its result has
// to count.
bool bClose(std::FILE* out) {
    if (std::fclose(out) == 0) return true;
    std::fprintf(stderr, "Could not write the output file.\n");
    return false;
}

// Runs one cipher pass from an opened input (closed afterwards when owned)
// into sOut, created anew.
template <class Pass>
int iThroughFiles(std::FILE* in, bool bOwnIn, const std::string& sOut, Pass pass) {
    // Tested before the output is created, so a missing input leaves an existing output file
    // untouched.
    if (!in) {
        std::fprintf(stderr, "Read file is null.\n");
        return -1;
    }
    // This empties the output before the first read, so input and output must be different files.
    std::FILE* out = pCreate(sOut);
    int rc = -1;
    if (!out) {
        std::fprintf(stderr, "Write file is null.\n");
    } else {
        rc = pass(in, out);
        if (!bClose(out)) rc = -1;
    }
    if (bOwnIn) std::fclose(in);
    return rc;
}

}  // namespace

// Fills the block's tail with bytes that each hold the fill's length: 13 bytes present give three
// bytes of value 3. With uHave 0 or 16 the whole block is overwritten with 16s, so a full data
// block must be written out before this is called.
size_t uFillBlock(uint8_t (&block)[SEAL_BLOCK], size_t uHave) {
    const size_t n = SEAL_BLOCK - uHave % SEAL_BLOCK;
    std::memset(block + (SEAL_BLOCK - n), static_cast<int>(n), n);
    return n;
}

// The counterpart of uFillBlock: a last byte of 3 requires bytes 13 to 15 to be 3. A valid fill
// has at least one byte, which leaves 0 free to mean that there is none.
size_t uFillOf(std::span<const uint8_t, SEAL_BLOCK> block) {
    const size_t n = block[SEAL_BLOCK - 1];
    if (n == 0 || n > SEAL_BLOCK) return 0;
    for (size_t i = SEAL_BLOCK - n; i < SEAL_BLOCK; ++i)
        if (block[i] != n) return 0;
    return n;
}

// The fill is added even when the input ends on a block boundary: 20 bytes seal to 32, 32 bytes to
// 48, and an empty input to 16.
int iSealStream(std::FILE* in, std::FILE* out, const uint8_t* key, const uint8_t* iv) {
    Ctx c = xCipher(true, key, iv);
    if (!c) return -1;
    uint8_t piece[SEAL_BLOCK];
    for (;;) {
        const size_t k = std::fread(piece, 1, SEAL_BLOCK, in);
        // Checked before the fill, or a read that failed midway would be sealed as if the input
        // had ended there.
        if (k < SEAL_BLOCK && std::ferror(in)) {
            std::fprintf(stderr, "Could not read the input.\n");
            return -1;
        }
        // A short piece, an empty one included, ends the input with the fill.
        if (k < SEAL_BLOCK) uFillBlock(piece, k);
        if (!bBlock(c.get(), piece, out)) return -1;
        if (k < SEAL_BLOCK) return 0;
    }
}

// Blocks are written as decrypted, fill included: 20 sealed bytes come back as 32, and uFillOf on
// the last block tells how many of them are fill.
int iUnsealStream(std::FILE* in, std::FILE* out, const uint8_t* key, const uint8_t* iv) {
    Ctx c = xCipher(false, key, iv);
    if (!c) return -1;
    uint8_t piece[SEAL_BLOCK];
    for (;;) {
        const size_t k = std::fread(piece, 1, SEAL_BLOCK, in);
        if (k == 0 && !std::ferror(in)) return 0;
        if (k < SEAL_BLOCK) {
            std::fprintf(stderr, std::ferror(in) ? "Could not read the input.\n" : "Sealed file is not whole blocks.\n");
            return -1;
        }
        if (!bBlock(c.get(), piece, out)) return -1;
    }
}

// Draws a new vector for each run and leaves it in iv, which must have room for 16 bytes. The
// caller has to keep it with the ciphertext, since the first block cannot be recovered without it.
int fencrypt(const char* sIn, const std::string& sOut, const uint8_t* key, uint8_t* iv) {
    if (RAND_bytes(iv, static_cast<int>(SEAL_BLOCK)) != 1) {
        std::fprintf(stderr, "Could not create random bytes.\n");
        return -1;
    }
    // A null name means standard input, which is not ours to close.
    return iThroughFiles(sIn ? std::fopen(sIn, "rb") : stdin, sIn != nullptr, sOut,
                         [&](std::FILE* in, std::FILE* out) { return iSealStream(in, out, key, iv); });
}

int fdecrypt(const std::string& sIn, const std::string& sOut, const uint8_t* key, const uint8_t* iv) {
    return iThroughFiles(std::fopen(sIn.c_str(), "rb"), true, sOut,
                         [&](std::FILE* in, std::FILE* out) { return iUnsealStream(in, out, key, iv); });
}

}  // namespace filesealer
