// Arbitrary bytes as a typed RBE reply (packed by every build), as a host
// write payload (every build), and as host topics with a payload: the RTU and
// channel checks, the hex marker and the host-file name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rbe_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const rbe::Build builds[] = {rbe::Build::Main, rbe::Build::X, rbe::Build::Two};

    std::vector<rbe::RbeItem> items;
    rbe::bParseRbeItems(in, items);
    for (rbe::Build b : builds) {
        const rbe::RbeLimits lim = rbe::xLimits(b);
        rbe::PackResult p = rbe::xPackRbe(items, lim);
        for (const auto& rec : p.records)
            if (rec.size() > lim.uPublishMax) __builtin_trap();
        std::vector<rbe::HostWrite> w;
        rbe::eDecodeHostWrites(in, b, w);
        for (const rbe::HostWrite& h : w)
            if (h.slots.size() > rbe::HOST_WRITE_SLOTS_MAX) __builtin_trap();
    }

    // Topic text up to the first NUL, the payload after it.
    const void* z = std::memchr(data, 0, size);
    const size_t tlen = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - data) : size;
    const std::string topic(reinterpret_cast<const char*>(data), tlen);
    std::vector<uint8_t> payload(data + (z ? tlen + 1 : tlen), data + size);
    rbe::ChannelNames names;
    names[1] = "FIELD";
    names[15] = "F";
    const std::vector<rbe::RtuRef> rtus = {{1, 5, "PUMP5"}, {15, 6, ""}, {2, 7, "T"}};
    for (uint32_t form = 0; form < 5; ++form) {
        const rbe::TopicSet t{form, "HCP", "GW", 9};
        std::string s = topic;
        rbe::bValidateSaltrune(t, s);
        rbe::wValidateChannel(t, names, s);
        rbe::wValidateRtu(t, names, rtus, s);
        s = topic;
        rbe::wRemoveHCP_ID(t, "sys/", s);
    }
    std::string s = topic;
    rbe::bTakeZukhex(s, payload);
    std::tm tm{};
    std::string path;
    if (rbe::bHostFilePath(s, 1, 5, tm, 0, path)) {
        // One element below the folder, whatever the topic held.
        if (path.compare(0, 21, "/usr/saltrune/q_file/") != 0 || path.find('/', 21) != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
