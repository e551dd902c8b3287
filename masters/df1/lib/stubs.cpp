// Links not yet carried.
#include "df1.hpp"

namespace df1fam {
// Fails each send, receive, flush or connect at once with a fixed negative code, reading no
// argument and touching no shared state; the shutdown simply returns.
int iDF1SendCom(RtuNode*, int) { return -1; }
int iDF1RecvCom(RtuNode*) { return -2; }
int iDF1SendDhp(RtuNode*, int) { return -1; }
int iDF1RecvDhp(RtuNode*) { return -1; }
int iDF1DhpFlush(RtuNode*) { return -1; }
int iEnipSendTcp(RtuNode*, int) { return -1; }
int iEnipRecvTcp(RtuNode*) { return -1; }
int iCspSendTcp(RtuNode*, int) { return -1; }
int iCspRecvTcp(RtuNode*) { return -1; }
int iDF1ConnectTcp(const sockaddr_in&, int) { return -1; }
void vDF1TcpShutdown(RtuNode*) {}
}  // namespace df1fam
