// Name table of registered processes and the queue look-ups by name.
#pragma once

#include <cstdint>

#include "saltrune/message.hpp"

inline constexpr size_t MSQID_NAME_SIZE = 20;  // NUL included
// Longer names are kept and looked up as 19 characters: their first 14 and
// their last 5, where instance numbers stand.
inline constexpr size_t MSQID_NAME_KEPT = MSQID_NAME_SIZE - 1;
inline constexpr size_t MSQID_NAME_TAIL = 5;
inline constexpr uint16_t MSQID_ROOT_CHANNEL = 0xFFFF;
inline constexpr const char* CORE_MSQID_FILE = "CoreMSQID";

struct MsqidEntry {
    char sName[MSQID_NAME_SIZE];  // empty: unused
    int32_t iMsqid;               // -1: end marker
};
using MsqidTable = MsqidEntry;  // an array of n + 1 entries

MsqidTable* MSQID_Table_Init(int n);
void MSQID_Table_Free(MsqidTable* pTable);
// 0 stored or updated; -1 table full or empty name. A name of more than
// 19 characters is stored in its table form (logged when its entry is made).
int MSQID_Store_Entry(MsqidTable* pTable, const char* sName, int32_t iMsqid);
// Queue id, or minus the number of used entries walked when absent. The
// name is compared in its table form, as stores keep it.
int32_t MSQID_Look_Up(const MsqidTable* pTable, const char* sName);
const MsqidEntry* MSQID_Index_Lookup(const MsqidTable* pTable, int iIndex);
int MSQID_Kill_Table(const MsqidTable* pTable);

ModuleMessage* MSQID_Get_Buffer();
void MSQID_Free_Buffer(ModuleMessage* pMsg);
int32_t MSQID_Get_Root();
int32_t MSQID_Find_Root(const char* sName);
int32_t MSQID_Find_Channel(int iChannel, const char* sName);
int32_t MSQID_Find_Local(int32_t iMsqid, const char* sName);
// The two-step look-up of MSQID_Find_Channel on private message types, so
// its answers never mix with other look-ups of the process; each step waits
// a bounded time for its answer.
inline constexpr long MT_FIND_CHANNEL_ROOT = 2876;
inline constexpr long MT_FIND_CHANNEL_NAME = 2875;
int32_t MyMSQID_Find_Channel(int iChannel, const char* sName, long lRootType = MT_FIND_CHANNEL_ROOT,
                             long lChannelType = MT_FIND_CHANNEL_NAME);
// Its local form: the name asked at a given queue on a private message
// type, the answer awaited within the same bound; -1 when not found.
int32_t MyMSQID_Find_Local(int32_t iMsqid, const char* sName, long lType);

namespace saltrune {
// The table's form of a name: the name itself up to 19 characters; a
// longer one as its first 14 and last 5. Returns true when it was cut.
bool bTableName(const char* sName, char (&sOut)[MSQID_NAME_SIZE]);
// Name-server requests of the root and the channel launchers. Each answers
// the request in m in place from the table (which may be null) and returns
// the send length; the reply goes to the request's reply queue. uLen is the
// received length after the type word.
size_t uAnswerFindName(ModuleMessage* m, size_t uLen, int iOwnQid, const MsqidTable* pTable);
size_t uAnswerListChild(ModuleMessage* m, int iOwnQid, const MsqidTable* pTable);
// CMD_REGISTER: stores the name with the queue id in the reply field; no
// reply. 0 stored, -1 refused (no table, table full, bad name).
int iTakeRegistration(const ModuleMessage* m, size_t uLen, MsqidTable* pTable);
// Number of used entries (0 for no table).
int iTableCount(const MsqidTable* pTable);
}  // namespace saltrune
