// The system's queues as the clients' default port, registered at load.
#include "saltrune/clients/exchange.hpp"
#include "saltrune/module.hpp"
#include "saltrune/queue_status.hpp"

namespace saltrune {
namespace {

class SystemPort final : public MsgPort {
public:
    SystemPort() { vSetSystemPort(this); }
    int iSend(int iQid, const ModuleMessage* m, size_t uLen, bool bWait) override {
        return iMsgSend(iQid, m, uLen, bWait);
    }
    ssize_t lRecvWithin(int iQid, ModuleMessage* m, size_t uLimit, long lType, int iMs, bool bTruncate) override {
        return lMsgRecvWithin(iQid, m, uLimit, lType, iMs, bTruncate);
    }
    void vDrop(int iQid, long lType) override { vDropQueued(iQid, lType); }
    int iOwnQid() const override { return _iMyMSQID; }
    int32_t lPending(int iQid, int32_t* plCount) override { return lPendingMsgs(iQid, plCount); }
};

// Constructing this object registers it before main runs. Its static lifetime keeps the registered
// pointer valid, and pSystemPort starts as a constant null, so the order in which the files'
// static objects are built cannot undo the registration.
SystemPort port;

}  // namespace
}  // namespace saltrune
