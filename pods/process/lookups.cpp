// Queue-name look-ups on the program's own message type, so their answers
// never mix with the other waits of the process; each wait is bounded.
#include <iterator>
#include "pod_master.hpp"
#include "saltrune/msqid.hpp"

namespace saltrune::pod {

int32_t iPodFindLocal(int32_t iQid, const char* sName) { return MyMSQID_Find_Local(iQid, sName, MT_POD_FIND); }

int32_t iPodFindRoot(const char* sName) { return MyMSQID_Find_Local(MSQID_Get_Root(), sName, MT_POD_FIND); }

int32_t iPodFindChannel(int iChannel, const char* sName) {
    if ((static_cast<unsigned>(iChannel) & 0xFFFF) == MSQID_ROOT_CHANNEL) return iPodFindRoot(sName);
    return MyMSQID_Find_Channel(iChannel, sName, MT_POD_FIND, MT_POD_FIND);
}

int32_t iPodDbm() {
    if (_iDbmMSQID < 0) _iDbmMSQID = iPodFindLocal(_iParentMSQID, "DBM");
    return _iDbmMSQID;
}

int32_t iChannelDbm(int32_t lChannel) {
    if (lChannel < 0 || lChannel >= static_cast<int32_t>(std::size(_alChanDbm))) return -1;
    int32_t& iQid = _alChanDbm[lChannel];
    if (iQid < 0) iQid = iPodFindChannel(lChannel, "DBM");
    return iQid;
}

}  // namespace saltrune::pod
