// Names of the pod functions by code, as the listings and the console show them.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

const char* const PodFunctionNames[161] = {
    "> Grtr?",  // 0
    "< Less?",  // 1
    "== Equal",  // 2
    "+ Add",  // 3
    "- Subtra",  // 4
    "* Multip",  // 5
    "/ Divide",  // 6
    "% Modulo",  // 7
    "AND",  // 8
    "OR",  // 9
    "XOR",  // 10
    "JumpRel",  // 11
    "Goto Labl",  // 12
    "SqreRoot",  // 13
    "Invert",  // 14
    "CopyBlok",  // 15
    "DelayMSec",  // 16
    "FormtPrnt",  // 17
    "MQ-Publsh",  // 18
    "WebPoster",  // 19
    "RunShell",  // 20
    "SgmntSend",  // 21
    "AsyncOut",  // 22
    "AsyncIn",  // 23
    "ModbsWrit",  // 24
    "ClearStak",  // 25
    "LABEL",  // 26
    "DIAGLOG",  // 27
    "RUN POD x",  // 28
    "Orlo NAME",  // 29
    "Rtu NAME",  // 30
    "TextOpen",  // 31
    "TextFind",  // 32
    "TextFlsh",  // 33
    "TextLeft",  // 34
    "StrngValu",  // 35
    "IndexdGet",  // 36
    "ArchvRead",  // 37
    "ArchvWrit",  // 38
    "ArchvZero",  // 39
    "ArcvCKSUM",  // 40
    "AssignVal",  // 41
    "MQPubConn",  // 42
    "MQPubNumQ",  // 43
    "MQPubQery",  // 44
    "MQPubWalk",  // 45
    "MQPubHost",  // 46
    "Comment",  // 47
    "Pc104-IN8",  // 48
    "Pc104IN16",  // 49
    "Pc104Out8",  // 50
    "Pc04Out16",  // 51
    "PcMltIO16",  // 52
    "BitUnPack",  // 53
    "BitPack",  // 54
    "SegmtRecv",  // 55
    "Db9 Read",  // 56
    "Db9 Write",  // 57
    "Exit POD",  // 58
    "ReturnPOD",  // 59
    "GoSub POD",  // 60
    "Ttys In",  // 61
    "Ttys Out",  // 62
    "StringHdr",  // 63
    "StrngTrlr",  // 64
    "Get Time",  // 65
    "HxScrambl",  // 66
    "StringLen",  // 67
    "CheckPost",  // 68
    "TextRead",  // 69
    "Long2Real",  // 70
    "Real2Long",  // 71
    "XmlGetCnt",  // 72
    "XmlGetFld",  // 73
    "XmlNxtFld",  // 74
    "MyRtuAddr",  // 75
    "Int2ACSII",  // 76
    "PID Loop",  // 77
    "NX-19 Fpv",  // 78
    "AGA3 Calc",  // 79
    "DNP Loggr",  // 80
    "RandomNum",  // 81
    "Power-x^Y",  // 82
    "NatLog(x)",  // 83
    "NatExp(x)",  // 84
    "Cosine(x)",  // 85
    "Sine(x)",  // 86
    "Tangen(x)",  // 87
    "VazCos(x)",  // 88
    "VazSin(x)",  // 89
    "VazTan(x)",  // 90
    "IndexSave",  // 91
    "Centi-Sec",  // 92
    "!=NotEqul",  // 93
    "ToUpprCas",  // 94
    "ToLowrCas",  // 95
    "StGetPart",  // 96
    "StDropPrt",  // 97
    "Absolute#",  // 98
    "For Loop",  // 99
    "Pack Time",  // 100
    "SetRtuVal",  // 101
    "MQ Certif",  // 102
    "PollColum",  // 103
    "OvridePOD",  // 104
    "DumpS-PAD",  // 105
    "RevrsBits",  // 106
    "MltIO-8AI",  // 107
    "CkRtuStat",  // 108
    "CountRBEs",  // 109
    "CountPULS",  // 110
    "DataLoggr",  // 111
    "Table-23b",  // 112
    "TS-ADC16",  // 113
    "DnpCoils@",  // 114
    "DS-ADC16",  // 115
    "MQsbScrib",  // 116
    "MQsubData",  // 117
    "EdgeDetct",  // 118
    "MQsavRBEs",  // 119
    "MQsendCmd",  // 120
    "ChanCtrl",  // 121
    "DnpCRC16",  // 122
    "Not-GOTO",  // 123
    "Not-EXIT",  // 124
    "FilRgsVal",  // 125
    "RpeatUntl",  // 126
    "ChanlName",  // 127
    "SetQualty",  // 128
    "CtrlRBEs",  // 129
    "IgnrQualt",  // 130
    "INTtoBCD",  // 131
    "BCDtoINT",  // 132
    "ShiftBits",  // 133
    "YankStr32",  // 134
    "SrcGlblTx",  // 135
    "AppndText",  // 136
    "${REPLAC}",  // 137
    "EngScale",  // 138
    "ScnChnROW",  // 139
    "MQttStats",  // 140
    "SlavStats",  // 141
    "Epoc2Date",  // 142
    "HCPstats",  // 143
    "WriteRpt",  // 144
    "MqRbeSysCmd",  // 145
    "Not-JUMP",  // 146
    "Not-RETURN",  // 147
    "RunAliasPOD",  // 148
    "SubAliasPOD",  // 149
    "MinMaxAlarm",  // 150
    "? 151 ?",  // 151
    "? 152 ?",  // 152
    "? 153 ?",  // 153
    "? 154 ?",  // 154
    "? 155 ?",  // 155
    "? 156 ?",  // 156
    "? 157 ?",  // 157
    "? 158 ?",  // 158
    "? 159 ?",  // 159
    "? 160 ?",  // 160
};

}  // namespace saltrune::pod
