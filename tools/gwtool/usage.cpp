// The usage screen.
#include "usage.hpp"

#include <string>

namespace gwtool {

namespace {

// Every %s stands for the tool's path.
constexpr const char* kUsage[] = {
    "\nusage: %s ChanNum RtuNum COMMAND [Parm1 [Parm2 [Parm3]...]]\n",
    "  COMMANDs: CSV Output-> RC_ALL, RC_NZ, RC_LIST, RC_BLOCK, RC_SUM\n",
    "           JSON Output-> RJ_ALL, RJ_NZ, RJ_LIST, RJ_BLOCK\n",
    "           DATA to DBM-> WV_DBM, WM_DBM\n",
    "           DATA to RTU-> WV_DEVICE, WM_DEVICE\n",
    "      COMMS STATISTICS-> SS, DS\n",
    "             MQtt CMDS-> PR, PF, ST, UT WT\n",
    "           SCAN a POLL-> SP\n",
    "\n",
    " Chan Rtu RC_ALL : CSV List of All Data\n",
    "   e.g. %s 1 5 RC_ALL\n",
    " Chan Rtu RC_NZ : CSV List of Non-Zero Data\n",
    "   e.g. %s 1 5 RC_NZ\n",
    " Chan Rtu RC_SUM : Summary of the Data Types and Addresses\n",
    "   e.g. %s 1 5 RC_SUM\n",
    " Chan Rtu RC_LIST ADDR1 [ADDR2 ...] : CSV List of up to 32 Addresses\n",
    "   e.g. %s 1 5 RC_LIST 40001 40010\n",
    " Chan Rtu RC_BLOCK STARTADDR COUNT(Max=100) : CSV Block of Data \n",
    "   e.g. %s 1 5 RC_BLOCK 40001 10\n",
    " Chan Rtu RJ_ALL : JSON List of All Data\n",
    "   e.g. %s 1 5 RJ_ALL\n",
    " Chan Rtu RJ_NZ : JSON List of Non-Zero Data\n",
    "   e.g. %s 1 5 RJ_NZ\n",
    " Chan Rtu RJ_LIST ADDR1 [ADDR2 ...] : JSON List of up to 32 Addresses\n",
    "   e.g. %s 1 5 RJ_LIST 40001 40010\n",
    " Chan Rtu RJ_BLOCK STARTADDR COUNT(Max=100) : JSON Block of Data \n",
    "   e.g. %s 1 5 RJ_BLOCK 40001 10\n",
    " Chan Rtu WV_DBM ADDR TYPE 'VALUE' : Write value to the RTDB\n",
    "   e.g. %s 1 5 WV_DBM 40001 UINT16 1234\n",
    " Chan Rtu WV_DEVICE ADDRESS TYPE 'VALUE' : Write a value to DEVICE\n",
    "   e.g. %s 1 5 WV_DEVICE 40010 SINT16 -2\n",
    " Chan Rtu WM_DBM ADDR TYPE COUNT(Max=16) 'VAL1' ['VAL2'...] : Write Multiple to RTDB\n",
    "   e.g. %s 1 5 WM_DBM 40001 UINT16 3 1 2 3\n",
    " Chan Rtu WM_DEVICE ADDR TYPE COUNT(Max=16) 'VAL1' ['VAL2'...] : Write Multiple to DEVICE\n",
    "   e.g. %s 1 5 WM_DEVICE 40001 UINT16 2 10 20\n",
    "   The writes end with 23 when the RTDB or the RTU answers with an error,\n",
    "   and with 15 when the write exchange fails.\n",
    " Chan Rtu SP POLL_RECORD : Force Scan of a Poll ASAP\n",
    "   e.g. %s 1 5 SP 0   (the poll record must be in the scan table)\n",
    " Chan Rtu DS : Get Device Statistics Info\n",
    "   e.g. %s 1 5 DS     (-1 -1 DS lists all devices)\n",
    " Program Instance SS : Get Slave Statistics Info\n",
    "   e.g. %s MbTcpSlave00 1 SS\n",
    " Chan Rtu PR MqttLegacyClient QOS ADDR COUNT BIG/LITTLE 'TOPIC' : Publish RTDB Data\n",
    "   e.g. %s 1 5 PR MqttLegacyClient 1 40001 10 BIG 'site/rtu5'\n",
    " 0 0 PF MqttLegacyClient QOS 'PATH/Date-Time~~File~Name' : Publish a File\n",
    "   e.g. %s 0 0 PF MqttLegacyClient 1 /tmp/saltrune/0101~~site~file\n",
    " NOTE: Max file size is 65000 bytes\n",
    "       File removed by this tool after publishing unless 100 is added\n",
    "       to the Channel-Number\n",
    "       Tildes (~) are converted to Forward Slashes (/)\n",
    "       'Date-Time~~' is optional and is removed from Topic\n",
    "       Add 10 to QOS to publish w/RETAIN flag\n",
    "       Channel 15 and Rtu 15 will GZIP file and Prepend a\n",
    "       BigEndian-INT32-FileSize w/ HI-bit set\n",
    "       PR and PF end with 23 when the MQTT client answers with an error\n",
    " 0 0 ST MqttLegacyClient TOPIC : Subscribe to TOPIC for Fileoutput\n",
    "   e.g. %s 0 0 ST MqttLegacyClient 'site/cmd/#'\n",
    " 0 0 UT MqttLegacyClient Index(0 to 63)   : Unsubscribe to Topic Handle\n",
    "   e.g. %s 0 0 UT MqttLegacyClient 0\n",
    " 0 0 WT MqttLegacyClient                  : Walk the MQTT Connection Table\n",
    "   e.g. %s 0 0 WT MqttLegacyClient\n",
    " 0 0 UFF_CRC : Calculate CRC-16 on Orlo.UFF starting at Byte 0\n",
    "   e.g. %s 0 0 UFF_CRC /home/saltrune/Orlo.uff\n",
    " 0 0 UFF_RCR : Check the CRC-16 of a UFF as the converter seals it\n",
    "   e.g. %s 0 0 UFF_RCR /home/saltrune/Orlo.uff\n",
    "\n",
    "Data Types, BOOLEAN, UINT8, SINT8, UINT16, SINT16, UINT32\n",
    "            SINT32, REAL32, TEXT32, TEXT256, REAL64, SINT64, UINT64\n",
    "\n",
    " NOTE: Disable TagNames substitutions by adding 100 to Channel-Number\n",
};

}  // namespace

// Prints the table from top to bottom, filling in the path and writing each line to the given
// stream. The path must not be null, because a std::string is built from it.
void vPrintUsage(std::FILE* out, const char* sPath) {
    // Held as a string because its length is needed at every replacement, both to insert it and to
    // step past it.
    const std::string path = sPath;
    // The loop variable is a copy on purpose: the table is constant, and the replacement below
    // edits the line in place. Each call therefore starts again from lines that still hold their
    // %s.
    for (std::string line : kUsage) {
        // Replaces the two characters of each "%s" and continues the search behind the inserted
        // path. In "   e.g. %s 1 5 DS" the mark is at 8, so a path of 7 characters moves the
        // search on to 15. Searching again from the same place would never end for a path that
        // itself contains "%s". A line without the mark leaves the loop at once, unchanged.
        for (size_t at = 0; (at = line.find("%s", at)) != std::string::npos; at += path.size())
            line.replace(at, 2, path);
        // The line goes out as plain text, not as a printf format, so a percent sign in the path
        // or the table prints as it stands and must not be doubled in the table. fputs adds no
        // line end, so each entry has to carry its own "\n" or the next one would run on behind
        // it.
        std::fputs(line.c_str(), out);
    }
}

}  // namespace gwtool
