/*
 * Collects modem bytes into a frame and reports when one is complete, by end bytes or by a routed
 * packet. With routing on, bByte steps through header text, optional line ends, optional size word
 * and packet bytes, then hands the packet to the route callback. Packet bytes are taken out of the
 * frame, so the channels do not get them. Frame ends and overflows both put the routing steps back
 * to their start. bPassable is applied to finished frames.
 */
#include "modem_frame.hpp"

#include <algorithm>
#include <cstring>

#include "saltrune/crc16.hpp"

namespace dialfb {

ModemFrame::ModemFrame(const ModemFrameSetup& s) : s_(s) {
    if (s_.uMaxMsg < 1) s_.uMaxMsg = 1;
    if (s_.sHeader.size() > 67) s_.sHeader.resize(67);
    if (s_.lEnd1 > 0) iEndBytes_ = s_.lEnd2 > 0 ? 2 : 1;
    // An empty header would match at once, so routing is switched off.
    if (s_.sHeader.empty()) s_.bRoute = false;
    vRouteReset();
}

void ModemFrame::vRouteReset() {
    bFound_ = false;
    routeBuf_.clear();
    uExpect_ = ROUTE_MAX;
    uSearch_ = 0;
    // Each counter runs from 2 to 4 while its step is active; 0 skips the step.
    iCrLf_ = s_.bCrLf ? 2 : 0;
    iSize_ = s_.bSize ? 2 : 0;
}

bool ModemFrame::bByte(uint8_t b) {
    buf_.push_back(b);
    if (buf_.size() >= s_.uMaxMsg) {
        buf_.clear();  // overflow: the frame is dropped, collection starts afresh
        vRouteReset();
        return false;
    }
    bool bPacket = false;
    if (s_.bRoute) {
        const size_t H = s_.sHeader.size();
        if (!bFound_) {
            if (buf_.size() >= uSearch_ + H) {
                // Without a match the last H - 1 bytes are searched again, as a header may be
                // split: with H = 3 and 10 bytes, the next search starts at 8.
                auto it = std::search(buf_.begin() + static_cast<long>(uSearch_), buf_.end(), s_.sHeader.begin(),
                                      s_.sHeader.end());
                if (it != buf_.end()) bFound_ = true;
                else uSearch_ = buf_.size() - H + 1;
            }
        } else if (iCrLf_ == 2 || iCrLf_ == 3) {
            if (b == '\r' || b == '\n') {
                ++iCrLf_;
            } else {
                iCrLf_ = 2;
                bFound_ = false;
                uSearch_ = buf_.size();
            }
        } else if (iSize_ == 2 || iSize_ == 3) {
            if (++iSize_ == 4 && buf_.size() >= 2) {
                const size_t n = buf_.size();
                // Low byte first: 05 00 means 5 packet bytes, or 7 with the CRC.
                size_t len = buf_[n - 2] | (static_cast<size_t>(buf_[n - 1]) << 8);
                if (s_.bCrc) len += 2;
                if (len == 0 || len > ROUTE_MAX) {
                    bFound_ = false;
                    uSearch_ = buf_.size();
                    iSize_ = 2;
                    iCrLf_ = s_.bCrLf ? 2 : 0;
                } else {
                    uExpect_ = len;
                }
            }
        } else {
            // Packet bytes: what came before them is not the channels'.
            buf_.clear();
            if (routeBuf_.size() < ROUTE_MAX) routeBuf_.push_back(b);
            if (routeBuf_.size() >= uExpect_) {
                // A CRC taken over data and its own CRC is 0 when intact. Otherwise the packet is
                // dropped, yet the frame still ends.
                if (s_.bCrc && uVxCrc16(nullptr, routeBuf_.data(), static_cast<uint16_t>(routeBuf_.size()), 0xFFFF))
                    routeBuf_.clear();
                bPacket = true;
            }
            if (!bPacket) return false;
        }
    }
    bool bEnd = bPacket;
    if (!bEnd && iEndBytes_ == 1 && b == s_.lEnd1) bEnd = true;
    if (!bEnd && iEndBytes_ == 2 && buf_.size() >= 2 && b == s_.lEnd2 && buf_[buf_.size() - 2] == s_.lEnd1)
        bEnd = true;
    if (!bEnd) return false;
    if (bFound_) {
        if (!s_.bCrc) uExpect_ = routeBuf_.size();
        if (!routeBuf_.empty() && routeBuf_.size() == uExpect_ && route)
            route(routeBuf_.data(), routeBuf_.size() - (s_.bCrc ? 2 : 0));
    }
    vRouteReset();
    return true;
}

bool bPassable(const std::vector<uint8_t>& f, int32_t lMin) {
    if (static_cast<int64_t>(f.size()) < lMin) return false;
    // "+++" is the modem escape sequence and is not passed on.
    return !(f.size() == 3 && std::memcmp(f.data(), "+++", 3) == 0);
}

}  // namespace dialfb
