#include "link.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "saltrune/modbus_pdu.hpp"

using saltrune::modbus::bRtuCrcGood;
using saltrune::modbus::uRtuSeal;

namespace saltrune::plc {

size_t LinkFrame::uWrite(std::span<uint8_t> out) const {
    if (data.size() > 255 || out.size() < uSize()) return 0;
    ByteWriter w(out);
    w.u8(bSlave);
    w.u8(bType);
    w.u8(bSeq);
    w.u8(bFlag);
    w.u8(static_cast<uint8_t>(data.size()));
    w.bBytes(data.data(), data.size());
    if (!w.bOk()) return 0;
    return uRtuSeal(out.data(), w.uPos());
}

// ------------------------------------------------------------ dispatch

int WorkbenchLink::com_init(LinkPort* pPort, std::string_view sName, uint8_t uSlave) {
    char line[96];
    std::snprintf(line, sizeof line, "com_init > lv4_init(com,  %d... ) ", uSlave);
    s_.vTrace(1, line);
    pPort_ = pPort;
    eTransfer_ = Transfer::Idle;
    bFinTransport_ = false;
    uLastNumber_ = 0;
    uLastSize_ = 0;
    std::snprintf(line, sizeof line, "LV2_init mail=%.*s", static_cast<int>(std::min<size_t>(sName.size(), 64)),
                  sName.data());
    s_.vTrace(1, line);
    bComFail_ = pPort_ == nullptr;
    if (bComFail_) {
        s_.vError(KER_LINK_INIT, 0);
        return 255;
    }
    return 0;
}

int WorkbenchLink::com_read(uint8_t** ppRequest, uint8_t** ppAnswer) {
    if (bComFail_ || pPort_->iWaiting() <= 0) return 0;
    if (lv4_lec_trame() == 0) return 0;
    if (uLastSlave_ != s_.uRtuAddr()) return 0;
    size_t uLength = 0;
    switch (uTyp_) {
    case LT_SERVICE:
        *ppRequest = dem5_.data();
        *ppAnswer = rep5_.data();
        return 1;
    case LT_LOAD:
        uLength = lv5_load({dem5_.data(), uRequest_});
        break;
    case LT_CONTROL:
        uLength = lv5_session({dem5_.data(), uRequest_});
        break;
    default:
        s_.vError(KER_LINK_REQUEST, uTyp_);
        return 0;
    }
    if (lv4_ecr_trame(uLength, uTyp_) != 0) s_.vError(KER_LINK_SEND5, uTyp_);
    return 0;
}

void WorkbenchLink::com_write(size_t uLength) {
    if (bComFail_) return;
    if (lv4_ecr_trame(uLength, uTyp_) != 0) s_.vError(KER_LINK_SEND, uTyp_);
}

void WorkbenchLink::com_close() {
    if (pPort_) pPort_->vClose();
}

// ------------------------------------------------------------ layer 2

int WorkbenchLink::lv2_lec_trame(LinkFrame* pOut) {
    const int n = pPort_->iReceive(buffRec_);
    if (n < 2) return 0;
    const std::span<const uint8_t> frame(buffRec_.data(), static_cast<size_t>(n));
    uLastSlave_ = frame[0];
    // Workbench frames are checked like Modbus requests: a frame the line
    // spoiled must not start a download or a service.
    if (!bRtuCrcGood(frame)) {
        s_.vTrace(4, "lv2: frame with a bad check sum dropped");
        return 0;
    }
    if (frame[1] > LINK_MODBUS_LAST) {
        uEcrSize_ = 0;
        ByteReader r(frame);
        if (!pOut->bRead(r)) return 0;
        return n;
    }
    uEcrSize_ = s_.uModbus(frame.first(frame.size() - 2), std::span(buffEcr_).first(buffEcr_.size() - 2));
    if (uEcrSize_ > 0) lv2_ecr_trame(buffEcr_);
    uEcrSize_ = 0;
    return 0;
}

int WorkbenchLink::lv2_ecr_trame(std::span<uint8_t> buf) {
    const size_t uLength = uEcrSize_ != 0 ? uEcrSize_ : (buf.size() > 4 ? buf[4] + LINK_HEADER : buf.size());
    if (uLength + 2 > buf.size() || uLength == 0) return -1;
    buf[0] = uLastSlave_;
    const size_t uSize = uRtuSeal(buf.data(), uLength);
    return pPort_->iSend(buf.first(uSize));
}

// ------------------------------------------------------------ layer 3

int WorkbenchLink::lv3_lec_trame(LinkFrame* pOut) {
    if (lv2_lec_trame(pOut) == 0) return 0;
    if (pOut->bSeq != 0 && pOut->bSeq == uLastNumber_) {
        // A repeat: the last frame again, never a second execution.
        if (uLastSize_ > 0) {
            std::memcpy(sendBuf_.data(), lastBuf_.data(), uLastSize_);
            sendBuf_[1] = pOut->bType;
            lv2_ecr_trame(std::span(sendBuf_).first(uLastSize_));
        }
        return 0;
    }
    uLastNumber_ = pOut->bSeq;
    return 1;
}

int WorkbenchLink::lv3_ecr_trame(uint8_t uFlag, std::span<const uint8_t> seg, uint8_t uType) {
    const LinkFrame f{uLastSlave_, uType, uLastNumber_, uFlag, seg.first(std::min(seg.size(), LINK_SEGMENT))};
    const size_t uSize = f.uWrite(sendBuf_);
    if (uSize == 0) return -1;
    uLastSize_ = uSize;
    std::memcpy(lastBuf_.data(), sendBuf_.data(), uSize);
    return lv2_ecr_trame(std::span(sendBuf_).first(uSize));
}

// ------------------------------------------------------------ layer 4

int WorkbenchLink::iAck(uint8_t uType) {
    static constexpr uint8_t ACK[2] = {0, 0};
    return lv3_ecr_trame(0, ACK, uType);
}

void WorkbenchLink::vDrop(uint8_t uType) {
    s_.vError(KER_LINK_REQUEST, uType);
    eTransfer_ = Transfer::Idle;
    uRecu_ = 0;
    answer_ = {};
    space_ = {};
}

int WorkbenchLink::lv4_lec_trame() {
    int iResult = 0;
    do {
        bFinTransport_ = false;
        LinkFrame f;
        if (lv3_lec_trame(&f) == 0) return 0;
        uTyp_ = f.bType;
        iResult = 0;
        switch (f.bType) {
        case LT_CONTROL:
        case LT_SERVICE:
        case LT_LOAD:
        case LT_G:
            // A request ends an answer or a download left unfinished.
            if (eTransfer_ != Transfer::Request) {
                eTransfer_ = Transfer::Idle;
                uRecu_ = 0;
                answer_ = {};
                space_ = {};
            }
            if (f.data.size() > dem5_.size() - uRecu_) {
                vDrop(f.bType);
                return 0;
            }
            std::memcpy(dem5_.data() + uRecu_, f.data.data(), f.data.size());
            uRecu_ += f.data.size();
            if (bLastSegment(f.bFlag)) {
                eTransfer_ = Transfer::Idle;
                uRequest_ = uRecu_;
                iResult = static_cast<int>(uRecu_);
            } else {
                if (iAck(f.bType) != 0) return 0;
                eTransfer_ = Transfer::Request;
            }
            break;
        case LT_FETCH_D:
        case LT_FETCH_H:
            if (eTransfer_ == Transfer::Answer) {
                const bool bMore = answer_.size() > LINK_SEGMENT;
                const size_t k = std::min(answer_.size(), LINK_SEGMENT);
                const int rc = lv3_ecr_trame(bMore ? LINK_MORE : 0, answer_.first(k), f.bType);
                answer_ = answer_.subspan(k);
                if (!bMore) {
                    eTransfer_ = Transfer::Idle;
                    bFinTransport_ = true;
                }
                if (rc != 0) return 0;
            } else {
                // Nothing to fetch: a request the dispatch refuses.
                eTransfer_ = Transfer::Idle;
                uRecu_ = 0;
                uRequest_ = 0;
                iResult = static_cast<int>(f.data.size()) + 2;
            }
            break;
        case LT_DOWNLOAD:
            if (eTransfer_ == Transfer::Download) {
                if (f.data.size() > space_.size()) {
                    vDrop(f.bType);
                    return 0;
                }
                std::memcpy(space_.data(), f.data.data(), f.data.size());
                space_ = space_.subspan(f.data.size());
                if (bLastSegment(f.bFlag)) {
                    eTransfer_ = Transfer::Idle;
                    space_ = {};
                }
            }
            // Outside a download the segment has nowhere to go; it is still acked.
            if (iAck(f.bType) != 0) return 0;
            break;
        default:
            if (eTransfer_ == Transfer::Idle) {
                uRequest_ = 0;
                iResult = static_cast<int>(f.data.size()) + 2;
            }
            break;
        }
    } while (eTransfer_ != Transfer::Idle || bFinTransport_);
    return iResult;
}

int WorkbenchLink::lv4_ecr_trame(size_t uLength, uint8_t uType) {
    uLength = std::min(uLength, rep5_.size());
    const std::span<const uint8_t> all(rep5_.data(), uLength);
    if (uLength <= LINK_SEGMENT) return lv3_ecr_trame(0, all, uType);
    answer_ = all.subspan(LINK_SEGMENT);
    eTransfer_ = Transfer::Answer;
    return lv3_ecr_trame(LINK_MORE, all.first(LINK_SEGMENT), uType);
}

void WorkbenchLink::lv4_transfert(std::span<uint8_t> space) {
    space_ = space;
    answer_ = {};
    uRecu_ = 0;
    eTransfer_ = Transfer::Download;
}

// ------------------------------------------------------------ layer 5

size_t WorkbenchLink::lv5_load(std::span<const uint8_t> request) {
    ByteReader r(request);
    const uint8_t uKind = r.u8();
    r.sCString();  // the name: the workbench's, not ours
    const uint32_t uSize = r.u32be();
    uint8_t uStatus = 1;
    if (r.bOk() && (uKind == '1' || uKind == '2')) {
        const bool bImage = uKind == '1';
        if (!bImage || s_.uState() == KS_NONE) {
            const std::span<uint8_t> space =
                s_.xCreateSpace(uLastSlave_, bImage ? SPACE_APPLICATION : SPACE_SECOND_FILE, uSize);
            if (space.size() == uSize && (uSize == 0 || space.data() != nullptr)) {
                lv4_transfert(space);
                uStatus = 0;
            } else if (bImage) {
                s_.vError(KER_LINK_NO_SPACE, 0);
            }
        }
    }
    ByteWriter w(rep5_);
    w.u8(0);
    w.u8(uStatus);
    return w.uPos();
}

size_t WorkbenchLink::lv5_session(std::span<const uint8_t> request) {
    ByteReader r(request);
    const uint8_t uCode = r.u8();
    if (!r.bOk()) return 0;
    const uint8_t uState = s_.uState();
    const bool bRunning = uState == KS_RUNNING;
    ByteWriter w(rep5_);
    switch (uCode) {
    case 0:
        w.u8(uCode);
        w.u8(0);
        w.u8(bRunning ? 0 : 1);
        return w.uPos();
    case 20: {
        w.u8(uCode);
        w.u8(bRunning ? 0 : 1);
        w.u8(bRunning ? 0 : 1);
        uint8_t uRun = 0;
        if (bRunning) uRun = s_.bAtBreakpoint() ? 2 : (s_.uRunMode() == 0 ? 0 : 1);
        w.u8(uRun);
        return w.uPos();
    }
    case 10: {
        r.u8();
        const uint8_t uSub = r.u8();
        uint8_t uStatus = 0;
        if (!r.bOk()) {
            uStatus = 1;
        } else if (uSub == 1) {
            if (bRunning)
                s_.vSetState(KS_STOPPING);
            else
                uStatus = 1;
        } else if (uSub == 2) {
            if (uState == KS_NONE) {
                uStatus = s_.uLoadStored();
                if (uStatus == 0) s_.vSetState(KS_LINKED);
            } else {
                uStatus = 1;
            }
        } else if (uSub != 0) {
            uStatus = 1;
        }
        w.u8(uCode);
        w.u8(0);
        w.u8(uStatus);
        w.u8(0);
        w.u8(bRunning ? 3 : 0);
        w.bBytes(".X8M", 4);
        if (r.bOk() && uSub == 0) {
            std::string sName = s_.sAppName();
            if (sName.size() > 255) sName.resize(255);
            w.u8(static_cast<uint8_t>(sName.size()));
            w.sCString(sName);
        }
        // Other sub-codes end with the target name, without its zero.
        return w.bOk() ? w.uPos() : 0;
    }
    default:
        return 0;
    }
}

}  // namespace saltrune::plc
