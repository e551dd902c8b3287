// FileSealer KEY-base64 HWId [InputFile]: seals a file, or standard input,
// with AES-128-CBC into /tmp/saltrune/enced.enc and prints the record of the
// hardware identifier, the vector and the ciphertext in base64. Without
// arguments it runs its self-test.
#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base64.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/sys_path.hpp"
#include "sealer.hpp"
#include "selftest.hpp"

// The version keyword, kept in the program for ident and strings.
[[gnu::used]] static const char VERSION_KEYWORD[] = "$Revision: 1.1 $";

namespace {

constexpr size_t KEY_FILE_MAX = 4096;

void vUsage() {
    std::printf("Usage: FileSealer KEY-base64 HWId [InputFile]\n");
    std::printf("       KEY-base64: the 16-byte AES-128 key in base64 (24 characters ending in \"==\"),\n");
    std::printf("       or @<file> holding that text\n");
    std::printf("       Without arguments: the self-test on encme.txt of the working directory\n");
}

// The key text: the argument itself, or the content of the file after '@',
// which keeps the key off the process list.
bool bKeyText(const char* arg, std::string& text) {
    if (arg[0] != '@') {
        text = arg;
        return true;
    }
    std::vector<uint8_t> bytes;
    const bool ok = saltrune::bReadFileBytes(arg + 1, bytes, KEY_FILE_MAX);
    text.assign(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!ok) std::printf("\nERROR: cannot read the key file %s\n", arg + 1);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace filesealer;
    if (argc == 1) return iSelfTest();
    if (argv[1][0] == '-') {
        vUsage();
        return 0;
    }
    if (argc > 4) {
        std::printf("ERROR: Too many args %d not 3 or 4\n", argc);
        vUsage();
        return 1;
    }
    if (argc == 2) {
        vUsage();
        return 1;
    }

    std::string text;
    if (!bKeyText(argv[1], text)) return 1;
    std::vector<uint8_t> key = pFrom64toBin(text);
    OPENSSL_cleanse(text.data(), text.size());
    if (key.size() != SEAL_KEY) {
        std::printf("\nERROR: KEY Length not 16 bytes (%d)\n", static_cast<int>(key.size()));
        OPENSSL_cleanse(key.data(), key.size());
        return 1;
    }

    const std::string sealed = saltrune::sSysPath("/tmp/saltrune/enced.enc");
    uint8_t iv[SEAL_BLOCK];
    const int rc = fencrypt(argc == 4 ? argv[3] : nullptr, sealed, key.data(), iv);
    OPENSSL_cleanse(key.data(), key.size());
    if (rc != 0) return 1;

    std::FILE* fp = std::fopen(sealed.c_str(), "rb");
    if (!fp) {
        std::fprintf(stderr, "Read file is null.\n");
        return 1;
    }
    std::printf("HWId=%s;\n", argv[2]);
    vFromBinto64(iv, stdout);
    std::putchar(':');
    vFromBinto64(fp, stdout);
    const bool readOk = !std::ferror(fp);
    std::fclose(fp);
    if (!readOk) {
        std::fprintf(stderr, "Could not read the input.\n");
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
