/*
 * Loads the row table and the unit's identity, ties each row to its RTU, report and output queue,
 * and supplies the phases of the main loop. vLoadConfig must run before vSetupRows, and that
 * before vSetupSubscriptions, because each builds on tables filled by the one before. In a pass,
 * subscribed messages are decoded first, then the output clients are checked, lost clients looked
 * up again and the rows' handlers run. All phases share the context: its selected row, its one
 * message buffer and the slot tables with their used, queue and busy entries.
 */
#include "report_proc.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "report/report_defs.hpp"
#include "rtu/rtu_requests.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"
#include "scripts/script_store.hpp"

namespace saltrune::automation {

namespace {

uint16_t uCode(const AutomationContext& ctx, uint16_t uLevel) { return ctx.uRowCode(uLevel); }
uint16_t uSubCode(uint16_t uLevel) { return uDiagCode(SUB_CATEGORY, uLevel); }

// Copies up to the first null, uMax characters or uSize - 1, whichever comes first, and always
// terminates. The source may be a fixed field without a null, as in the configuration records;
// uSize must be at least 1.
void vCopyText(char* pDst, size_t uSize, const char* pSrc, size_t uMax) {
    size_t n = 0;
    while (n < uMax && n + 1 < uSize && pSrc[n]) ++n;
    std::memcpy(pDst, pSrc, n);
    pDst[n] = 0;
}

}  // namespace

// The body holds the settings, a 32-bit byte count and then the rows. If the settings cannot be
// read the context is left as it was, with no rows.
void vLoadConfig(AutomationContext& ctx, std::span<const uint8_t> body) {
    ByteReader r(body.data(), body.size());
    AutomationSettings s;
    if (!s.bRead(r)) {
        vVxDiagLog(DIAG_STATUS, "Configuration of %zu bytes too short: no rows", body.size());
        return;
    }
    ctx.uPace = s.uPacingMs;
    vCopyText(ctx.sDirectory, sizeof ctx.sDirectory, s.acDirectory, sizeof s.acDirectory);
    vCopyText(ctx.sGroup, sizeof ctx.sGroup, s.acGroupId, sizeof s.acGroupId);
    ctx.wXmlMaster = s.wXmlMaster;
    ctx.wSysStatChan = s.wSysChan;
    ctx.wSysStatRtu = s.wSysRtu;
    ctx.uNumBytes = r.u32();
    // A body that ends before the count is treated as having no row bytes.
    if (!r.bOk()) ctx.uNumBytes = 0;
    // A count of 0 or one at or above ROW_BYTES_LIMIT loads no rows, which bounds the loop against
    // a damaged count.
    if (ctx.uNumBytes >= 1 && ctx.uNumBytes < ROW_BYTES_LIMIT) {
        vVxDiagLog(DIAG_DISPLAY, "Line 380 malloc(%d)", static_cast<int>(ctx.uNumBytes + 4));
        // The division drops a partial row at the end: with a SIZE of 40, a count of 100 would
        // give 2 rows.
        const uint32_t uWant = ctx.uNumBytes / AutomationRow::SIZE;
        for (uint32_t i = 0; i < uWant; ++i) {
            AutomationRow row;
            if (!row.bRead(r)) {
                // Only whole rows count; the file ended early.
                vVxDiagLog(DIAG_STATUS, "Row table ends after %u of %u rows", i, uWant);
                break;
            }
            ctx.aRows.push_back(row);
        }
    }
    ctx.wRowCount = static_cast<uint16_t>(ctx.aRows.size());
    vVxDiagLog(DIAG_DUMP, "Pace=%d Directory=%s Group=%s NumBytes=%d", static_cast<int>(ctx.uPace), ctx.sDirectory,
               ctx.sGroup, static_cast<int>(ctx.uNumBytes));
    // lSysStatDbm is 0 while the queue is still to be found and -1 when the configured channel is
    // out of range. vSetupSysStatus looks it up only at 0.
    if (ctx.wSysStatChan < 100) {
        ctx.wSysChan = ctx.wSysStatChan;
        ctx.wSysRtu = ctx.wSysStatRtu;
        ctx.lSysStatDbm = 0;
    } else {
        vVxDiagLog(DIAG_STATUS, "CommsDbmMSQID Invalid for %d/%d", ctx.wSysStatChan, ctx.wSysStatRtu);
        ctx.lSysStatDbm = -1;
    }
    // One state per row under the same index. vSelectRow hands out pointers into both vectors, so
    // neither may change size while a row is selected.
    ctx.aRowStates.assign(ctx.aRows.size(), RowState{});
    vVxDiagLog(DIAG_DISPLAY, "Line 391 malloc(%d)", static_cast<int>(ctx.aRowStates.size() * sizeof(RowState)));
}

// Turns a publisher name into an output slot and its queue. A known client without a live root
// queue gives SLOT_NONE and -1, just like an unknown name.
std::pair<int, int32_t> xSlotFor(const char* sPublisher, const std::function<int32_t(const char*)>& findRoot) {
    static const std::pair<const char*, int> NAMES[] = {
        {"MqttLegacyClient", 1}, {"MqttLegacyClientX0", 2}, {"MqttLegacyClientX1", 3},
        {"WebPoster", 4},        {"SparkplugPublisher0", 5}, {"MQttc0", 7},
    };
    const std::string name(sPublisher ? sPublisher : "");
    for (const auto& [s, slot] : NAMES) {
        if (name != s) continue;
        const int32_t q = findRoot ? findRoot(s) : -1;
        if (q > 0) return {slot, q};
        return {SLOT_NONE, -1};
    }
    // "ProcessScript" has 13 characters, so the size test makes sure that something follows.
    // "ProcessScript12" gives slot SLOT_SCRIPT_BASE + 12, with the number 12 in place of a queue
    // id.
    if (name.find("ProcessScript") != std::string::npos && name.size() > 13) {
        // The number stands from the 14th character; only digits make one.
        const char* p = name.c_str() + 13;
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(p, &end, 10);
        // The whole rest must be a number from 0 to 999: "ProcessScript12a" fails because end does
        // not reach the null, and "ProcessScript1000" fails on the range.
        if (end != p && *end == 0 && errno == 0 && n >= 0 && n < 1000) return {SLOT_SCRIPT_BASE + static_cast<int>(n), static_cast<int32_t>(n)};
    }
    return {SLOT_NONE, -1};
}

// vFollowClients looks queues up by these names, so they have to agree with the table in xSlotFor.
// The bSubscribe form of slot 7 goes only into log texts.
const char* sSlotClientName(int iSlot, bool bSubscribe) {
    switch (iSlot) {
        case 1: return "MqttLegacyClient";
        case 2: return "MqttLegacyClientX0";
        case 3: return "MqttLegacyClientX1";
        case 7: return bSubscribe ? "MqttLegacyClientc0" : "MQttc0";
        case 4: return "WebPoster";
        case 5: return "SparkplugPublisher0";
        default: return "NONE";
    }
}

// Sets the defaults first, then lets the first file that opens decide. If that one is too short
// the defaults stay and the second file is not tried.
void vReadSystemName(AutomationContext& ctx, const std::string& sPrimary, const std::string& sSecond) {
    std::strcpy(ctx.sGateName, "KestrowGateWay");
    ctx.lGateNumber = 1;
    for (const std::string* f : {&sPrimary, &sSecond}) {
        std::ifstream in(*f, std::ios::binary);
        if (!in) continue;
        // 40 bytes: 4 skipped, 32 of name, 4 of gate number.
        uint8_t b[4 + 32 + 4] = {};
        in.read(reinterpret_cast<char*>(b), sizeof b);
        // The reader gets the count really read, so a short file shows up as a failed read and not
        // as zeros from the buffer.
        ByteReader r(b, static_cast<size_t>(in.gcount()));
        r.bSkip(4);
        char name[33] = {};
        r.bBytes(name, 32);
        const uint32_t n = r.u32();
        if (!r.bOk()) {
            vVxDiagLog(DIAG_STATUS, "%s too short: system name left at its default", f->c_str());
            return;
        }
        vCopyText(ctx.sGateName, sizeof ctx.sGateName, name, 32);
        ctx.lGateNumber = static_cast<int32_t>(n);
        return;
    }
}

// Makes a host name usable as one word: "my host" becomes "my_host". It stops at the first control
// character and after 128 characters.
std::string sCleanHostName(const char* sHost) {
    std::string out;
    for (size_t i = 0; sHost[i] && out.size() < 128; ++i) {
        // Unsigned, so that bytes from 128 up do not turn negative and end the name as control
        // characters would.
        const unsigned char c = static_cast<unsigned char>(sHost[i]);
        if (c < 32) break;
        out.push_back(c == ' ' ? '_' : static_cast<char>(c));
    }
    return out;
}

void vReadSerial(AutomationContext& ctx, const std::string& sFile) {
    std::ifstream in(sFile);
    std::string word;
    // Takes the first word, free of blanks and the line end. A missing or empty file leaves the
    // serial as it was.
    if (in && (in >> word)) vCopyText(ctx.sSerial, sizeof ctx.sSerial, word.c_str(), 31);
}

// Expects host byte order, the first octet in the top 8 bits. Each octet is padded to three
// digits, 5 becoming 005, so the text is always 15 characters long.
std::string sDottedAddress(uint32_t uAddr) {
    char s[32];
    std::snprintf(s, sizeof s, "%03u.%03u.%03u.%03u", (uAddr >> 24) & 0xFF, (uAddr >> 16) & 0xFF, (uAddr >> 8) & 0xFF,
                  uAddr & 0xFF);
    return s;
}

std::string sPickAddress(const std::vector<std::pair<std::string, uint32_t>>& ifs) {
    // The wanted names form the outer loop, so eth0 wins over ppp0 whatever order the system lists
    // them in. No match gives an empty string.
    for (const char* want : {"eth0", "eth1", "ppp0"})
        for (const auto& [name, addr] : ifs)
            if (name == want) return sDottedAddress(addr);
    return {};
}

// The host name, if there is one, replaces the name read from the configuration files, while the
// gate number from there stays.
void vReadIdentity(AutomationContext& ctx) {
    vReadSystemName(ctx, sSysPath("/usr/saltrune/config/Saltrune.0.cfg"), sSysPath("/usr/saltrune/config/Moltraze.0.cfg"));
    // gethostname need not terminate a name it cuts off; the zeroed buffer with its last byte held
    // back does.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) {
        const std::string h = sCleanHostName(host);
        if (!h.empty()) vCopyText(ctx.sGateName, sizeof ctx.sGateName, h.c_str(), 128);
    }
    vReadSerial(ctx, sSysPath("/usr/saltrune/bin/.serial"));
    std::vector<std::pair<std::string, uint32_t>> ifs;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        // An interface can be listed without an address, hence the null test. Names and addresses
        // are copied out before the list is freed, with ntohl giving the byte order sDottedAddress
        // expects.
        for (ifaddrs* p = list; p; p = p->ifa_next)
            if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET && p->ifa_name)
                ifs.emplace_back(p->ifa_name, ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr));
        freeifaddrs(list);
    }
    std::string addr = sPickAddress(ifs);
    if (addr.empty()) {
        // Never an address the unit does not have.
        addr = "000.000.000.000";
        vVxDiagLog(DIAG_STATUS, "No address on eth0, eth1 or ppp0: _sEth0=%s", addr.c_str());
    }
    vCopyText(ctx.sEth0, sizeof ctx.sEth0, addr.c_str(), 31);
    // A folder that exists already is fine. mkdir makes only the last level, so without the card
    // or stick mounted the call can fail, which is logged and otherwise ignored.
    for (const char* d : {"/tmp/saltrune/Reports", "/tmp/sdcard1/Reports", "/tmp/usb1/Reports"})
        if (mkdir(sSysPath(d).c_str(), 0777) != 0 && errno != EEXIST)
            vVxDiagLog(DIAG_DUMP, "Could not make %s: %m", d);
    vVxDiagLog(DIAG_DISPLAY, "<<<< _sGateNumb:Name=%d:(%s) _sEth0=%s _sSerial=%s >>>>", ctx.lGateNumber, ctx.sGateName,
               ctx.sEth0, ctx.sSerial);
}

// Channels 0 to 31 are named from their own files, and those above get an empty name.
void vReadChannelNames(AutomationContext& ctx, const std::string& sDir) {
    for (int ch = 0; ch < CHANNELS; ++ch) {
        char* name = ctx.asChanNames[ch];
        name[0] = 0;
        if (ch >= 32) continue;
        char file[64];
        std::snprintf(file, sizeof file, "/Channel%02d.1.cfg", ch);
        std::ifstream in(sDir + file, std::ios::binary);
        uint8_t b[20] = {};
        if (in) in.read(reinterpret_cast<char*>(b), sizeof b);
        // A missing file or one under 20 bytes gives a made-up name, CHAN07 for channel 7.
        if (!in || in.gcount() < 20) {
            std::snprintf(name, 17, "CHAN%02d", ch);
            continue;
        }
        // The name is the 16 bytes after the first 4. Blanks used as padding become underscores
        // too, so "AB" followed by 14 blanks ends in 14 underscores.
        for (int i = 0; i < 16; ++i) name[i] = b[4 + i] == ' ' ? '_' : static_cast<char>(b[4 + i]);
        name[16] = 0;
    }
}

// Moves wTimeSyncFile to 1 once the file exists and to 2 once its first line contains "Good".
// State 2 is never taken back here, and a missing file changes nothing.
void vReadTimeSync(AutomationContext& ctx, const std::string& sFile) {
    std::ifstream in(sFile);
    if (!in) return;
    if (ctx.wTimeSyncFile != 2) ctx.wTimeSyncFile = 1;
    // Room for 28 characters and the null; a "Good" further along the line is not seen.
    char line[29] = {};
    in.getline(line, sizeof line);
    if (std::strstr(line, "Good")) ctx.wTimeSyncFile = 2;
}

// Makes one row current for the code that takes only the context. The index must lie inside the
// table. Index 0 gives uRowNum 1 and uRowNdx 16, index 4 gives 5 and 80.
void vSelectRow(AutomationContext& ctx, size_t uIndex) {
    ctx.pRow = &ctx.aRows[uIndex];
    ctx.pState = &ctx.aRowStates[uIndex];
    ctx.uRowNum = static_cast<uint16_t>(uIndex + 1);
    ctx.uRowNdx = static_cast<uint16_t>(16 * (uIndex + 1));
}

// Binds every usable row to its RTU, report, output slot and scripts. What it stores in the
// context drives the later phases, so it has to run before them.
void vSetupRows(AutomationContext& ctx, const ModuleHooks& hooks) {
    for (size_t i = 0; i < ctx.aRows.size(); ++i) {
        vSelectRow(ctx, i);
        AutomationRow& row = *ctx.pRow;
        RowState& st = *ctx.pState;
        if (row.lType == -1) continue;
        // Kept apart because row.lType may be overwritten with -1 before the error text needs it.
        const int32_t lType = row.lType;
        vVxDiagLog(uCode(ctx, DIAG_DISPLAY), "Row=%d Chan=%d Rtu=%d Type=%d Rpt=%d", ctx.uRowNum, row.lChannel, row.lRtu,
                   lType, row.lReport);
        RtuEntry* e = pFindAddRtu(ctx, row);
        if (!e) {
            // Type -1 retires the row: vRowPhase passes over it from now on. Rows with report 1000
            // are retired without an error in the log.
            row.lType = -1;
            st.OutSlot = SLOT_NONE;
            st.OutQueue = -1;
            if (row.lReport != 1000)
                vVxDiagLog(DIAG_STATUS, "ERROR: Could not use Chan=%d Rtu=%d Type=%d", row.lChannel, row.lRtu, lType);
            continue;
        }
        // The scripts' tag names are the RTU's tag list.
        st.TagText = e->psTagNames.get();
        // The system status RTU is the configured pair or a row of type 31. The latter also
        // replaces the configured pair, so the rows after it are compared with the new one.
        if (row.lRtu == ctx.wSysRtu && row.lChannel == ctx.wSysChan) {
            ctx.lSysStatDbm = e->dbm.iKnown();
            ctx.xSysStatQ = e->dbm;
        } else if (row.lType == 31) {
            ctx.lSysStatDbm = e->dbm.iKnown();
            ctx.xSysStatQ = e->dbm;
            ctx.wSysChan = static_cast<uint16_t>(row.lChannel);
            ctx.wSysRtu = static_cast<uint16_t>(row.lRtu);
            vVxDiagLog(uCode(ctx, DIAG_DISPLAY), "Found SysCtlRtu %d/%d", row.lChannel, row.lRtu);
        } else {
            vVxDiagLog(uCode(ctx, DIAG_DISPLAY), "Found %d Chan/Rtu %d/%d DBM=%d/%d", ctx.wRtuCount, e->wChan, e->wRtu,
                       e->dbm.iKnown(), e->prot.iKnown());
        }
        // Report numbers are 16 bits wide; the range test comes before the cast so that 65537 does
        // not turn into report 1.
        if (ctx.pReports && row.lReport >= 0 && row.lReport <= 0xFFFF) {
            const uint16_t w = static_cast<uint16_t>(row.lReport);
            ctx.pReports->vFindOpenReports(w, static_cast<int>(i + 1));
            if (ReportRecord* rec = ctx.pReports->pFind(w)) {
                // uInbound is 0 for a report without subscription, 1 for one still to be
                // subscribed and 10 once vSetupSubscriptions has taken it up.
                switch (rec->head.wOutputMode) {
                    case 11: rec->uInbound = 1; vVxDiagLog(uCode(ctx, DIAG_DISPLAY), "REPORT_NANOPBrxRTU being set"); break;
                    case 12:
                    case 21: rec->uInbound = 1; vVxDiagLog(uCode(ctx, DIAG_DISPLAY), "REPORT_NANOPBrx2DB being set"); break;
                    case 20: rec->uInbound = 1; vVxDiagLog(uCode(ctx, DIAG_DISPLAY), "REPORT_SUBSCR_JSONRTU being set"); break;
                    default:
                        // A report loaded by an earlier row keeps its subscription state.
                        if (rec->uInbound != 10) rec->uInbound = 0;
                        break;
                }
                char pub[33] = {};
                vCopyText(pub, sizeof pub, rec->head.acPublisher, sizeof rec->head.acPublisher);
                const auto [slot, q] = xSlotFor(pub, hooks.findRoot);
                // Slot and queue are noted both in the report and in the row's state, so
                // vFollowClients has to renew both when a client returns.
                rec->uOutputSlot = static_cast<uint32_t>(slot);
                rec->lOutputQueue = q;
                st.OutSlot = slot;
                st.OutQueue = q;
                st.Report = rec;
            }
        }
        vVxDiagLog(uCode(ctx, DIAG_DISPLAY), "USING FLAG=%d", st.OutSlot);
        // Slots with a negative index, which have no place in these tables, are neither checked
        // for load nor followed.
        if (const int k = iSlotIndex(st.OutSlot); k >= 0) {
            ctx.auSlotUsed[k] = static_cast<uint8_t>(st.OutSlot);
            ctx.alSlotQueue[k] = st.OutQueue;
        }
        // Scripts are loaded before their first pass.
        xModuleScripts().pFindOpenScripts(row.lRpnIndex, ctx.uRowNum, ctx.uRowNdx);
    }
}

// Looks up the system status queue when no row has provided it. The queue is accepted only after a
// trial read through it succeeds; otherwise lSysStatDbm stays 0.
void vSetupSysStatus(AutomationContext& ctx) {
    if (ctx.lSysStatDbm != 0) {
        vVxDiagLog(DIAG_STATUS, "SysStatuRTU-2 DbmID not ZERO (%d)", ctx.lSysStatDbm);
        return;
    }
    if (ctx.wSysChan >= 100 || ctx.wSysRtu >= 1000) return;
    const int32_t q = ctx.fnFindChannel ? ctx.fnFindChannel(ctx.wSysChan, "DBM") : -1;
    if (q <= 0) {
        vVxDiagLog(DIAG_STATUS, "!!!! DBM not found under channel %d /%d !!!!", ctx.wSysChan, q);
        return;
    }
    int32_t lValue = 0;
    // Only the success of the read counts, the value is not used.
    if (lGetDataTyped(ctx, 40001, ctx.wSysRtu, lValue, q) > 0) {
        vVxDiagLog(DIAG_DISPLAY, "System-Status-RTU-2 MSQID=%d", q);
        ctx.lSysStatDbm = q;
        ctx.xSysStatQ.vName(ctx.wSysChan, "DBM");
        ctx.xSysStatQ.vKnow(q);
    }
}

// Sends one subscribe request for each report whose uInbound is 1. A report that fails is logged
// and skipped, and the rest still get their turn.
void vSetupSubscriptions(AutomationContext& ctx, const ModuleHooks& hooks) {
    if (!ctx.pReports) return;
    int i = 0;
    for (ReportRecord& rec : const_cast<std::list<ReportRecord>&>(ctx.pReports->records())) {
        const int pos = i++;
        if (rec.uInbound != 1) {
            vVxDiagLog(DIAG_STATUS, "Report %d not subscribed", pos);
            continue;
        }
        // Set before the attempt, so a failed one is not repeated either, until vFollowClients
        // puts the report back to 1.
        rec.uInbound = 10;
        ModuleMessage& m = ctx.msg();
        std::memset(m.abData, 0, 256);
        char name[129] = {};
        vCopyText(name, sizeof name, rec.head.acName, sizeof rec.head.acName);
        vVxDiagLog(DIAG_DISPLAY, "[%d] Build %s topic for MqttLegacyClient", pos, name);
        // The client to send to: the first in use of 1, 2, 3, 7.
        int iClient = 0;
        // Requests go out through this one client, whichever slot the report itself uses; a client
        // without a live queue is passed over.
        for (int s : {1, 2, 3, 7}) {
            const int k = iSlotIndex(s);
            if (ctx.auSlotUsed[k] && ctx.alSlotQueue[k] > 0) {
                iClient = s;
                break;
            }
        }
        const int slot = static_cast<int>(rec.uOutputSlot);
        if (iClient == 0 || iSlotIndex(slot) < 0 || iSlotIndex(slot) > 3) {
            // Only an MQTT client delivers subscribed data.
            vVxDiagLog(DIAG_STATUS, "Not subscribing to Output=%d", slot);
            continue;
        }
        std::string filter;
        if (!hooks.buildSubscribe || !hooks.buildSubscribe(ctx, rec, filter) || filter.empty()) {
            vVxDiagLog(DIAG_STATUS, "Report %d: no topic filter, not subscribed", pos);
            continue;
        }
        MqttSubscribeRequest req{filter};
        const size_t uLen = req.uBuild(m);
        if (uLen == 0) {
            vVxDiagLog(DIAG_STATUS, "Report %d: topic filter of %zu bytes refused", pos, filter.size());
            continue;
        }
        m.lType = MT_QUEUE_STAT;
        m.iReplyId = -1;
        // Reports of the same slot share one private mailbox, opened on first need. Slot 7 uses
        // the key SUB_QUEUE_KEY_BASE + 7.
        int32_t qPrivate = ctx.alSubQids[slot];
        if (qPrivate <= 0 && hooks.openPrivateQueue) {
            qPrivate = hooks.openPrivateQueue(SUB_QUEUE_KEY_BASE + slot);
            if (qPrivate > 0) ctx.alSubQids[slot] = qPrivate;
        }
        if (qPrivate > 0) {
            // Entry 0 switches vSubscriptionPhase on; while it is 0 that phase returns at once.
            ctx.alSubQids[0] = SUB_QUEUES_FLAG;
            m.iReplyId = qPrivate;
        }
        const int kc = iSlotIndex(iClient);
        if (iSendBounded(ctx, ctx.alSlotQueue[kc], m, uLen) != 0) {
            // The client counts as busy until the next output check, and the report gets no second
            // try in this run.
            ctx.auSlotBusy[kc] = 1;
            vVxDiagLog(DIAG_STATUS, "ERROR: sending to %s %m", sSlotClientName(iClient, true));
            ctx.port().vSleepMs(5000);
            continue;
        }
        // The answer is whatever comes first to the private mailbox below
        // type 3000.
        if (qPrivate > 0 && ctx.xExchange.lAwait(m, MSG_TEXT_MAX, -3000, WAIT_MS, true, qPrivate) < 0) {
            ++ctx.uFailedRequests;
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: %s did not answer the subscription of report %d within %d ms",
                                   sSlotClientName(iClient, true), pos, WAIT_MS);
        }
    }
}

// Fetches subscribed messages one at a time and offers each to the decoder rows. lRxPayLength is
// the hand-over mark: not 0 while a payload waits, and set to 0 by whoever has used it.
void vSubscriptionPhase(AutomationContext& ctx, const ModuleHooks& hooks) {
    if (ctx.alSubQids[0] == 0) return;
    // The limit keeps a steady stream of messages from holding up the rest of the pass; what is
    // left stays queued.
    for (int n = 0; n < SUB_MESSAGES_PER_PASS; ++n) {
        // Still set here means that no decoder took the previous message, possibly one from the
        // last pass. It is reported and dropped to make room.
        if (ctx.lRxPayLength != 0) {
            saltrune::vDiagLogEach(DIAG_STATUS, "WARN: Unmatched Topic <%s> w/%d bytes", ctx.sRxTopic,
                                   ctx.lRxPayLength);
            ctx.lRxPayLength = 0;
        }
        ModuleMessage& m = ctx.msg();
        bool bGot = false;
        // Each round starts again at slot 1 and ends at the first usable message, so lower slots
        // are served first.
        for (int s : {1, 2, 3, 4, 5, 6, 7}) {
            const int32_t q = ctx.alSubQids[s];
            if (q <= 0) continue;
            // Deliveries, not answers: each mailbox looked at without a wait.
            const ssize_t len = ctx.xExchange.lAwait(m, MSG_TEXT_MAX, -3000, 0, true, q);
            if (len < 0) continue;
            if ((m.uCmd & ~MSG_REPLY) != CMD_MQ_SUBDATA) {
                saltrune::vDiagLogEach(DIAG_STATUS, "2nd MSG-Q command=%x NOT SUBSCRIBE", m.uCmd);
                // The message has already left the queue, so it is gone; the search goes on with
                // the next mailbox.
                continue;
            }
            vVxDiagLog(uSubCode(DIAG_DISPLAY), "Got Subscribe of %d bytes (Use Row=1000)", static_cast<int>(len));
            vVxDiagHex(uSubCode(DIAG_DUMP), m.abData, static_cast<uint16_t>(ModuleMessage::uHave(static_cast<size_t>(len))));
            std::string_view topic;
            std::span<const uint8_t> payload;
            if (!bReadMqttSubData(m, static_cast<size_t>(len), topic, payload)) {
                saltrune::vDiagLogEach(DIAG_STATUS, "Subscribed data of %d bytes without a topic dropped",
                                       static_cast<int>(len));
                continue;
            }
            // The topic is a view into the message without a null of its own, so its length limits
            // the copy.
            vCopyText(ctx.sRxTopic, sizeof ctx.sRxTopic, topic.data(), std::min<size_t>(topic.size(), 255));
            // A payload larger than the buffer is cut to the buffer's size.
            const size_t uPay = std::min(payload.size(), sizeof ctx.abRxPayload);
            std::memcpy(ctx.abRxPayload, payload.data(), uPay);
            vVxDiagLog(uSubCode(DIAG_DISPLAY), "RxTopic <%s>, Paylen=%d", ctx.sRxTopic, static_cast<int>(uPay));
            // An empty payload is stored as -1, because 0 would mean that nothing is waiting and
            // no decoder would run.
            ctx.lRxPayLength = uPay == 0 ? -1 : static_cast<int32_t>(uPay);
            if (uPay) vVxDiagHex(uSubCode(DIAG_DUMP), ctx.abRxPayload, static_cast<uint16_t>(uPay));
            bGot = true;
            break;
        }
        if (!bGot) return;
        // Rows are tried in table order until one of them clears the length.
        for (size_t i = 0; i < ctx.aRows.size() && ctx.lRxPayLength != 0; ++i) {
            vSelectRow(ctx, i);
            const int32_t t = ctx.pRow->lType;
            if (t != 203 && t != 204 && t != 205) continue;
            // The second test guards against an empty function, which would throw when called.
            if (auto it = hooks.decoders.find(t); it != hooks.decoders.end() && it->second) it->second(ctx);
        }
    }
}

namespace {

// The texts come from the table below, each checked against its arguments there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

struct ClientTexts {
    int iSlot;
    // Queue depth from which the client is marked busy.
    int iBusyAt;
    // This text and the next take the name alone, except for slot 3, where the queue id follows.
    // vCheckClient picks the arguments by slot, so a changed text must keep its placeholders.
    const char* sSendFailed;
    const char* sNoAnswer;
    const char* sBusy;
    const char* sWarn;
    // True when sWarn takes name, queue id and depth, false when it takes name and depth only.
    bool bWarnWithQid;
};

// Asks one MQTT client how full its buffer is and marks the slot busy if it is too full, does not
// answer or cannot be reached. Shares the context's message buffer, so its former content is lost.
void vCheckClient(AutomationContext& ctx, const ClientTexts& t) {
    const int k = iSlotIndex(t.iSlot);
    // Cleared first, so a busy mark from an earlier pass lasts only if this check finds a reason
    // again.
    ctx.auSlotBusy[k] = 0;
    const int32_t q = ctx.alSlotQueue[k];
    const char* name = sSlotClientName(t.iSlot);
    const bool bQid = t.iSlot == 3;
    ModuleMessage& m = ctx.msg();
    // A depth answer whose wait ran out (another client's, an earlier
    // pass's) must not pass for this one's.
    ctx.xExchange.vDropLate(MT_QUEUE_STAT);
    if (iSendBounded(ctx, q, m, uMqttStateRequest(m, MT_QUEUE_STAT, CMD_MQ_QUE_STAT, ctx.port().iOwnQid())) != 0) {
        // Saved at once, since the logging calls below may change errno.
        const int iErr = errno;
        ctx.auSlotBusy[k] = 1;
        if (bQid) saltrune::vDiagLogEach(DIAG_STATUS, t.sSendFailed, name, q);
        else saltrune::vDiagLogEach(DIAG_STATUS, t.sSendFailed, name);
        // Gone: vFollowClients looks it up again; till then it is not asked.
        if (bQueueGone(iErr)) ctx.alSlotQueue[k] = 0;
        ctx.port().vSleepMs(0);
        return;
    }
    const ssize_t len = ctx.xExchange.lAwait(m, MSG_TEXT_MAX, MT_QUEUE_STAT, WAIT_MS);
    // After a timeout an empty reader stands in, so the read below yields no depth and the failure
    // branch is taken.
    ByteReader r = len >= 0 ? m.received(static_cast<size_t>(len)) : ByteReader(nullptr, 0);
    const int16_t wDepth = r.i16();
    if (len < 0 || !r.bOk()) {
        ctx.auSlotBusy[k] = 1;
        ++ctx.uFailedRequests;
        if (bQid) saltrune::vDiagLogEach(DIAG_STATUS, t.sNoAnswer, name, q);
        else saltrune::vDiagLogEach(DIAG_STATUS, t.sNoAnswer, name);
        return;
    }
    // The depth is in the low 11 bits: 0x8811 & 0x7FF is 0x011, or 17, which is just enough to
    // make slot 1 busy.
    const int depth = static_cast<uint16_t>(wDepth) & 0x7FF;
    if (depth >= t.iBusyAt) {
        ctx.auSlotBusy[k] = 1;
        saltrune::vDiagLogEach(DIAG_STATUS, t.sBusy, name, q, depth);
    } else if (depth >= 11) {
        if (t.bWarnWithQid) vVxDiagLog(DIAG_DISPLAY, t.sWarn, name, q, depth);
        else vVxDiagLog(DIAG_DISPLAY, t.sWarn, name, depth);
    }
}

// For clients that are not asked: the number of messages waiting in their queue decides. With a
// limit of 10, ten messages still pass and the eleventh makes the slot busy.
void vCheckPending(AutomationContext& ctx, int iSlot, int iLimit, const char* sText) {
    const int k = iSlotIndex(iSlot);
    ctx.auSlotBusy[k] = 0;
    int32_t n = 0;
    if (ctx.port().lPending(ctx.alSlotQueue[k], &n) != 0) {
        // The queue's state cannot be read: gone, looked up again by vFollowClients.
        n = 99;
        ctx.alSlotQueue[k] = 0;
    }
    if (n > iLimit) {
        ctx.auSlotBusy[k] = 1;
        saltrune::vDiagLogEach(DIAG_STATUS, sText, n);
    }
}

#pragma GCC diagnostic pop

}  // namespace

void vOutputChecks(AutomationContext& ctx) {
    static const ClientTexts CLIENTS[] = {
        {1, 17, "ERROR: sending to %s %m", "ERROR: %s did not reply %m", "ERROR: Waiting for %s(%d) Que-Buffer to empty from %d",
         "WARN: %s Que-Buffer at %d", false},
        {2, 16, "ERROR: sending to %s %m", "ERROR: %s did not reply %m", "ERROR: Waiting for %s(%d) Que-Buffer to empty from %d",
         "WARN: %s(%d) Que-Buffer at %d", true},
        {3, 16, "ERROR: sending to %s(%d) %m", "ERROR: %s(%d) did not reply %m",
         "ERROR: Waiting for %s(%d) Que-Buffer to empty at %d", "WARN: %s(%d) Que-Buffer at %d", true},
        {7, 16, "ERROR: sending to %s %m", "ERROR: %s did not reply %m", "ERROR: Waiting for %s(%d) Que-Buffer to empty from %d",
         "WARN: %s(%d) Que-Buffer at %d", true},
    };
    for (const ClientTexts& t : CLIENTS) {
        const int k = iSlotIndex(t.iSlot);
        // A client whose queue id was zeroed is not checked, so its busy mark stays until
        // vFollowClients has found it and the next check clears it.
        if (k >= 0 && ctx.auSlotUsed[k] && ctx.alSlotQueue[k] > 0) vCheckClient(ctx, t);
    }
    if (ctx.auSlotUsed[iSlotIndex(4)] && ctx.alSlotQueue[iSlotIndex(4)] > 0)
        vCheckPending(ctx, 4, 10, "POD_WEBPOSTR Too many ipc msgs %d");
    if (ctx.auSlotUsed[iSlotIndex(5)] && ctx.alSlotQueue[iSlotIndex(5)] > 0)
        vCheckPending(ctx, 5, 2, "SparkplugPublisher0 Too many ipc msgs %d");
}

// Looks for used clients that have lost their queue and puts the new id wherever the old one was
// stored. If the client that carries the subscriptions is among them, the subscriptions are made
// again.
void vFollowClients(AutomationContext& ctx, const ModuleHooks& hooks) {
    if (!hooks.findRoot) return;
    bool bResubscribe = false;
    for (int s : {1, 2, 3, 7, 4, 5}) {
        const int k = iSlotIndex(s);
        if (!ctx.auSlotUsed[k] || ctx.alSlotQueue[k] > 0) continue;
        const char* name = sSlotClientName(s);
        const int32_t q = hooks.findRoot(name);
        // Not back yet; the next pass asks again.
        if (q <= 0) continue;
        ctx.alSlotQueue[k] = q;
        vVxDiagLog(DIAG_STATUS, "%s found again @%d", name, q);
        if (ctx.pReports)
            for (const ReportRecord& c : ctx.pReports->records()) {
                // The list is handed out as const, while the queue id in its records has to be
                // renewed in place.
                auto& rec = const_cast<ReportRecord&>(c);
                if (static_cast<int>(rec.uOutputSlot) == s) rec.lOutputQueue = q;
            }
        for (RowState& st : ctx.aRowStates)
            if (st.OutSlot == s) st.OutQueue = q;
        // The subscriptions go through the first MQTT client in use.
        if (k <= iSlotIndex(7)) {
            int iFirst = 0;
            // Goes by use alone, not by a live queue. With slots 2 and 7 in use, the return of 2
            // renews the subscriptions and the return of 7 does not.
            for (int c : {1, 2, 3, 7})
                if (ctx.auSlotUsed[iSlotIndex(c)]) {
                    iFirst = c;
                    break;
                }
            bResubscribe = bResubscribe || iFirst == s;
        }
    }
    if (!bResubscribe || !ctx.pReports) return;
    for (const ReportRecord& c : ctx.pReports->records()) {
        auto& rec = const_cast<ReportRecord&>(c);
        // Only reports taken up before go back to 1; those at 0 never wanted a subscription and
        // stay out.
        if (rec.uInbound == 10) rec.uInbound = 1;
    }
    vSetupSubscriptions(ctx, hooks);
}

// Runs the handler of each live row in table order. The row is selected first because a handler
// gets only the context.
void vRowPhase(AutomationContext& ctx, const ModuleHooks& hooks) {
    for (size_t i = 0; i < ctx.aRows.size(); ++i) {
        vSelectRow(ctx, i);
        const int32_t t = ctx.pRow->lType;
        if (t == -1) continue;
        // Rows whose type has no handler here are passed over.
        if (auto it = hooks.handlers.find(t); it != hooks.handlers.end() && it->second) it->second(ctx);
    }
}

}  // namespace saltrune::automation
