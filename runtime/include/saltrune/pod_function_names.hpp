// The names of the pod function codes, as the compiler's listings, the
// pod master's breakpoint file and the console show them: codes 0 to 150
// are functions, 151 to 160 only have names. The compiler lists codes 0 to
// 153.
#pragma once

#include <cstddef>

namespace saltrune::rtucfg::pods {

inline constexpr size_t POD_FUNCTION_NAME_COUNT = 161;
inline constexpr const char* PodFunctionNames[POD_FUNCTION_NAME_COUNT] = {
    "> Grtr?", "< Less?", "== Equal", "+ Add", "- Subtra", "* Multip", "/ Divide", "% Modulo", "AND", "OR",
    "XOR", "JumpRel", "Goto Labl", "SqreRoot", "Invert", "CopyBlok", "DelayMSec", "FormtPrnt", "MQ-Publsh",
    "WebPoster", "RunShell", "SgmntSend", "AsyncOut", "AsyncIn", "ModbsWrit", "ClearStak", "LABEL", "DIAGLOG",
    "RUN POD x", "Orlo NAME", "Rtu NAME", "TextOpen", "TextFind", "TextFlsh", "TextLeft", "StrngValu",
    "IndexdGet", "ArchvRead", "ArchvWrit", "ArchvZero", "ArcvCKSUM", "AssignVal", "MQPubConn", "MQPubNumQ",
    "MQPubQery", "MQPubWalk", "MQPubHost", "Comment", "Pc104-IN8", "Pc104IN16", "Pc104Out8", "Pc04Out16",
    "PcMltIO16", "BitUnPack", "BitPack", "SegmtRecv", "Db9 Read", "Db9 Write", "Exit POD", "ReturnPOD",
    "GoSub POD", "Ttys In", "Ttys Out", "StringHdr", "StrngTrlr", "Get Time", "HxScrambl", "StringLen",
    "CheckPost", "TextRead", "Long2Real", "Real2Long", "XmlGetCnt", "XmlGetFld", "XmlNxtFld", "MyRtuAddr",
    "Int2ACSII", "PID Loop", "NX-19 Fpv", "AGA3 Calc", "DNP Loggr", "RandomNum", "Power-x^Y", "NatLog(x)",
    "NatExp(x)", "Cosine(x)", "Sine(x)", "Tangen(x)", "VazCos(x)", "VazSin(x)", "VazTan(x)", "IndexSave",
    "Centi-Sec", "!=NotEqul", "ToUpprCas", "ToLowrCas", "StGetPart", "StDropPrt", "Absolute#", "For Loop",
    "Pack Time", "SetRtuVal", "MQ Certif", "PollColum", "OvridePOD", "DumpS-PAD", "RevrsBits", "MltIO-8AI",
    "CkRtuStat", "CountRBEs", "CountPULS", "DataLoggr", "Table-23b", "TS-ADC16", "DnpCoils@", "DS-ADC16",
    "MQsbScrib", "MQsubData", "EdgeDetct", "MQsavRBEs", "MQsendCmd", "ChanCtrl", "DnpCRC16", "Not-GOTO",
    "Not-EXIT", "FilRgsVal", "RpeatUntl", "ChanlName", "SetQualty", "CtrlRBEs", "IgnrQualt", "INTtoBCD",
    "BCDtoINT", "ShiftBits", "YankStr32", "SrcGlblTx", "AppndText", "${REPLAC}", "EngScale", "ScnChnROW",
    "MQttStats", "SlavStats", "Epoc2Date", "HCPstats", "WriteRpt", "MqRbeSysCmd", "Not-JUMP", "Not-RETURN",
    "RunAliasPOD", "SubAliasPOD", "MinMaxAlarm", "? 151 ?", "? 152 ?", "? 153 ?", "? 154 ?", "? 155 ?",
    "? 156 ?", "? 157 ?", "? 158 ?", "? 159 ?", "? 160 ?",
};

}  // namespace saltrune::rtucfg::pods
