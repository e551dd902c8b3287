// Births, deaths and device data: the node and device certificates and the
// report-by-exception data of each RTU, read from its point database.
#include <cerrno>
#include <cstring>
#include <vector>

#include "bridge.hpp"
#include "saltrune/clients/dbm_rbe.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "sparkplug_b.hpp"

namespace spbridge {

using saltrune::ByteReader;
using saltrune::ByteWriter;
namespace dbm = saltrune::dbm;

namespace {

// Most items asked for in one read; the same number limits the walk over the reply. With
// MAX_READS_PER_STEP, one step handles at most 2000 * 250 = 500000 items.
constexpr int32_t RBE_READ_MAX = 250;
constexpr int32_t RBE_MARK_ALL = 2;
// More reads than this in one step mean a database that keeps answering.
constexpr int MAX_READS_PER_STEP = 2000;
constexpr size_t NODE_BIRTH_BUFFER = 1024;
// Enough for a device death, which carries no metric.
constexpr size_t DEATH_BUFFER = 32;

// Releases a payload however the step ends.
struct PayloadGuard {
    SpbPayload p{};
    // Set only by vStart, so a guard that was never started frees nothing. publish_ddata_message
    // relies on this when a step has no metric to send.
    bool bStarted = false;
    ~PayloadGuard() {
        if (bStarted) free_payload(&p);
    }
    void vStart() {
        get_next_payload(&p);
        bStarted = true;
    }
};

// The callers start their state at -1, which does not count as alive, and eRtuStatus writes it
// only on success.
bool bAliveState(int32_t s) { return s == 0 || s == 1; }

// Sparkplug type of a point type; SPB_UNKNOWN for points that give no metric.
uint32_t uSpbType(uint32_t t) {
    // PT_UTF_STRING has no case here, so such points are read past, and counted as read, but give
    // no metric.
    switch (t) {
        case dbm::PT_BOOLEAN: return SPB_BOOLEAN;
        case dbm::PT_SINT8: return SPB_INT8;
        case dbm::PT_UINT8: return SPB_UINT8;
        case dbm::PT_SINT16: return SPB_INT16;
        case dbm::PT_UINT16: return SPB_UINT16;
        case dbm::PT_SINT32: return SPB_INT32;
        case dbm::PT_UINT32: return SPB_UINT32;
        case dbm::PT_REAL32: return SPB_FLOAT;
        case dbm::PT_STRING32: return SPB_STRING;
        case dbm::PT_STRING256: return SPB_STRING;
        case dbm::PT_REAL64: return SPB_DOUBLE;
        case dbm::PT_LONG64: return SPB_INT64;
        case dbm::PT_ULONG64: return SPB_UINT64;
        default: return SPB_UNKNOWN;
    }
}

// The size estimate's extra bytes of a point type.
size_t uTypeExtra(uint32_t t) {
    // Added to the 30 bytes the callers allow for each metric, so small types need nothing more.
    // The string entries are the 32 or 256 characters plus 2.
    switch (t) {
        case dbm::PT_SINT32:
        case dbm::PT_UINT32:
        case dbm::PT_REAL32: return 8;
        case dbm::PT_STRING32: return 34;
        case dbm::PT_STRING256: return 258;
        case dbm::PT_REAL64:
        case dbm::PT_LONG64:
        case dbm::PT_ULONG64: return 16;
        default: return 0;
    }
}

// Builds the metric of one read item into the payload (name may be null).
// False when the point type gives no metric.
bool bAddPointMetric(SpbPayload& p, const dbm::TypedItem& it, const char* name) {
    const uint32_t t = it.uType();
    const uint32_t st = uSpbType(t);
    if (st == SPB_UNKNOWN) return false;
    // A metric that is added belongs to the payload from then on and is released with it by
    // PayloadGuard. It is freed here only when init_metric or add_metric_to_payload fails.
    ByteReader v(it.value);
    SpbMetric m{};
    int rc = -1;
    if (t == dbm::PT_STRING32 || t == dbm::PT_STRING256) {
        const size_t w = dbm::uStoreWidth(t);
        // Room for 256 characters and the closing NUL. The copy takes the smaller of the store
        // width and the bytes received, and the zeroed array ends a shorter text.
        char text[257] = {};
        v.bBytes(text, w < it.value.size() ? w : it.value.size());
        text[w] = 0;  // ended after the last character at the latest
        rc = init_metric(&m, name, true, it.uAddress(), st, false, false, false, text, w + 1);
    } else if (dbm::bIs64Bit(t)) {
        const uint64_t x = v.u64();
        rc = init_metric(&m, name, true, it.uAddress(), st, false, false, false, &x, sizeof x);
    } else if (t == dbm::PT_UINT32) {
        // Handed over as eight bytes, unlike the other 32-bit types, which go through the last
        // branch as four.
        const uint64_t x = v.u32();
        rc = init_metric(&m, name, true, it.uAddress(), st, false, false, false, &x, sizeof x);
    } else if (t == dbm::PT_BOOLEAN) {
        // Only the low byte of the value word is kept: 0x00000001 gives 1.
        const uint8_t x = static_cast<uint8_t>(v.u32() & 0xFF);
        rc = init_metric(&m, name, true, it.uAddress(), st, false, false, false, &x, sizeof x);
    } else {
        // A PT_REAL32 of 1.0 is passed on as 0x3F800000 without a conversion to an integer value.
        const uint32_t x = v.u32();  // the value word; floats keep their bit pattern
        rc = init_metric(&m, name, true, it.uAddress(), st, false, false, false, &x, sizeof x);
    }
    if (rc != 0) {
        free_metric(&m);
        return false;
    }
    if (add_metric_to_payload(&p, &m) != 0) {
        free_metric(&m);
        return false;
    }
    return true;
}

// Encodes into a buffer of max(31024, estimate) bytes and publishes.
bool bEncodeAndPublish(Bridge& b, const SpbPayload& p, size_t uEstimate, const std::string& topic, int iCount) {
    // The estimate only matters once it passes the minimum. A thousand PT_REAL32 items of device
    // data give 32 + 1000 * (30 + 8) = 38032 bytes. If the payload still does not encode, nothing
    // is published and the caller gets false.
    std::vector<uint8_t> buf(uEstimate > PAYLOAD_MIN_BUFFER ? uEstimate : PAYLOAD_MIN_BUFFER);
    const int n = encode_payload(buf.data(), buf.size(), &p);
    if (n < 0) return false;
    iPublish(b, topic, {buf.data(), static_cast<size_t>(n)});
    vVxDiagLog(b, LOG_DETAIL, topic, n, iCount);
    vVxDiagHex(b, LOG_DUMP, buf.data(), n);
    return true;
}

// The RTU's state from its scan scheduler: 1 with the state, 0 when the
// status could not be had (logged as the caller's step says).
enum class Status { Ok, SendFailed, Short, Error };
// Asks the RTU's scan queue for its node status and takes the second word of the reply as the
// state. The three failures stay apart because the callers report them differently.
Status eRtuStatus(Bridge& b, size_t rtu, int32_t& iState) {
    const RTU_LIST& r = b.rtus[rtu];
    ModuleMessage& m = *b.pMsg;
    const size_t uSend = saltrune::scan::uScanRequest(m, MT_NODE, CMD_NODE_STAT, b.iOwnQid, r.uRtu);
    bool bSendFailed = false;
    const ssize_t n = lExchange(b, r.iScanMSQID, m, uSend, MT_NODE, "RTU status", &bSendFailed);
    if (bSendFailed) return Status::SendFailed;
    // The reply must hold two words, 8 bytes. The length test comes first, so a negative n is
    // never turned into a huge size_t.
    if (n < 15 || ModuleMessage::uSent(static_cast<size_t>(n)) < 8) {
        // An error reply may be short too; it is told by its flag.
        if (n >= 0 && saltrune::bRefused(m)) return Status::Error;
        return Status::Short;
    }
    if (saltrune::bRefused(m)) return Status::Error;
    ByteReader rd = m.received(static_cast<size_t>(n));
    // Steps over the first word; the state follows it.
    rd.i32();
    iState = rd.i32();
    return Status::Ok;
}

// Where a read request's replies are walked: one step of a device birth or
// of device data. visit(item) gets every item; the reading follows the
// pending points until none is left.
struct ReadOutcome {
    // Counts the items visited, including those the visitor turns away, so it can be larger than
    // the number of metrics built.
    int iCounted = 0;
    bool bSendFailed = false;
};

// iFirstType: the type of the point at iFirst (a UTF-STRING one is read
// through a segment).
template <class Visit>
ReadOutcome xReadPending(Bridge& b, size_t rtu, int32_t iFirst, int32_t iFirstType, Visit&& visit) {
    // Each round reads from address a, walks the reply and then finds the next start: from the
    // reply itself if the walk stopped early, otherwise by asking the database. The type t travels
    // with a, because it decides how the next read is made. Whatever was visited before an error
    // stays with the caller, which sees the count in the outcome.
    ReadOutcome out;
    const RTU_LIST& r = b.rtus[rtu];
    int32_t a = iFirst;
    int32_t t = iFirstType;
    for (int reads = 0; reads < MAX_READS_PER_STEP; ++reads) {
        // Made anew in each round, so the message and whatever the request holds end with the
        // round, also on continue and return.
        BridgeRbe rbe(b);
        ModuleMessage& m = rbe.rbe().message();
        const dbm::RbeReadRequest q{static_cast<int32_t>(r.uRtu), b.cfg.iRbeIndex, a, RBE_READ_MAX};
        const dbm::RbeStep st = rbe.rbe().xRead(r.iDbmMSQID, MT_NODE, q, t == dbm::PT_UTF_STRING);
        if (st.bNoSegment)
            vVxDiagLog(b, LOG_ERROR, "No segment for the UTF-STRING point", static_cast<int32_t>(r.uRtu), a);
        bool bSendFailed = false;
        const ssize_t n = rbe.lResult(st, r.iDbmMSQID, "RBE read", &bSendFailed);
        if (bSendFailed) {
            out.bSendFailed = true;
            return out;
        }
        const dbm::Answer eA = dbm::eJudge(m, n, dbm::RBE_ITEMS_AT);
        if (n < 17 || eA != dbm::Answer::Good) {
            // A refusal prints the code from the first word, or 0 when fewer than 16 bytes came.
            // Any other unusable reply gets the second message, and a negative n prints nothing
            // here.
            if (eA == dbm::Answer::Refused)
                vPrintf(b, "\nDBM Returned Code %d after %d RBEs\n\n", n >= 16 ? m.received(n).i32() : 0,
                        out.iCounted);
            else if (n >= 0)
                vPrintf(b, "\nWHAT the hell is DBM doing?");
            return out;
        }
        ByteReader rd = m.received(static_cast<size_t>(n));
        // Skips the reply's first word, the one printed as the code on a refusal.
        rd.bSeek(4);
        int items = 0;
        uint32_t uEnd = 0;
        const dbm::TypedWalk e = dbm::eWalkTypedItems(
            rd,
            [&](const dbm::TypedItem& it) {
                ++items;
                ++out.iCounted;
                visit(it);
                return true;
            },
            &uEnd, RBE_READ_MAX);
        // Items seen before the cut have already been visited and stay in the payload; only the
        // reading ends.
        if (e == dbm::TypedWalk::Short) {
            vVxDiagLog(b, LOG_ERROR, "RBE read reply cut short", static_cast<int32_t>(r.uRtu), items);
            return out;
        }
        if (e == dbm::TypedWalk::Stopped) {
            // More items than asked for: the one after the last handled is the next pending point.
            ByteReader peek = rd;
            // The copy is read so that rd stays where the walk left it. A descriptor of 0 or
            // 0xFFFFFFFF names no point, and the code then falls through to asking the database.
            const uint32_t d = peek.u32();
            if (!peek.bOk()) return out;
            if (d != 0 && d != 0xFFFFFFFFu) {
                a = static_cast<int32_t>(dbm::PointDescriptor::uAddress(d));
                t = static_cast<int32_t>(dbm::PointDescriptor::uType(d));
                continue;
            }
        }
        // A reply without items would make no progress, so the reading ends instead of asking for
        // the same points again.
        if (items == 0) return out;
        // The reply ended; the database keeps its cursor, so ask what is still pending.
        a = lGet_Next_Rbe_Reg(b, rtu, &t);
        // Covers both "nothing pending" and a failed check, which returns -1.
        if (a <= 0) return out;
    }
    vVxDiagLog(b, LOG_ERROR, "RBE reading stopped after too many reads", static_cast<int32_t>(r.uRtu),
               MAX_READS_PER_STEP);
    return out;
}

// Tag name of an address in the RTU's tag text; empty when untagged.
std::string_view sTagOf(const RTU_LIST& r, uint32_t uAddr) { return r.tags.sFind(static_cast<int32_t>(uAddr)); }

// Announces that the device is gone, with a payload that has no metrics.
void vPublishDeath(Bridge& b, size_t rtu) {
    PayloadGuard g;
    g.vStart();
    uint8_t buf[DEATH_BUFFER];
    const int n = encode_payload(buf, sizeof buf, &g.p);
    const std::string topic = b.sDeviceTopic("DDEATH", rtu);
    if (n >= 0) {
        iPublish(b, topic, {buf, static_cast<size_t>(n)});
        vVxDiagLog(b, LOG_DETAIL, topic, n, 0);
        vVxDiagHex(b, LOG_DUMP, buf, n);
    }
    // Cleared even when the payload did not encode, so the next alive state leads to a fresh birth
    // in publish_ddata_message.
    b.rtus[rtu].lRtuAlive = 0;
}

}  // namespace

// ------------------------------------------------------------ tag paths

std::string sMakeIgnitionTag(std::string_view tag) {
    // Works from the last character down to index 1; the first character is never changed. Every
    // "." met becomes "/". An "_" that ends a path part marks an index before it, and the "_" in
    // front of that index becomes "/" too, with a "^" between two numbers. "Tank_12_" gives
    // "Tank/12_", and "Tank_1^2_.PV" gives "Tank/1/2_/PV". An empty tag skips the loop.
    std::string s(tag);
    const auto digit = [&](ptrdiff_t k) { return k >= 0 && s[static_cast<size_t>(k)] >= '0' && s[static_cast<size_t>(k)] <= '9'; };
    ptrdiff_t caret = -1;  // a remembered "^" stays for the rest of the conversion
    for (ptrdiff_t i = static_cast<ptrdiff_t>(s.size()) - 1; i >= 1; --i) {
        const char c = s[static_cast<size_t>(i)];
        if (c == '.') {
            s[static_cast<size_t>(i)] = '/';
            continue;
        }
        if (c != '_') continue;
        // Going right to left matters here: a "." after the "_" has already become "/", so one
        // test covers both separators.
        const bool bEnds = static_cast<size_t>(i) + 1 == s.size() || s[static_cast<size_t>(i) + 1] == '/';
        if (!bEnds) continue;
        for (ptrdiff_t j = i - 1; j >= 1; --j) {
            const char d = s[static_cast<size_t>(j)];
            if (digit(j)) continue;
            // A "^" counts only with a digit on its left; otherwise the walk stops at it and the
            // "_" in front is kept.
            if (d == '^' && digit(j - 1)) {
                caret = j;
                continue;
            }
            if (d == '_') {
                s[static_cast<size_t>(j)] = '/';
                if (caret >= 0) s[static_cast<size_t>(caret)] = '/';
                caret = -1;
                i = j;  // go on below the converted "_"
            }
            break;
        }
    }
    return s;
}

// Leaves the result in b._sIA_Tag, which the next call overwrites; the callers copy it into their
// own name at once.
void vMakeIgnitionTag(Bridge& b, std::string_view tag) { b._sIA_Tag = sMakeIgnitionTag(tag); }

// ------------------------------------------------------------ certificates

std::vector<uint8_t> abDeathCertificate(uint64_t ullBdSeq) {
    // Filled by hand instead of through get_next_payload, so a death certificate is built outside
    // the sequence of published payloads.
    SpbPayload p{};
    p.has_timestamp = true;
    p.timestamp = get_current_timestamp();
    // The name and alias match the bdSeq metric of publish_node_birth, so a host can pair a death
    // with its birth.
    add_simple_metric(&p, "bdSeq", true, 99, SPB_UINT64, false, false, false, &ullBdSeq, sizeof ullBdSeq);
    std::vector<uint8_t> buf(NODE_BIRTH_BUFFER);
    const int n = encode_payload(buf.data(), buf.size(), &p);
    free_payload(&p);
    // An encoding failure gives an empty vector, which the caller can tell from a certificate.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// Publishes the node's own certificate: three control metrics with aliases 0 to 2, the template
// definition with alias 3 and bdSeq with alias 99.
void publish_node_birth(Bridge& b) {
    PayloadGuard g;
    g.vStart();
    const bool f = false;
    static const char* const kControls[] = {"Node Control/Next Server", "Node Control/Rebirth", "Node Control/Reboot"};
    for (uint64_t k = 0; k < 3; ++k) {
        vPrintf(b, "Adding metric: '%s'\n", kControls[k]);
        add_simple_metric(&g.p, kControls[k], true, k, SPB_BOOLEAN, false, false, false, &f, sizeof f);
    }
    vPrintf(b, "Adding metric: '%s'\n", kControls[2]);
    const uint64_t bd = b.ullBdSeq;
    add_simple_metric(&g.p, "bdSeq", true, 99, SPB_UINT64, false, false, false, &bd, sizeof bd);

    // The template definition: one member and three parameters.
    SpbTemplate t{};
    init_template(&t, nullptr, true, nullptr);
    SpbMetric member{};
    const int32_t zero = 0;
    init_metric(&member, "My Real Metric", false, 0, SPB_INT32, false, false, false, &zero, sizeof zero);
    // From here each piece is handed to the next, member to template and template to metric to
    // payload. The guard's free_payload is the only release in this function, so a further free of
    // one of them would release it twice.
    add_metric_to_template(&t, &member);
    add_parameter_to_template(&t, "MyPropKey1", SPB_STRING, "MyDefaultPropValue1");
    add_parameter_to_template(&t, "MyPropKey2", SPB_INT32, &zero);
    const float fz = 0.0f;
    add_parameter_to_template(&t, "MyPropKey3", SPB_FLOAT, &fz);
    SpbMetric tm{};
    init_metric(&tm, "_types_/My Metric Definition", true, 3, SPB_TEMPLATE, false, false, false, &t, sizeof t);
    add_metric_to_payload(&g.p, &tm);

    uint8_t buf[NODE_BIRTH_BUFFER];
    const int n = encode_payload(buf, sizeof buf, &g.p);
    if (n < 0) return;
    const std::string topic = b.sNodeTopic("NBIRTH");
    iPublish(b, topic, {buf, static_cast<size_t>(n)});
    vVxDiagLog(b, LOG_DETAIL, topic, n, static_cast<int32_t>(g.p.metrics_count));
}

// Restarts the numbering before the node birth starts its payload, so the node birth comes first
// and the device births follow it. Each RTU is then asked for its state, and one that fails does
// not hold up the others.
void publish_births(Bridge& b) {
    reset_seq();
    publish_node_birth(b);
    for (size_t i = 0; i < b.uNumRtus; ++i) {
        RTU_LIST& r = b.rtus[i];
        int32_t state = -1;
        const Status s = eRtuStatus(b, i, state);
        if (s == Status::SendFailed || s == Status::Short) continue;
        if (s == Status::Error) {
            vPrintf(b, "ERROR: Could not get RTU-%d State\n", r.uRtu);
            continue;
        }
        // Only an RTU that was held alive gets a death; one already dead and still down is passed
        // over without a message.
        if (r.lRtuAlive && !bAliveState(state)) {
            vPublishDeath(b, i);
            continue;
        }
        r.lRtuAlive = 0;
        if (bAliveState(state)) {
            r.lRtuAlive = 1;
            publish_device_birth(b, i);
        }
    }
}

// Marks all points of the RTU as changed, then reads them back as pending, so the birth carries
// every point that gives a metric. Names go out here together with the point address as alias;
// publish_ddata_message later sends the alias alone.
void publish_device_birth(Bridge& b, size_t rtu) {
    RTU_LIST& r = b.rtus[rtu];
    PayloadGuard g;
    g.vStart();

    bool bSendFailed = false;
    ssize_t nMark = -1;
    {
        BridgeRbe rbe(b);
        const dbm::RbeStep st = rbe.rbe().xCtrl(
            r.iDbmMSQID, MT_NODE, dbm::RbeCtrlRequest{static_cast<int32_t>(r.uRtu), b.cfg.iRbeIndex, RBE_MARK_ALL});
        nMark = rbe.lResult(st, r.iDbmMSQID, "RBE re-mark", &bSendFailed);
    }
    if (bSendFailed) {
        vPrintf(b, "\nERROR: Could not set ALL_RBE_FLAGS: %s", std::strerror(errno));
        return;
    }
    int32_t iType = -1;
    // A re-mark shorter than 15 bytes skips the check and counts as no pending point.
    const int32_t a = nMark >= 15 ? lGet_Next_Rbe_Reg(b, rtu, &iType) : -1;
    if (nMark < 15 || a <= 0) {
        // No point pending after the re-mark: the class holds no point of this RTU.
        vPrintf(b, "\nERROR: probably failed setting ALL_RBE_FLAGS: %s\n", std::strerror(errno));
        return;
    }

    size_t estimate = 32;
    int iAdded = 0;
    int iNoTag = 0;
    const ReadOutcome o = xReadPending(b, rtu, a, iType, [&](const dbm::TypedItem& it) {
        const std::string_view tag = sTagOf(r, it.uAddress());
        // The counter moves only for untagged points, so at most the first two are logged with the
        // tag text.
        if (tag.empty() && iNoTag++ < 2 && r.pabTagNames != NO_TAG_TEXT) {
            vVxDiagLog(b, LOG_DETAIL, "NO TAGNAME for ", static_cast<int32_t>(it.uAddress()),
                       static_cast<int32_t>(r.pabTagNames.size()));
            vVxDiagHex(b, LOG_DETAIL, r.pabTagNames.data(), static_cast<int>(r.pabTagNames.size()));
        }
        if (b.bOnlyTagnames && tag.empty()) return;
        std::string name;
        if (!tag.empty()) {
            vMakeIgnitionTag(b, tag);
            name = b._sIA_Tag;
        } else {
            char num[16];
            // Untagged points are named by their address with at least five digits: 42 becomes
            // "00042".
            std::snprintf(num, sizeof num, "%05u", it.uAddress());
            name = num;
        }
        if (!bAddPointMetric(g.p, it, name.c_str())) return;
        ++iAdded;
        estimate += name.size() + 30 + uTypeExtra(it.uType());
    });
    if (o.bSendFailed) {
        vPrintf(b, "\nERROR:Getting RBE_TYPED Data: %s", std::strerror(errno));
        return;
    }
    // Tests the items read, not the metrics added: with bOnlyTagnames and no tagged point among
    // them, a birth without metrics is still published.
    if (o.iCounted == 0) {
        vVxDiagLog(b, LOG_DETAIL, "No DBIRTH msg sent for RTU / Alive", r.uRtu, static_cast<int32_t>(r.lRtuAlive));
        return;
    }
    bEncodeAndPublish(b, g.p, estimate, b.sDeviceTopic("DBIRTH", rtu), iAdded);
}

// One polling step for an RTU: first its state, then its changed points. A change of state uses up
// the step and returns true; false means a failure or nothing to send.
bool publish_ddata_message(Bridge& b, size_t rtu) {
    RTU_LIST& r = b.rtus[rtu];
    int32_t state = -1;
    const Status s = eRtuStatus(b, rtu, state);
    if (s == Status::SendFailed) {
        vPrintf(b, "\nERROR: Could not get RTU_NODE_STAT: %s", std::strerror(errno));
        return false;
    }
    if (s == Status::Short) {
        vPrintf(b, "\nERROR: failed reading RTU_NODE_STAT: %s\n", std::strerror(errno));
        return false;
    }
    if (s == Status::Error) {
        vPrintf(b, "ERROR: Could not get RTU-%d State\n", r.uRtu);
        return false;
    }
    const bool bStateAlive = bAliveState(state);
    if (r.lRtuAlive && !bStateAlive) {
        vPublishDeath(b, rtu);
        return true;
    }
    // The birth reads all points itself, so no device data follows it in the same step.
    if (!r.lRtuAlive) {
        if (!bStateAlive) return false;
        vVxDiagLog(b, LOG_STATUS, "From DEAD to ALIVE for RTU-> ", r.uRtu, r.uRtu);
        r.lRtuAlive = 1;
        publish_device_birth(b, rtu);
        return true;
    }

    int32_t iType = -1;
    const int32_t a = lGet_Next_Rbe_Reg(b, rtu, &iType);
    if (a <= 0) return false;
    PayloadGuard g;
    size_t estimate = 32;
    int iAdded = 0;
    xReadPending(b, rtu, a, iType, [&](const dbm::TypedItem& it) {
        if (b.bOnlyTagnames && sTagOf(r, it.uAddress()).empty()) return;
        // Tested before the payload is started, so a step that meets only skipped points never
        // calls get_next_payload.
        if (uSpbType(it.uType()) == SPB_UNKNOWN) return;
        if (!g.bStarted) g.vStart();
        // No name is given; the alias, which is the point address, ties the value to the metric
        // named in the birth.
        if (!bAddPointMetric(g.p, it, nullptr)) return;
        ++iAdded;
        estimate += 30 + uTypeExtra(it.uType());
    });
    if (iAdded == 0) return false;
    return bEncodeAndPublish(b, g.p, estimate, b.sDeviceTopic("DDATA", rtu), iAdded);
}

// Returns the address of the next pending point of the configured class, or -1 on any failure.
// *piType is written only on success, and piType may be null.
int32_t lGet_Next_Rbe_Reg(Bridge& b, size_t rtu, int32_t* piType) {
    const RTU_LIST& r = b.rtus[rtu];
    BridgeRbe rbe(b);
    ModuleMessage& m = rbe.rbe().message();
    // Address and type start at -1; xCheck fills q from the answer, and both are read back from it
    // below.
    dbm::RbeCheckRequest q{static_cast<int32_t>(r.uRtu), b.cfg.iRbeIndex, -1, -1};
    const dbm::RbeStep st = rbe.rbe().xCheck(r.iDbmMSQID, MT_RBE_CHECK, q);
    bool bSendFailed = false;
    const ssize_t n = rbe.lResult(st, r.iDbmMSQID, "RBE check", &bSendFailed);
    if (bSendFailed) {
        vVxDiagLog(b, LOG_STATUS, std::string("ERROR: Get_Next_Rbe_Reg(") + std::to_string(r.uRtu) +
                                      ") msgsnd(): " + std::strerror(errno));
        return -1;
    }
    if (n < 0) return -1;
    // The check's answer holds the request's four words.
    const dbm::Answer eA = st.eAnswer;
    if (eA == dbm::Answer::Refused) {
        vVxDiagLog(b, LOG_STATUS, "ERROR: Get_Next_Rbe_Reg() DBM", r.uChan, r.uRtu);
        return -1;
    }
    if (eA == dbm::Answer::NotReply) {
        vVxDiagLog(b, LOG_STATUS, "ERROR: Get_Next_Rbe_Reg() unexpected Cmd", r.uRtu, static_cast<int32_t>(m.uCmd));
        return -1;
    }
    if (eA != dbm::Answer::Good) {
        vVxDiagLog(b, LOG_STATUS, "ERROR: Get_Next_Rbe_Reg() msgrcv() too short", static_cast<int32_t>(n), 0);
        return -1;
    }
    if (piType) *piType = q.iType;
    return q.iAddress;
}

// ------------------------------------------------------------ measurement files

void publish_record_message(Bridge& b, size_t rtu, const std::string& sPath) {
    // Publishes the text of a whole file as one string metric of the point whose address follows
    // the "@" in the path. Nothing is sent for an RTU that is not alive, since its birth has to
    // come first.
    RTU_LIST& r = b.rtus[rtu];
    if (!r.lRtuAlive) return;
    const size_t at = sPath.find('@');
    if (at == std::string::npos) {
        vVxDiagLog(b, LOG_ERROR, "NO @RTDBREG in FILE Topic", r.uRtu, 0);
        return;
    }
    const uint32_t reg = static_cast<uint32_t>(std::strtoul(sPath.c_str() + at + 1, nullptr, 10));
    off_t size = 0;
    bool bRegular = false;
    if (!b.io.bStat(sPath, size, bRegular) || !bRegular) {
        vVxDiagLog(b, LOG_ERROR, "Could not open measurement file " + sPath, r.uRtu, static_cast<int32_t>(reg));
        return;
    }
    if (static_cast<size_t>(size) > saltrune::spb::SPB_RECORD_FILE_MAX) {
        vVxDiagLog(b, LOG_ERROR, "Measurement file larger than one payload, not published: " + sPath,
                   static_cast<int32_t>(size), static_cast<int32_t>(saltrune::spb::SPB_RECORD_FILE_MAX));
        return;
    }
    std::string text;
    // The limit is passed again because the size above is only that of the moment of the stat.
    if (!b.io.bReadFile(sPath, text, saltrune::spb::SPB_RECORD_FILE_MAX)) {
        vVxDiagLog(b, LOG_ERROR, "Could not open measurement file " + sPath, r.uRtu, static_cast<int32_t>(reg));
        return;
    }
    const std::string_view tag = sTagOf(r, reg);
    if (b.bOnlyTagnames && tag.empty()) return;
    std::string name;
    if (!tag.empty()) {
        vMakeIgnitionTag(b, tag);
        name = b._sIA_Tag;
    } else {
        char num[16];
        std::snprintf(num, sizeof num, "%05u", reg);
        name = num;
    }
    PayloadGuard g;
    g.vStart();
    SpbMetric m{};
    // The size includes the closing NUL, as for point strings. If init_metric fails the add is not
    // tried, and m is freed in either case.
    if (init_metric(&m, name.c_str(), true, reg, SPB_STRING, false, false, false, text.c_str(), text.size() + 1) != 0 ||
        add_metric_to_payload(&g.p, &m) != 0) {
        free_metric(&m);
        return;
    }
    // A name of 5 and a text of 1000 characters give 32 + 5 + 30 + 1000 + 2 = 1069 bytes.
    bEncodeAndPublish(b, g.p, 32 + name.size() + 30 + text.size() + 2, b.sDeviceTopic("DDATA", rtu), 1);
}

}  // namespace spbridge
