// Whether an RTU answers, as its polls tell. The link layer or the engine
// notes the reason of a failed exchange where it understands it (a refused
// connection, silence past the time-out, an exception, a bad check); after
// each poll the skeleton turns the outcome into the RTU's state and logs a
// change once, with the RTU's address and the reason, never per poll; the
// line of its return counts the failed polls in between.
#pragma once

#include <cstddef>
#include <cstdint>

namespace master {

struct RtuNode;

enum class LinkFault : uint8_t {
    None,
    Refused,         // the device's port refused the connection
    ConnectTimeout,  // detail: ms waited for the connection
    ConnectFailed,   // detail: errno
    Closed,          // the device closed the connection
    SocketError,     // detail: errno
    NoAnswer,        // detail: the reply time-out, ms
    Exception,       // detail: the exception code
    Crc,             // detail: 1 for the LRC of ASCII framing
    Framing,         // bytes came, no reply among them
    BadReply,        // a whole reply that does not fit the request
    PortUnavailable, // detail: errno of the open
    LineError,       // detail: errno of the serial line's wait or read
    NotSent,         // the request did not leave
};

struct RtuHealth {
    enum class State : uint8_t { Unknown, Up, Down };
    State eState = State::Unknown;
    LinkFault eShown = LinkFault::None;  // the reason of the down state last logged
    int32_t lShownDetail = 0;
    LinkFault eNoted = LinkFault::None;  // noted during the poll in progress
    int32_t lNotedDetail = 0;
    bool bExchanged = false;             // the poll in progress tried to reach the device
    uint32_t uFailedWhileDown = 0;       // failed polls since the down state began
    uint16_t wAddrIndex = 0;             // TCP: the address-table entry last tried
};

// A new poll starts: forgets what the last one noted.
void vHealthBegin(RtuNode* pRtu);
// The reason a link layer or engine found; the last one of a poll counts.
void vNoteFault(RtuNode* pRtu, LinkFault eFault, int32_t lDetail = 0);
// A request is about to go to the device.
void vNoteExchange(RtuNode* pRtu);
// The poll's engine result: the RTU's state follows, a change is logged.
void vHealthAfterPoll(RtuNode* pRtu, int iResult);

// "127.0.0.1:15020 unit 1", "COM1 unit 2": where the RTU is reached.
size_t uRtuWhere(char* sOut, size_t uSize, const RtuNode* pRtu);
// The reason as an operator reads it: "connection refused", "exception 2" ...
size_t uFaultText(char* sOut, size_t uSize, LinkFault eFault, int32_t lDetail);

}  // namespace master
