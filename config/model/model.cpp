/*
 * Holds the settings and the model of a run, with helpers that work on them or on data passed in.
 * Resetting replaces the model alone, so loaded options still steer later calls such as the port
 * renumbering. Both tag sorts feed one shell sort through key and swap callbacks, which gives raw
 * and typed records the same order.
 */
#include "model/model.hpp"

#include <cstdarg>
#include <cstring>


namespace uff {

// An entry's index must equal its CustOpt value, so inserting or moving a string shifts the
// meaning of the flags behind it. H4_ONBOARD_COM4_7, for example, is entry 63.
const char* const _apAvailOpts[NUM_OPTIONS + 1] = {
    "RTU_CMD_STATS=1",     "RTU_PASS_STATS=1",    "RBE_ALL_DATA=1",       "PPP_PERSIST=1",
    "PPP_FULL_AUTH=1",     "PPP_USE_PEERDNS=1",   "PREEMPT_TSERV=1",      "PPP_NOINBOUND=1",
    "COM3_STOP_ECHO=1",    "NOT_2_4_KERNEL=1",    "ALL_16550_COMM=1",     "DF1_NEWPOLLTBL=1",
    "KQ_LEGACY_HCP=1",     "SLAVE_CHK_RTUSTAT=1", "RTU_FORCE_SCANUPD=1",  "PPP_GPRS_MODE=1",
    "DF1_DUPLEX_CTRL=1",   "EXTRA_TSERV_SOCKS=1", "DO_PPP_OPTIONS=1",     "BAD_POLL_KILLS_RTU=1",
    "SANGOMA_REV_C=1",     "BLOB_ANY_ADDR=1",     "STRICT_DBM_SLAVE=1",   "HCP_32BIT_AWARE=1",
    "HCP_WAIT4_CMDS=1",    "SLAVE_NO_REPLY=1",    "POST_XML_FILE=1",      "SHORT_MQ_ECHO=1",
    "USING_CSLIP=1",       "RETAIN_MQ_RBE=1",     "NO_HEALTH_ECHO=1",     "OMNI_COUNT1_STRING=1",
    "NTP_DAILY_ONLY=1",    "MGETTY_ONLY_AUTOPPP=1", "ALLOW_64_LISTENERS=1", "WRITE_WO_TRIGGER=1",
    "TIME_STAMP_32BIT=1",  "ALLOW_99_CHANNELS=1", "USB_MODEM=1",          "RESTART_USB_MODEM=1",
    "MQ_LOGIN_SYSNAME=1",  "CAMP_IS_PROT_129=1",  "UDHCPD_SERVER=1",      "HCP_RTC_VIA_SYSCMD=1",
    "DARK_BOOT=1",         "COMPILE_POD=1",       "NTP_FIREWALL=1",       "TSERV_ONLY1=1",
    "DF1_BIN_POLLS=1",     "SRTP_NOT_ENRON_MAP=1", "MULTI_HOME_SCRIPT=1", "SOS_EXACT_LENGTH=1",
    "DEAD_INTERN_MAST=1",  "HOSTS_ALLOW_DENY=1",  "DF1_DBM_BOOL_BY_16=1", "EXTRA_RBE_FLAGS=1",
    "QH5_DNP_OBJECTS=1",   "IM_IGNORE_QUALITY=1", "FORCE_ETHER1_2=1",     "COMPILE_STRINGS=1",
    "NOT_LINUX_DBAND=1",   "HTTP_PUT_NOT_POST=1", "LINUX_3_XX=1",         "H4_ONBOARD_COM4_7=1",
    "OPC_RELAX_RBE=1",     "TESSIK_PROJECT=1",    "DF1_ONLY_RDMDWRT=1",   "MSEC_TIMESTAMP=1",
    "MOLTRAZE_PROJECT=1",  "PPP_METRIC_91=1",     "PPP_CMUX_PTDEV=1",     "SALTUPLD_PASSWD=1",
    "ETHER_MAX_OF_3=1",    "DELAY_HLTHECHO=1",    "MOLTRAZE_400=1",       "CCM2_NOT_ENRON_MAP=1",
    "BASH_USES_TILDE=1",   "SAVE_CMD2_RTDB=1",    "MQRBE_ANY_FLAG=1",     "DF1_NOPRETEST=1",
    "LAST_OPTION=1",
};

Settings S;
Model M;

// Assigning a fresh Model destroys the old nodes, so pointers into the old lists dangle
// afterwards, and resource keys start at 1 again.
void vResetModel() { M = Model{}; }

int32_t lGetResourceKey() { return ++M._lGlobalResource; }

namespace {

// The tag order: a shell sort by tag word modulo 100000. It is not stable,
// and the tag files show its order of equal keys, so both forms share it.
template <class Key, class Swap>
void vShellSort(uint32_t count, Key key, Swap swap) {
    for (uint32_t gap = count / 2; gap > 0; gap /= 2) {
        for (uint32_t i = gap; i < count; ++i) {
            // The signed 64-bit index lets a step below 0 end the loop instead of wrapping. The
            // strict comparison stops the walk at equal keys.
            for (int64_t j = static_cast<int64_t>(i) - gap;
                 j >= 0 && key(static_cast<uint32_t>(j + gap)) < key(static_cast<uint32_t>(j)); j -= gap)
                swap(static_cast<uint32_t>(j), static_cast<uint32_t>(j + gap));
        }
    }
}

}  // namespace

void vTagNameShellSort(uint32_t count, uint8_t* records, uint16_t nameLen) {
    if (count < 2 || !records) return;
    const size_t rec = static_cast<size_t>(nameLen) + 4;
    auto key = [&](uint32_t i) {
        int32_t w;
        std::memcpy(&w, records + i * rec, 4);  // little-endian host, as the image
        // The remainder keeps its sign, so negative words sort first; 300005 has key 5 and comes
        // before 100007 with key 7.
        return w % 100000;
    };
    std::vector<uint8_t> tmp(rec);
    vShellSort(count, key, [&](uint32_t a, uint32_t b) {
        std::memcpy(tmp.data(), records + a * rec, rec);
        std::memcpy(records + a * rec, records + b * rec, rec);
        std::memcpy(records + b * rec, tmp.data(), rec);
    });
}

void vTagNameShellSort(std::vector<TagRecord>& records) {
    if (records.size() < 2) return;
    // The signed cast gives large words the same negative keys as the byte form.
    auto key = [&](uint32_t i) { return static_cast<int32_t>(records[i].uWord) % 100000; };
    vShellSort(static_cast<uint32_t>(records.size()), key,
               [&](uint32_t a, uint32_t b) { std::swap(records[a], records[b]); });
}

int32_t lRemapPort(int32_t n) {
    if (n <= 3) return n;
    if (!S.bOpt(OPT_H4_ONBOARD_COM4_7)) return n + 12;
    if (n > 7) n += 8;
    // Tested after the first shift: port 51 becomes 59 and stays, while 52 becomes 60 and then 64.
    // Ports 4 to 7 keep their numbers here; without the option port 4 becomes 16.
    if (n > 59) n += 4;
    return n;
}

void vDbg(const char* fmt, ...) {
    if (!S.pDbg) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(S.pDbg, fmt, ap);
    va_end(ap);
}

}  // namespace uff
