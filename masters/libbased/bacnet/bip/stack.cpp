// Network layer (NPCI), APDU dispatch to the application's handlers, the
// client's transactions and the device-address cache.
#include <cstring>

#include "bacnet.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace bacnet {

// ------------------------------------------------------------------ NPDU
bool npdu_encode(Encoder& e, const Address* dest, bool expecting_reply) {
    // Net 0 stands for the local network; the header then has just two octets. A null dest is
    // treated the same way.
    const bool bRouted = dest && dest->net != 0;
    uint8_t control = 0;
    if (bRouted) control |= 0x20;
    if (expecting_reply) control |= 0x04;
    // Protocol version, the only one npdu_decode accepts.
    e.u8(1);
    e.u8(control);
    if (bRouted) {
        e.u16be(dest->net);
        // A broadcast to a network (or to all) has no station address.
        const uint8_t len = dest->net == 0xFFFF ? 0 : dest->len;
        e.u8(len);
        e.bBytes(dest->adr, len);
        // For the address from bip_get_broadcast_address the complete header is 01 20 FF FF 00 FF.
        e.u8(255);  // hop count
    }
    return e.bOk();
}

// Returns the offset of the APDU or -1. Only net and len of dest are reset here; src changes only
// if the header names a source, so the caller has to preset it.
int npdu_decode(const uint8_t* p, size_t n, Address* dest, Address* src, NpduData& d) {
    saltrune::ByteReader r(p, n);
    d = NpduData{};
    if (r.u8() != 1) return -1;
    const uint8_t control = r.u8();
    d.network_message = (control & 0x80) != 0;
    d.expecting_reply = (control & 0x04) != 0;
    d.priority = control & 0x03;
    Address dummy;
    // The fields must be read even if the caller does not want them, since everything behind them
    // depends on the reader's position.
    Address& dd = dest ? *dest : dummy;
    dd.net = 0;
    dd.len = 0;
    if (control & 0x20) {
        dd.net = r.u16be();
        dd.len = r.u8();
        // Tested before the copy because the length comes from the wire and adr has a fixed size.
        if (dd.len > sizeof dd.adr) return -1;
        r.bBytes(dd.adr, dd.len);
    }
    if (control & 0x08) {
        Address dummy2;
        Address& ss = src ? *src : dummy2;
        ss.net = r.u16be();
        ss.len = r.u8();
        // A source station is never a broadcast.
        if (ss.net == 0 || ss.net == 0xFFFF || ss.len == 0 || ss.len > sizeof ss.adr) return -1;
        r.bBytes(ss.adr, ss.len);
    }
    // The hop count belongs to the destination but stands behind the source fields, so it cannot
    // be read in the first block.
    if (control & 0x20) d.hop_count = r.u8();
    // One check covers all the reads above; a header that ends too early is caught here.
    if (!r.bOk()) return -1;
    return static_cast<int>(r.uPos());
}

// ------------------------------------------------------------------ APDU
namespace {

// The tables are indexed by service number. Static storage starts them as null, which means "no
// handler".
ConfirmedHandler g_confirmed[CONFIRMED_SERVICES];
UnconfirmedHandler g_unconfirmed[UNCONFIRMED_SERVICES];
ConfirmedAckHandler g_ack[CONFIRMED_SERVICES];
SimpleAckHandler g_simpleAck[CONFIRMED_SERVICES];
ErrorHandler g_error[CONFIRMED_SERVICES];
AbortHandler g_abort = nullptr;
RejectHandler g_reject = nullptr;
UnrecognizedHandler g_unrecognized = nullptr;
uint16_t g_uTimeoutMs = 3000;
// Repeats after the first transmission, so 3 allows four sendings in all.
uint8_t g_uRetries = 3;

void vSendAbort(const Address& dest, uint8_t invoke_id, uint8_t reason, bool server) {
    uint8_t buf[32];
    Encoder e(buf, sizeof buf);
    npdu_encode(e, &dest, false);
    // Bit 0 tells the peer which side aborts: set when we refuse a request as server, clear when
    // we give up as client.
    e.u8(static_cast<uint8_t>(PDU_ABORT | (server ? 1 : 0)));
    e.u8(invoke_id);
    e.u8(reason);
    if (e.bOk()) bvlc_send_pdu(dest, buf, e.uPos());
}

// The transaction this response answers: the invoke id's, from its device.
bool bTsmAnswered(uint8_t invoke_id, const Address& src);

}  // namespace

void apdu_set_confirmed_handler(uint8_t s, ConfirmedHandler h) {
    // Service numbers beyond the table are ignored without notice.
    if (s < CONFIRMED_SERVICES) g_confirmed[s] = h;
}
void apdu_set_unconfirmed_handler(uint8_t s, UnconfirmedHandler h) {
    if (s < UNCONFIRMED_SERVICES) g_unconfirmed[s] = h;
}
void apdu_set_confirmed_ack_handler(uint8_t s, ConfirmedAckHandler h) {
    if (s < CONFIRMED_SERVICES) g_ack[s] = h;
}
void apdu_set_confirmed_simple_ack_handler(uint8_t s, SimpleAckHandler h) {
    if (s < CONFIRMED_SERVICES) g_simpleAck[s] = h;
}
void apdu_set_error_handler(uint8_t s, ErrorHandler h) {
    if (s < CONFIRMED_SERVICES) g_error[s] = h;
}
void apdu_set_abort_handler(AbortHandler h) { g_abort = h; }
void apdu_set_reject_handler(RejectHandler h) { g_reject = h; }
void apdu_set_unrecognized_service_handler_handler(UnrecognizedHandler h) { g_unrecognized = h; }

void apdu_clear_handlers() {
    for (size_t i = 0; i < CONFIRMED_SERVICES; ++i) {
        g_confirmed[i] = nullptr;
        g_ack[i] = nullptr;
        g_simpleAck[i] = nullptr;
        g_error[i] = nullptr;
    }
    for (auto& h : g_unconfirmed) h = nullptr;
    g_abort = nullptr;
    g_reject = nullptr;
    g_unrecognized = nullptr;
}

uint16_t apdu_timeout() { return g_uTimeoutMs; }
// Zero is raised to 1 ms.
void apdu_timeout_set(uint16_t ms) { g_uTimeoutMs = ms ? ms : 1; }
uint8_t apdu_retries() { return g_uRetries; }
void apdu_retries_set(uint8_t n) { g_uRetries = n; }

void apdu_handler(const Address& src, const uint8_t* apdu, size_t len) {
    if (!apdu || len < 2) return;
    // The high half is the PDU type, the low half holds flags that depend on it.
    const uint8_t type = apdu[0] & 0xF0;
    switch (type) {
    case PDU_CONFIRMED_REQUEST: {
        // An unsegmented request has four header octets: type, size limits, invoke id and service.
        // Its parameters start at offset 4.
        if (len < 4) return;
        const uint8_t invoke = apdu[2];
        // No segmented requests: this device's objects answer in one APDU.
        if (apdu[0] & 0x08) {
            vSendAbort(src, invoke, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED, true);
            return;
        }
        const uint8_t service = apdu[3];
        if (service < CONFIRMED_SERVICES && g_confirmed[service])
            g_confirmed[service](apdu + 4, len - 4, src, invoke);
        else if (g_unrecognized)
            g_unrecognized(apdu + 4, len - 4, src, invoke, service);
        return;
    }
    case PDU_UNCONFIRMED_REQUEST: {
        const uint8_t service = apdu[1];
        // An unknown unconfirmed service is dropped, as the sender expects no reply.
        if (service < UNCONFIRMED_SERVICES && g_unconfirmed[service]) g_unconfirmed[service](apdu + 2, len - 2, src);
        return;
    }
    case PDU_SIMPLE_ACK: {
        if (len < 3) return;
        const uint8_t invoke = apdu[1], service = apdu[2];
        // The transaction ends before the handler runs, so a handler that sends its next request
        // finds the slot free again.
        bTsmAnswered(invoke, src);
        if (service < CONFIRMED_SERVICES && g_simpleAck[service]) g_simpleAck[service](src, invoke);
        return;
    }
    case PDU_COMPLEX_ACK: {
        const uint8_t invoke = apdu[1];
        if (apdu[0] & 0x08) {
            // A segmented answer cannot be taken: the transaction ends failed.
            if (bTsmAnswered(invoke, src)) vSendAbort(src, invoke, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED, false);
            return;
        }
        if (len < 3) return;
        const uint8_t service = apdu[2];
        bTsmAnswered(invoke, src);
        if (service < CONFIRMED_SERVICES && g_ack[service]) g_ack[service](apdu + 3, len - 3, src, invoke);
        return;
    }
    case PDU_ERROR: {
        if (len < 3) return;
        const uint8_t invoke = apdu[1], service = apdu[2];
        const uint8_t* p = apdu + 3;
        size_t n = len - 3;
        // Some services wrap the error in context tag 0.
        if (n > 0 && p[0] == 0x0E) {
            ++p;
            --n;
        }
        uint64_t uClass = 0, uCode = 0;
        const int k = decode_application_enumerated(p, n, uClass);
        // An error that cannot be decoded leaves the transaction waiting, so the timer will repeat
        // the request.
        if (k < 0) return;
        if (decode_application_enumerated(p + k, n - static_cast<size_t>(k), uCode) < 0) return;
        bTsmAnswered(invoke, src);
        if (service < CONFIRMED_SERVICES && g_error[service])
            g_error[service](src, invoke, static_cast<uint32_t>(uClass), static_cast<uint32_t>(uCode));
        return;
    }
    case PDU_REJECT:
        if (len < 3) return;
        bTsmAnswered(apdu[1], src);
        if (g_reject) g_reject(src, apdu[1], apdu[2]);
        return;
    case PDU_ABORT:
        if (len < 3) return;
        bTsmAnswered(apdu[1], src);
        // The last argument tells whether the server side sent the abort.
        if (g_abort) g_abort(src, apdu[1], apdu[2], (apdu[0] & 1) != 0);
        return;
    default: return;  // segment acks: no segmentation here
    }
}

void npdu_handler(const Address& from, const uint8_t* pdu, size_t len) {
    Address dest;
    Address src = from;
    // Zero marks a local sender. If the header names a source network, npdu_decode fills these
    // fields while the MAC stays that of the router, so a reply to src goes to the router with the
    // final station in its header.
    src.net = 0;
    src.len = 0;
    NpduData d;
    const int off = npdu_decode(pdu, len, &dest, &src, d);
    if (off < 0 || d.network_message) return;  // no router functions here
    // Not a router: only local traffic and global broadcasts are ours.
    if (dest.net != 0 && dest.net != 0xFFFF) return;
    apdu_handler(src, pdu + off, len - static_cast<size_t>(off));
}

// ------------------------------------------------------------------- TSM
namespace {

enum class TxnState : uint8_t { Idle, AwaitConfirmation, Failed };
// One outstanding confirmed request with a full copy of its NPDU for the repeats. It goes from
// Idle to AwaitConfirmation and back to Idle on an answer, or to Failed once the retries are used
// up. A Failed entry keeps its slot until tsm_free_invoke_id or tsm_init releases it.
struct Transaction {
    TxnState state = TxnState::Idle;
    uint8_t invoke_id = 0;
    uint8_t retry = 0;
    // Milliseconds left until the next repeat or the failure.
    uint32_t timer_ms = 0;
    Address dest;
    size_t len = 0;
    uint8_t pdu[MAX_MPDU];
};
constexpr size_t kTransactions = 16;
Transaction g_txn[kTransactions];
uint8_t g_uNextInvoke = 1;

// Finds waiting and failed transactions. Id 0 belongs to none, since the send functions return it
// when nothing was sent.
Transaction* pTxn(uint8_t id) {
    if (id == 0) return nullptr;
    for (auto& t : g_txn)
        if (t.state != TxnState::Idle && t.invoke_id == id) return &t;
    return nullptr;
}

bool bTsmAnswered(uint8_t invoke_id, const Address& src) {
    Transaction* t = pTxn(invoke_id);
    // An answer from another device does not end this device's transaction.
    if (!t || t->state != TxnState::AwaitConfirmation || !address_match(t->dest, src)) return false;
    t->state = TxnState::Idle;
    t->invoke_id = 0;
    return true;
}

}  // namespace

// Forgets every running transaction without telling anyone. A first id of 0 is replaced by 1.
void tsm_init(uint8_t first) {
    for (auto& t : g_txn) {
        t.state = TxnState::Idle;
        t.invoke_id = 0;
    }
    g_uNextInvoke = first ? first : 1;
}

// A free slot and invoke id; false when every slot is busy.
bool tsm_take(uint8_t& id, size_t& slot) {
    // Stays at kTransactions when no slot is idle.
    size_t k = kTransactions;
    for (size_t i = 0; i < kTransactions; ++i)
        if (g_txn[i].state == TxnState::Idle) {
            k = i;
            break;
        }
    if (k == kTransactions) return false;
    // At least one slot is idle here, so at most 15 ids are taken and a free one turns up within
    // 16 tries.
    for (int tries = 0; tries < 255; ++tries) {
        const uint8_t c = g_uNextInvoke;
        // Runs from 1 to 255 and skips 0 on the wrap: after 255 comes 1.
        g_uNextInvoke = static_cast<uint8_t>(g_uNextInvoke == 255 ? 1 : g_uNextInvoke + 1);
        if (!pTxn(c)) {
            id = c;
            // The slot is only named, not reserved; it stays Idle until tsm_send_confirmed fills
            // it. Another tsm_take in between would return the same slot.
            slot = k;
            return true;
        }
    }
    return false;
}

bool tsm_send_confirmed(const Address& dest, const uint8_t* pdu, size_t len, uint8_t id, size_t slot) {
    Transaction& t = g_txn[slot];
    if (len > sizeof t.pdu) return false;
    // Sent before the slot is filled, so a failed send leaves it Idle and there is nothing to
    // undo.
    if (bvlc_send_pdu(dest, pdu, len) < 0) return false;
    t.state = TxnState::AwaitConfirmation;
    t.invoke_id = id;
    t.retry = 0;
    t.timer_ms = apdu_timeout();
    t.dest = dest;
    t.len = len;
    std::memcpy(t.pdu, pdu, len);
    return true;
}

// Needs the milliseconds since the last call. With a 3000 ms timeout, 3 retries and calls every
// 1000 ms, the request is repeated after 3, 6 and 9 s and fails after 12 s.
void tsm_timer_milliseconds(uint32_t ms) {
    for (auto& t : g_txn) {
        if (t.state != TxnState::AwaitConfirmation) continue;
        if (t.timer_ms > ms) {
            t.timer_ms -= ms;
            continue;
        }
        if (t.retry < apdu_retries()) {
            ++t.retry;
            t.timer_ms = apdu_timeout();
            // Repeats the stored octets with the same invoke id. The result is not checked: a send
            // that fails uses up a retry and the timer goes on.
            bvlc_send_pdu(t.dest, t.pdu, t.len);
        } else {
            t.state = TxnState::Failed;
        }
    }
}

// True once an answer has ended the transaction, and for id 0. A failed request is not free yet,
// so a waiting caller must also ask tsm_invoke_id_failed.
bool tsm_invoke_id_free(uint8_t id) { return pTxn(id) == nullptr; }

bool tsm_invoke_id_failed(uint8_t id) {
    const Transaction* t = pTxn(id);
    return t && t->state == TxnState::Failed;
}

// Also gives up a request that is still waiting; an answer that comes later then matches no
// transaction.
void tsm_free_invoke_id(uint8_t id) {
    if (Transaction* t = pTxn(id)) {
        t->state = TxnState::Idle;
        t->invoke_id = 0;
    }
}

// --------------------------------------------------------- address cache
namespace {
// An entry that is used but not bound stands for a device somebody asked for whose I-Am has not
// come yet.
struct Binding {
    bool used = false;
    bool bound = false;
    uint32_t device = 0;
    unsigned max_apdu = 0;
    Address addr;
    // A sequence number taken from g_uAge, not a time; the smallest value is the entry longest
    // unused.
    uint32_t age = 0;
};
constexpr size_t kBindings = 64;
Binding g_bind[kBindings];
uint32_t g_uAge = 0;

Binding* pBinding(uint32_t device) {
    for (auto& b : g_bind)
        if (b.used && b.device == device) return &b;
    return nullptr;
}
}  // namespace

void address_init() {
    for (auto& b : g_bind) b = Binding{};
}

// True if the address is known; max_apdu and src may be null. Otherwise the device is noted as
// wanted, and a later I-Am completes the entry.
bool address_bind_request(uint32_t device, unsigned* max_apdu, Address* src) {
    if (device > MAX_INSTANCE) return false;
    Binding* b = pBinding(device);
    if (b && b->bound) {
        if (max_apdu) *max_apdu = b->max_apdu;
        if (src) *src = b->addr;
        b->age = ++g_uAge;
        return true;
    }
    // Already wanted. The age is not renewed, so a device that does not answer drifts towards
    // replacement.
    if (b) return false;
    // Wanted from now on: the oldest entry makes room when the table is full.
    Binding* slot = nullptr;
    for (auto& x : g_bind)
        if (!x.used) {
            slot = &x;
            break;
        }
    if (!slot) {
        // Bound and merely wanted entries compete alike by age. A device pushed out has to be
        // requested and heard again.
        slot = &g_bind[0];
        for (auto& x : g_bind)
            if (x.age < slot->age) slot = &x;
    }
    *slot = Binding{};
    slot->used = true;
    slot->device = device;
    slot->age = ++g_uAge;
    return false;
}

void address_add_binding(uint32_t device, unsigned max_apdu, const Address& src) {
    // Only devices asked for are bound, so that strangers' I-Ams cannot fill the table.
    Binding* b = pBinding(device);
    if (!b) return;
    // A further I-Am from a bound device overwrites the entry, which follows a device to a new
    // address.
    b->bound = true;
    b->max_apdu = max_apdu;
    b->addr = src;
}

void address_remove_device(uint32_t device) {
    if (Binding* b = pBinding(device)) *b = Binding{};
}

// ---------------------------------------------------------- client sends
bool tsm_take(uint8_t& id, size_t& slot);
bool tsm_send_confirmed(const Address& dest, const uint8_t* pdu, size_t len, uint8_t id, size_t slot);

namespace {

// Max-APDU code of a confirmed request: 1476 octets, no segments.
constexpr uint8_t kMaxApduCode = 0x05;

// Returns the invoke id, or 0 if nothing was sent. The first call for an unknown device returns 0
// but marks it as wanted; no Who-Is goes out from here, so the caller has to see to that and try
// again once the I-Am has arrived.
uint8_t uSendConfirmed(uint32_t device, uint8_t service, bool (*body)(Encoder&, const void*), const void* ctx) {
    Address dest;
    unsigned max_apdu = 0;
    if (!bip_valid() || !address_bind_request(device, &max_apdu, &dest)) return 0;
    uint8_t id = 0;
    size_t slot = 0;
    if (!tsm_take(id, slot)) return 0;
    uint8_t buf[MAX_MPDU];
    Encoder e(buf, sizeof buf);
    npdu_encode(e, &dest, true);
    // Remembered because the device's limit counts the APDU alone, without the network header.
    const size_t apdu_at = e.uPos();
    e.u8(PDU_CONFIRMED_REQUEST);
    e.u8(kMaxApduCode);
    e.u8(id);
    e.u8(service);
    // Leaving here or below needs no cleanup, because the slot has not been filled yet; just one
    // invoke id is skipped.
    if (!body(e, ctx) || !e.bOk()) return 0;
    // A limit of 0 means unknown and switches the check off.
    if (max_apdu && e.uPos() - apdu_at > max_apdu) {
        saltrune::vDiagLogEach(DIAG_STATUS, "BACnet request of %zu octets exceeds the device's %u", e.uPos() - apdu_at, max_apdu);
        return 0;
    }
    return tsm_send_confirmed(dest, buf, e.uPos(), id, slot) ? id : 0;
}

struct RpArgs {
    uint16_t type;
    uint32_t instance, property, index;
};
// Shared by both services, as WriteProperty starts with the same three fields. The index is left
// out for ARRAY_ALL.
bool bRpBody(Encoder& e, const void* p) {
    const auto& a = *static_cast<const RpArgs*>(p);
    encode_context_object_id(e, 0, a.type, a.instance);
    encode_context_enumerated(e, 1, a.property);
    if (a.index != ARRAY_ALL) encode_context_unsigned(e, 2, a.index);
    return e.bOk();
}

struct WpArgs {
    RpArgs rp;
    const ApplicationValue* values;
    size_t n;
    uint8_t priority;
};
bool bWpBody(Encoder& e, const void* p) {
    const auto& a = *static_cast<const WpArgs*>(p);
    bRpBody(e, &a.rp);
    encode_opening_tag(e, 3);
    // Several values are written one after the other inside a single pair of tag 3 brackets, which
    // is how a whole array or list is written.
    for (size_t i = 0; i < a.n; ++i)
        if (!bacapp_encode_application_data(e, a.values[i])) return false;
    encode_closing_tag(e, 3);
    // Left out for NO_PRIORITY, in which case the device applies its default priority.
    if (a.priority != NO_PRIORITY) encode_context_unsigned(e, 4, a.priority);
    return e.bOk();
}

// Needs neither a transaction nor a binding, and it does not report a failed send.
void vSendUnconfirmedBroadcast(uint8_t service, bool (*body)(Encoder&, const void*), const void* ctx) {
    if (!bip_valid()) return;
    Address dest;
    bip_get_broadcast_address(dest);
    uint8_t buf[64];
    Encoder e(buf, sizeof buf);
    npdu_encode(e, &dest, false);
    e.u8(PDU_UNCONFIRMED_REQUEST);
    e.u8(service);
    if (body(e, ctx) && e.bOk()) bvlc_send_pdu(dest, buf, e.uPos());
}

}  // namespace

uint8_t Send_Read_Property_Request(uint32_t device, uint16_t type, uint32_t instance, uint32_t property,
                                   uint32_t index) {
    const RpArgs a{type, instance, property, index};
    // The address of a local is enough, as the body runs before uSendConfirmed returns; repeats
    // use the encoded copy.
    return uSendConfirmed(device, SERVICE_READ_PROPERTY, bRpBody, &a);
}

uint8_t Send_Write_Property_Request(uint32_t device, uint16_t type, uint32_t instance, uint32_t property,
                                    const ApplicationValue* values, size_t n, uint8_t priority, uint32_t index) {
    // A write without a value is refused before an invoke id is spent.
    if (!values || n == 0) return 0;
    const WpArgs a{{type, instance, property, index}, values, n, priority};
    return uSendConfirmed(device, SERVICE_WRITE_PROPERTY, bWpBody, &a);
}

void Send_WhoIs(int32_t low, int32_t high) {
    struct Limits {
        int32_t low, high;
    } l{low, high};
    // The lambda captures nothing so that it converts to the plain function pointer; the limits
    // travel through the context argument.
    vSendUnconfirmedBroadcast(
        SERVICE_WHO_IS,
        [](Encoder& e, const void* p) {
            const auto& x = *static_cast<const Limits*>(p);
            // A negative limit on either side leaves the body empty, and the Who-Is then asks all
            // devices: -1 and -1, but also 5 and -1.
            if (x.low >= 0 && x.high >= 0) {
                encode_context_unsigned(e, 0, static_cast<uint32_t>(x.low));
                encode_context_unsigned(e, 1, static_cast<uint32_t>(x.high));
            }
            return e.bOk();
        },
        &l);
}

void Send_I_Am() {
    vSendUnconfirmedBroadcast(
        SERVICE_I_AM,
        [](Encoder& e, const void*) {
            // The order of the four fields is fixed and is the one handler_i_am_bind reads on the
            // other side.
            encode_application_object_id(e, OBJECT_DEVICE, Device_Object_Instance_Number());
            encode_application_unsigned(e, MAX_APDU);
            encode_application_enumerated(e, SEGMENTATION_NONE);
            encode_application_unsigned(e, Device_Vendor_Identifier());
            return e.bOk();
        },
        nullptr);
}

}  // namespace bacnet
