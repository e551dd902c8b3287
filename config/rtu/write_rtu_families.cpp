// RTU files of the DF1, Prot, Totalflow, MELSEC, Valmet, BACnet, DNP3 and S7
// masters. Each branch writes the common frame with its own program words and
// flags, the circuit section, the tables its master reads and its tail, and
// prints the master's launch record once per channel.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "front/console.hpp"
#include "model/model.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "build/write_launch.hpp"
#include "rtu/write_rtu.hpp"

namespace uff {
namespace {

namespace rc = saltrune::rtucfg;

// Indexes of the option keys these branches test (_apAvailOpts order).

uint32_t uOpt(int opt, uint32_t bit) { return S.bOpt(opt) ? bit : 0; }

void vReport(const RtuWriteCtx& c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vReport(const RtuWriteCtx& c, const char* fmt, ...) {
    if (!c.log) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(c.log, fmt, ap);
    va_end(ap);
}

// Printed even when the RTU's file could not be created (the opener reports
// that): the channel's other RTUs of the program still need their master.
void vLaunch(RtuWriteCtx& c, int index) {
    vWriteMasterLaunchRecord(c.launch, c.marks, index, 0, c.channel, c.rtu->lProtocol);
}

// Holds the node's table lengths for the time of one file and puts them back:
// the branches write the tables under lengths of their own.
struct TableLengths {
    RtuConfigNode& r;
    const uint32_t uPoll, uCmd;
    explicit TableLengths(RtuConfigNode& rtu) : r(rtu), uPoll(rtu.uPollBytes), uCmd(rtu.uCmdBytes) {}
    ~TableLengths() {
        r.uPollBytes = uPoll;
        r.uCmdBytes = uCmd;
    }
    TableLengths(const TableLengths&) = delete;
    TableLengths& operator=(const TableLengths&) = delete;
};

// One fixed record, as its field list lays it out.
template <class R>
void vWriteRecord(std::FILE* fp, const R& rec) {
    uint8_t b[R::SIZE];
    saltrune::ByteWriter w(b, sizeof b);
    if (rec.bWrite(w)) std::fwrite(b, 1, sizeof b, fp);
}

// A master that stops on a table of partial records would take every RTU of
// the channel with it, so only whole records are written.
void vWholeRecords(RtuWriteCtx& c, uint32_t uRecord) {
    RtuConfigNode& r = *c.rtu;
    if (!uRecord || r.uPollBytes % uRecord == 0) return;
    const uint32_t uWhole = r.uPollBytes - r.uPollBytes % uRecord;
    vReport(c, "ERROR: RTU %d poll table of %u bytes is no whole number of %u-byte records, %u bytes written\n",
            static_cast<int>(r.lAddress), r.uPollBytes, uRecord, uWhole);
    cprintf("ERROR: RTU %d poll table of %u bytes is no whole number of %u-byte records\n",
            static_cast<int>(r.lAddress), r.uPollBytes, uRecord);
    r.uPollBytes = uWhole;
}

// ------------------------------------------------------------ DF1 family

enum class Df1Kind { Df1, Csp, Plc2 };

void vWriteDf1(RtuWriteCtx& c, Df1Kind kind) {
    RtuConfigNode& r = *c.rtu;
    const char* program = kind == Df1Kind::Df1 ? rc::df1::PROGRAM
                          : kind == Df1Kind::Csp ? rc::df1::PROGRAM_CSP
                                                 : rc::df1::PROGRAM_PLC2;
    const int index = kind == Df1Kind::Df1 ? 63 : kind == Df1Kind::Csp ? 66 : 69;
    const uint8_t* params = r.pCircuit ? r.pCircuit->abParams : nullptr;

    std::FILE* fp = pOpenRtuFile(c, program);

    // Own station first: the master sends it as the source of every frame.
    const uint32_t uStation = params ? params[1] : 0;
    r.uFlags = uStation;

    uint32_t f = (params && (params[0] & 1)) ? rc::df1::FLAG_CRC16 : 0;
    f |= uOpt(OPT_DF1_NEWPOLLTBL, rc::df1::FLAG_NEW_POLL_TABLE);
    f |= uOpt(OPT_DF1_DBM_BOOL_BY_16, rc::df1::FLAG_BOOL_BY_16);
    if (rc::df1::bHasModelRecord(r.uStatusReg)) f |= rc::df1::FLAG_MODEL_RECORD;
    f |= uOpt(OPT_DF1_ONLY_RDMDWRT, rc::df1::FLAG_ONLY_RDMDWRT);
    if (kind == Df1Kind::Df1) {
        f |= uOpt(OPT_SAVE_CMD2_RTDB, rc::df1::FLAG_SAVE_CMD);
        f |= uOpt(OPT_DF1_NOPRETEST, rc::df1::FLAG_NO_PRETEST);
    }
    const SpyNode* spy = kind == Df1Kind::Plc2 ? pChannelSpy(c.channel) : nullptr;
    if (spy) {
        vReport(c, "!!! Found SPY for Channel=%d !!!\n", c.channel);
        f |= rc::df1::FLAG_SPY;
    }
    f |= uOpt(OPT_RTU_FORCE_SCANUPD, rc::RTUF_COPY_SCAN);
    r.uFlags = f;

    if (fp) {
        vWriteRtuFrame(fp, r, &uStation, rc::df1::PROGRAM_WORDS);
        {
            // These masters read no command table and no length word for one;
            // the table is left out, so its length is too.
            TableLengths keep(r);
            r.uCmdBytes = 0;
            vWholeRecords(c, static_cast<uint32_t>(rc::df1::uPollRecordSize(f)));
            vWriteRtuTables(fp, c, false);
        }
        if (f & rc::df1::FLAG_MODEL_RECORD)
            vWriteRecord(fp, rc::df1::ModelRecord{r.uStatusReg + rc::df1::MODEL_ADDRESS_OFFSET});
        if (spy) {
            vReport(c, "Wrote %u SPY Bytes\n", static_cast<uint32_t>(spy->data.size()));
            vWriteSpySection(fp, c);
        }
        std::fclose(fp);
    }
    vLaunch(c, index);
}

void vWriteCip(RtuWriteCtx& c) {
    RtuConfigNode& r = *c.rtu;
    uint32_t f = 0;
    if (const SpyNode* spy = pChannelSpy(c.channel)) {
        std::printf(" Found SPY for Channel=%d\n\r", c.channel);
        // The node keeps the spy bytes as its command table for the later steps.
        r.uCmdBytes = static_cast<uint32_t>(spy->data.size());
        r.cmd = spy->data;
        f |= rc::cip::FLAG_SPY;
    }
    std::FILE* fp = pOpenRtuFile(c, rc::cip::PROGRAM);
    f |= rc::RTUF_COPY_SCAN;
    f |= uOpt(OPT_HCP_32BIT_AWARE, rc::cip::FLAG_BOOL_BITS);
    f |= uOpt(OPT_LINUX_3_XX, rc::cip::FLAG_LINUX_3XX);
    r.uFlags = f;
    if (fp) {
        vWriteRtuFrame(fp, r);
        {
            TableLengths keep(r);
            vWholeRecords(c, rc::cip::PollRecord::SIZE);
            vWriteRtuTables(fp, c, true);
        }
        std::fclose(fp);
    }
    vLaunch(c, 163);
}

// -------------------------------------------------------- standard members

enum class Tail { None, Spy };

struct FileRules {
    bool bSecret = false;      // passwords or security codes in the file: 0600
    bool bNoCmdTable = false;  // the master reads no command table and no word for one
};

// Frame without program words, flags, circuit section, poll table, command
// table, then the tail.
void vWriteStandard(RtuWriteCtx& c, const char* program, uint32_t uFlags, Tail tail, FileRules rules = {}) {
    RtuConfigNode& r = *c.rtu;
    std::FILE* fp = pOpenRtuFile(c, program, 1, 1, rules.bSecret);
    r.uFlags = uFlags;
    if (!fp) return;
    vWriteRtuFrame(fp, r);
    if (rules.bNoCmdTable) {
        if (r.uCmdBytes)
            vReport(c, "RTU %d: its %u command-table bytes left out (%s reads no command table)\n",
                    static_cast<int>(r.lAddress), r.uCmdBytes, program);
        TableLengths keep(r);
        r.uCmdBytes = 0;
        vWriteRtuTables(fp, c, false);
    } else {
        vWriteRtuTables(fp, c, true);
    }
    if (tail == Tail::Spy) {
        if (const SpyNode* spy = pChannelSpy(c.channel)) {
            vReport(c, "Wrote %u SPY Bytes\n", static_cast<uint32_t>(spy->data.size()));
            vWriteSpySection(fp, c);
        }
    }
    std::fclose(fp);
}

}  // namespace

bool bWriteFamilyRtu(RtuWriteCtx& c) {
    if (!c.rtu) return false;
    RtuConfigNode& r = *c.rtu;
    const int32_t p = r.lProtocol;
    const uint32_t scan = rc::RTUF_COPY_SCAN;

    switch (p) {
        case 63:
        case 64: vWriteDf1(c, Df1Kind::Df1); return true;
        case 66: vWriteDf1(c, Df1Kind::Csp); return true;
        case 69: vWriteDf1(c, Df1Kind::Plc2); return true;
        case 163: vWriteCip(c); return true;

        case 174:  // FINS RTUs are always polled: never the listen-only bit
            vWriteStandard(c, rc::fins::PROGRAM, uOpt(OPT_RTU_FORCE_SCANUPD, scan), Tail::None);
            vLaunch(c, 174);
            return true;
        case 240:
            // The login password travels in the poll records' parameters.
            vWriteStandard(c, rc::roc::PROGRAM, scan | uOpt(OPT_HCP_32BIT_AWARE, rc::roc::FLAG_32BIT_AWARE), Tail::None,
                           {.bSecret = true});
            vLaunch(c, 240);
            return true;
        case 120:
            vWriteStandard(c, rc::srtp::PROGRAM,
                           uOpt(OPT_RTU_FORCE_SCANUPD, scan) | uOpt(OPT_SRTP_NOT_ENRON_MAP, rc::srtp::FLAG_NOT_ENRON_MAP) |
                               uOpt(OPT_HCP_32BIT_AWARE, rc::srtp::FLAG_32BIT_AWARE),
                           Tail::None);
            vLaunch(c, 120);
            return true;
        case 280:
        case 281:
        case 282: {
            uint32_t f = 0;
            if (pChannelSpy(c.channel)) {
                vReport(c, "!!! Found SPY for Channel=%d !!!\n", c.channel);
                f |= rc::tano::FLAG_LISTEN_ONLY;
            }
            vWriteStandard(c, rc::tano::PROGRAM, f | scan | uOpt(OPT_HCP_32BIT_AWARE, rc::tano::FLAG_32BIT_AWARE), Tail::Spy);
            vLaunch(c, 280);
            return true;
        }
        case 270:
        case 271:
            vWriteStandard(c, rc::totalflow::PROGRAM,
                           scan | uOpt(OPT_HCP_32BIT_AWARE, rc::totalflow::FLAG_32BIT_AWARE) |
                               (p == 271 ? rc::totalflow::FLAG_EXTENDED : 0), Tail::None,
                           {.bSecret = true});  // the device's secure codes
            vLaunch(c, 270);
            return true;
        case 310:
        case 311:
            vWriteStandard(c, rc::melsec::PROGRAM,
                           scan | uOpt(OPT_HCP_32BIT_AWARE, rc::melsec::FLAG_32BIT_AWARE) | (p == 310 ? rc::melsec::FLAG_UDP : 0),
                           Tail::None);
            vLaunch(c, 310);
            return true;
        case 100:
        case 101:
            vLaunch(c, 100);
            vWriteStandard(c, rc::valmet::PROGRAM,
                           scan | uOpt(OPT_HCP_32BIT_AWARE, rc::valmet::FLAG_32BIT_AWARE) | (p == 101 ? rc::valmet::FLAG_LRC8 : 0),
                           Tail::None);
            return true;

        case 205:
            vWriteStandard(c, rc::bacnet::PROGRAM, scan, Tail::None);
            vLaunch(c, 205);
            return true;
        case 130:
        case 131:
            vWriteStandard(c, rc::dnp::PROGRAM,
                           (p == 131 ? rc::dnp::FLAG_TCP : 0) | scan | uOpt(OPT_LINUX_3_XX, rc::dnp::FLAG_LINUX_3XX),
                           Tail::None, {.bNoCmdTable = true});
            vLaunch(c, 130);
            return true;
        case 299:
        case 300:
        case 301:
            vLaunch(c, 300);
            vWriteStandard(c, rc::s7::PROGRAM, (p == 299 ? rc::s7::FLAG_S7_200 : 0) | scan |
                                                    uOpt(OPT_HCP_32BIT_AWARE, rc::s7::FLAG_32BIT_AWARE), Tail::None,
                           {.bNoCmdTable = true});
            return true;
        default: return false;
    }
}

}  // namespace uff
