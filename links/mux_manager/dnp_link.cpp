// DNP3 link arbitration: what each DNP3 host and its outstation still wait
// for, the outstations' link-status requests answered on the shared line,
// and every DNP3 frame routed to the host it is addressed to.
#include <algorithm>

#include "mux.hpp"
#include "saltrune/diag.hpp"

namespace mux {

namespace {

// The first of bit 0, bit 3, bit 1, bit 2 that is set.
uint16_t wClearOne(uint16_t w) {
    // The order of the list is the order of giving up: 0x000A loses bit 3 first and becomes
    // 0x0002. Zero stays zero.
    for (uint16_t b : {uint16_t{1}, uint16_t{8}, uint16_t{2}, uint16_t{4}})
        if (w & b) return static_cast<uint16_t>(w & ~b);
    return w;
}

}  // namespace

// Works out from the n bytes just read from host i what is still owed on both sides; the bytes
// have already been forwarded. Gives 2 while the outstation waits for something from this host, 1
// when nothing is open, which lets the polling pass go straight on to the next host, and 0 when
// only the host is waiting.
int Mux::iDnpHostSide(int i, size_t n) {
    Host& h = hosts[static_cast<size_t>(i)];
    DnpLinkState& d = h.dnp;
    // DNP3 replies are matched by address, not by key value. The key marks the host as waiting and
    // carries the time from which it ages.
    if (d.wMastWants) vSetKey(h, 100);
    size_t uPos = 0;
    while (uPos < n) {
        DnpFrameInfo x;
        const size_t uRest = wProcessDNP(h.buf.data() + uPos, n - uPos, x);
        if (x.wFrameLength == 0) {
            vVxDiagLog(DIAG_DISPLAY, "%d garbage bytes on %s", static_cast<int>(n - uPos), h.cfg.acComment);
            vVxDiagHex(DIAG_DUMP, h.buf.data() + uPos, static_cast<uint16_t>(n - uPos));
            break;
        }
        // iDnpTarget later matches a reply's destination against this source address, so the last
        // frame a host sent decides what it receives.
        d.wDest = x.wDest;
        d.wSource = x.wSource;
        d.bKnown = true;
        if (!x.bPrm) {
            // One secondary frame settles one debt: with both bits set, the reset confirmation
            // goes first and the link confirmation stays open.
            d.wSlavWants &= static_cast<uint16_t>((d.wSlavWants & SLAV_RESET_CONFIRM) ? ~SLAV_RESET_CONFIRM : ~SLAV_LINK_CONFIRM);
            if (!d.wMastWants && !d.wSlavWants) {
                vVxDiagLog(DIAG_DISPLAY, "Last Host ACK");
                h.wKey = KEY_NONE;
            }
        } else if (!x.bUserData) {
            if (x.bLinkFunc == 9) {
                d.wMastWants |= WANT_LINK_STATUS;
                vSetKey(h, 155);
            } else if (x.bLinkFunc == 0) {
                // A plain assignment: a link reset discards whatever the host was waiting for
                // before.
                d.wMastWants = WANT_LINK_CONFIRM;
                vSetKey(h, 100);
                vVxDiagLog(DIAG_DISPLAY, "Master waiting on ACK, KeyByte=0x%x", h.wKey);
            }
        } else if (x.bAppFunc == 0) {
            // A continuation cannot get here, because its function code has been replaced by 132.
            d.wSlavWants &= static_cast<uint16_t>(~SLAV_APP_CONFIRM);
            if (!d.wMastWants && !d.wSlavWants) {
                vVxDiagLog(DIAG_DISPLAY, "Last Host CONF");
                h.wKey = KEY_NONE;
            }
        } else if (x.bFir) {
            const size_t kp = static_cast<size_t>(std::max(h.cfg.lKeyPosition, 0));
            vSetKey(h, kp < h.buf.size() ? h.buf[kp] : 0);
            // A first fragment opens a new exchange, so old wants are dropped. A single-fragment
            // read without confirmations leaves just WANT_RESPONSE and the result is 0; without
            // FIN the rest of the request is still due and the result is 2.
            d.wMastWants = d.wSlavWants = 0;
            if (x.bLinkConfirm) d.wMastWants |= WANT_LINK_CONFIRM;
            if (x.bCon) d.wMastWants |= WANT_APP_CONFIRM;
            if (x.bFin) d.wMastWants |= WANT_RESPONSE;
            else d.wSlavWants |= SLAV_REQUEST_REST;
        } else {
            if (x.bFin) d.wSlavWants &= static_cast<uint16_t>(~SLAV_REQUEST_REST);
            else d.wSlavWants |= SLAV_REQUEST_REST;
            if (x.bLinkConfirm) d.wMastWants |= WANT_LINK_CONFIRM;
            if (x.bCon) d.wMastWants |= WANT_APP_CONFIRM;
            if (x.bFin) d.wMastWants |= WANT_RESPONSE;
            h.lKeyAt = io_.lNowMs();
        }
        // uRest counts from the end of the read: with n = 40, uPos = 10 and a 15-byte frame there,
        // uRest is 15 and uPos becomes 25.
        uPos = n - uRest;
    }
    if (d.wSlavWants) return 2;
    if (!d.wMastWants) {
        vVxDiagLog(DIAG_DISPLAY, "Mast/Slave Finished");
        h.wKey = KEY_NONE;
        return 1;
    }
    return 0;
}

// Runs when a poll of the host found no bytes. Giving up one want per empty poll keeps a silent
// host from holding its place in the polling order for good.
void Mux::vDnpAgeSlave(Host& h) {
    if (!h.dnp.wSlavWants) return;
    vVxDiagLog(DIAG_DISPLAY, "Resetting SlavWants=%x", h.dnp.wSlavWants);
    h.dnp.wSlavWants = wClearOne(h.dnp.wSlavWants);
}

void Mux::vDnpLocalLinkStatus() {
    uint8_t a[10];
    // Exactly ten bytes are left to the test of the front below. The answer is built before the
    // request is removed, since it reads the addresses from the shared buffer.
    if (uFill > 10 && bDnpLinkStatusRequest(shared.data() + uFill - 10)) {
        vDnpLinkStatusAnswer(shared.data() + uFill - 10, a);
        if (iSharedFd >= 0) io_.vWrite(iSharedFd, a, sizeof a);
        vVxDiagLog(DIAG_DISPLAY, "Sending 10 Link Ack Bytes (End)");
        vVxDiagHex(DIAG_DUMP, a, sizeof a);
        vRemove(uFill - 10, 10);  // answered here: no copies
    }
    if (uFill >= 10 && bDnpLinkStatusRequest(shared.data())) {
        vDnpLinkStatusAnswer(shared.data(), a);
        if (iSharedFd >= 0) io_.vWrite(iSharedFd, a, sizeof a);
        vVxDiagLog(DIAG_DISPLAY, "Sending 10 Link Ack Bytes (front)");
        vVxDiagHex(DIAG_DUMP, a, sizeof a);
        // Unlike the request at the end, this one goes through wStripAndXmit, so gluttons and
        // spies still get a copy.
        wStripAndXmit(HOST_NONE, 0, 10, NO_HOST);
    }
}

// Several hosts may use the same DNP3 address, so one with a key set is preferred and the first
// match is the fallback; -1 means no match. Testing bKnown keeps out a host that has not yet shown
// its address.
int Mux::iDnpTarget(uint16_t wDest) const {
    int iAny = -1;
    for (size_t k = 0; k < hosts.size(); ++k) {
        const Host& h = hosts[k];
        if (h.cfg.lType != HOST_DNP3 || h.buf.empty() || !h.dnp.bKnown || h.dnp.wSource != wDest) continue;
        if (h.wKey != KEY_NONE) return static_cast<int>(k);
        if (iAny < 0) iAny = static_cast<int>(k);
    }
    return iAny;
}

// The counterpart of iDnpHostSide for a frame from the shared line: an answer clears what the host
// waited for, and a frame that asks for a confirmation sets what the host now owes.
void Mux::vDnpShared(int i, const DnpFrameInfo& x) {
    Host& h = hosts[static_cast<size_t>(i)];
    DnpLinkState& d = h.dnp;
    if (!x.bPrm) {
        d.wMastWants &= static_cast<uint16_t>((d.wMastWants & WANT_LINK_STATUS) ? ~WANT_LINK_STATUS : ~WANT_LINK_CONFIRM);
        if (!d.wMastWants && !d.wSlavWants) h.wKey = KEY_NONE;
    } else if (!x.bUserData) {
        if (x.bLinkFunc == 0) {
            d.wSlavWants |= SLAV_RESET_CONFIRM;
        } else {
            vVxDiagLog(DIAG_DISPLAY, "UNEXPECTED FncCod=%d, Reset Flags", x.bLinkFunc);
            h.wKey = KEY_NONE;
            d.wMastWants = d.wSlavWants = 0;
        }
    } else if (x.bAppFunc != 0) {
        if (x.bLinkConfirm) d.wSlavWants |= SLAV_LINK_CONFIRM;
        if (x.bCon) d.wSlavWants |= SLAV_APP_CONFIRM;
        // A response in several fragments keeps the host waiting until the one with FIN arrives.
        if (x.bFin) d.wMastWants &= static_cast<uint16_t>(~WANT_RESPONSE);
        else d.wMastWants |= WANT_RESPONSE;
    } else {
        d.wMastWants &= static_cast<uint16_t>(~WANT_APP_CONFIRM);
        if (!d.wMastWants && !d.wSlavWants) h.wKey = KEY_NONE;
    }
}

void Mux::vDnpRoute() {
    while (uFill > 0) {
        DnpFrameInfo x;
        const size_t uRest = wProcessDNP(shared.data(), uFill, x);
        if (x.wFrameLength == 0) {
            // Bytes that can start no frame go with the clean-up.
            const size_t j = uDnpJunkPrefix(shared.data(), uFill);
            if (j > 0) lE = std::min<int32_t>(lE, static_cast<int32_t>(std::min<size_t>(j, E_NONE)));
            return;
        }
        // Stray bytes in front of the frame stay in the buffer for now. With 4 of them lE becomes
        // 4, the frame is cut out at offset 4, and vRouteShared drops the 4 bytes later.
        lE = std::min<int32_t>(lE, static_cast<int32_t>(x.wSkipped));
        const int t = iDnpTarget(x.wDest);
        if (t < 0) {
            vVxDiagLog(DIAG_DISPLAY, "DNP3 frame to %d from %d fits no host, dropped %d bytes", x.wDest, x.wSource,
                       static_cast<int>(x.wFrameLength));
            wStripAndXmit(HOST_NONE, x.wSkipped, x.wFrameLength, NO_HOST);
        } else {
            Host& h = hosts[static_cast<size_t>(t)];
            if (x.wSource != h.dnp.wDest || x.wDest != h.dnp.wSource)
                vVxDiagLog(DIAG_DISPLAY, "ERROR: Addresses %d/%d vs %d/%d", h.dnp.wDest, h.dnp.wSource, x.wSource,
                           x.wDest);
            wStripAndXmit(HOST_DNP3, x.wSkipped, x.wFrameLength, t);
            h.bGotFrame = true;
            if (h.wKey != KEY_NONE) h.lKeyAt = io_.lNowMs();
            // Comes after the delivery, which leaves a DNP3 host's key alone, so the wants alone
            // decide whether the key is cleared.
            vDnpShared(t, x);
        }
        if (uRest == 0) return;
    }
}

void Mux::vDnpWaitHost(int i) {
    Host& h = hosts[static_cast<size_t>(i)];
    // Blocks the polling loop for up to 100 * 10 ms, about a second, and ends early once the host
    // has bytes waiting.
    for (int k = 0; k < 100; ++k) {
        io_.vSleepMs(10);
        if (h.fd >= 0 && io_.iWaiting(h.fd) > 0) return;
    }
    if (!h.dnp.wMastWants) return;
    vVxDiagLog(DIAG_DISPLAY, "Resetting MastWants=%x", h.dnp.wMastWants);
    h.dnp.wMastWants = wClearOne(h.dnp.wMastWants);
}

void Mux::vScanDnp() {
    // Runs before the routing so that link status requests at either end of the buffer are
    // answered here and not passed to a host.
    vDnpLocalLinkStatus();
    for (Host& h : hosts) h.bGotFrame = false;
    vDnpRoute();
    for (size_t k = 0; k < hosts.size(); ++k)
        if (hosts[k].cfg.lType == HOST_DNP3 && hosts[k].bGotFrame && hosts[k].dnp.wSlavWants)
            vDnpWaitHost(static_cast<int>(k));
}

}  // namespace mux
