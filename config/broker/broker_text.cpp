// Password hashes, template expansion, the unit's uuid and the directive
// check of the broker writers.
#include "broker/broker_text.hpp"

#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "build/build.hpp"
#include "build/writers.hpp"
#include "front/report.hpp"
#include "model/model.hpp"

namespace uff {

namespace {

constexpr size_t HASH_BYTES = 64;            // SHA-512
constexpr size_t GLOBAL_TEXT_MAX = 1 << 20;  // far above what the UFF can hold
constexpr size_t UUID_MAX = 63;

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a zero
// byte, which takes the one extra place in the buffer. The 12-byte salt gives 16 characters, the
// 64-byte hash 88; the returned length leaves the zero out.
std::string sBase64(const uint8_t* p, size_t n) {
    std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
    const int k = EVP_EncodeBlock(out.data(), p, static_cast<int>(n));
    return k > 0 ? std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(k)) : std::string();
}

}  // namespace

std::string sPasswordHash(std::string_view password, std::span<const uint8_t> salt) {
    uint8_t hash[HASH_BYTES];
    // The salt goes in as raw bytes and is written as base64 below, so the same hash can be
    // derived again from the stored text. When the derivation fails the result is empty, which
    // callers must tell apart from a hash.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), PASSWORD_ITERATIONS, EVP_sha512(), sizeof hash, hash) != 1)
        return {};
    char head[16];
    std::snprintf(head, sizeof head, "$7$%d$", PASSWORD_ITERATIONS);
    return head + sBase64(salt.data(), salt.size()) + "$" + sBase64(hash, sizeof hash);
}

std::string sNewPasswordHash(std::string_view password) {
    uint8_t salt[PASSWORD_SALT];
    // Non-blocking: a pool that is not ready yet refuses, it never stalls the build.
    const ssize_t k = ::getrandom(salt, sizeof salt, GRND_NONBLOCK);
    // A partial read is refused like an error, so no hash is made over salt bytes that were never
    // set.
    if (k != static_cast<ssize_t>(sizeof salt)) return {};
    return sPasswordHash(password, salt);
}

bool bDirectiveSafe(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and
        // fail the first test, refusing UTF-8 text. Tab is refused as well, and an empty text
        // passes.
        return u < 0x20 || u == 0x7f;
    });
}

GlobalText xReadGlobalText(const std::string& root) {
    GlobalText g;
    g.sPath = root + "/global.txt";
    std::FILE* fp = std::fopen(g.sPath.c_str(), "r");
    if (!fp) {
        g.sText = "empty:empty";
        return g;
    }
    g.bFile = true;
    char buf[4096];
    // The size is tested before each append, so reading stops once the limit is reached and a
    // longer file is cut without a message.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0 && g.sText.size() < GLOBAL_TEXT_MAX;)
        g.sText.append(buf, n);
    std::fclose(fp);
    return g;
}

void vExpandTemplate(char* text, size_t cap, const char* global, std::FILE* log, bool bTrace) {
    const SystemRecord& sys = M.sys.SaltruneSys;
    const std::string name(sys.name, strnlen(sys.name, sizeof sys.name));
    // Replaced before the look-up, so pMatchGlobal already sees the system name in the text.
    vReplaceString(text, cap, "${GATEWAY}", name.c_str());
    if (bTrace) vLogTo(log, "Calling pMatGlob\n");
    const char* value = nullptr;
    const char* key = pMatchGlobal(text, &value, global, log);
    if (!key || !value) return;
    // The expanded text is not logged: global texts may hold credentials.
    const std::string before(text);
    if (bTrace) vLogTo(log, "\nCall ReplcStr %s %s %p\n", before.c_str(), key, static_cast<void*>(text));
    vReplaceString(text, cap, key, value);
    if (bTrace) vLogTo(log, "\nCALLEDReplcStr %s %s %p\n", before.c_str(), key, static_cast<void*>(text));
}

std::string sUnitUuid(const std::string& path) {
    std::string id;
    if (std::FILE* fp = std::fopen(path.c_str(), "r")) {
        char line[UUID_MAX + 1] = {};
        // fgets stops after 63 characters or at the line end, and strcspn drops a CR or LF.
        if (std::fgets(line, sizeof line, fp)) id.assign(line, strcspn(line, "\r\n"));
        std::fclose(fp);
    }
    // An empty first line takes this path too, so the result is never empty.
    if (id.empty()) {
        timeval tv{};
        ::gettimeofday(&tv, nullptr);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%u_%u", static_cast<unsigned>(tv.tv_sec), static_cast<unsigned>(tv.tv_usec));
        return buf;
    }
    std::replace(id.begin(), id.end(), '-', '_');
    std::replace(id.begin(), id.end(), ' ', '_');
    return id;
}

}  // namespace uff
