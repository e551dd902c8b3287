#include "mail_link_port.hpp"

#include <algorithm>

#include "os_layer.hpp"

namespace saltrune::plc {

namespace {
constexpr int16_t LINK_BOX = 0;  // the only mail box is the link port
}

int MailLinkPort::iWaiting() {
    int16_t wLen = 0;
    const int16_t r = wMailStat(LINK_BOX, &wLen);
    return r > 0 ? r : 0;
}

int MailLinkPort::iReceive(std::span<uint8_t> buf) {
    int16_t wCode = 0;
    const uint16_t uMax = static_cast<uint16_t>(std::min<size_t>(buf.size(), UINT16_MAX));
    const int16_t r = wMailRecv(LINK_BOX, LINK_BOX, 0, &wCode, buf.data(), uMax);
    return r > 0 ? r : -1;
}

int MailLinkPort::iSend(std::span<const uint8_t> bytes) {
    if (xMailLink().iFd < 0) return -1;
    if (bytes.size() > UINT16_MAX) return -1;
    wMailSend(LINK_BOX, LINK_BOX, 0, 0, bytes.data(), static_cast<uint16_t>(bytes.size()));
    return 0;
}

}  // namespace saltrune::plc
