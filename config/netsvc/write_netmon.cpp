// The network supervision scripts (S88nwmonitor and the UBLOX, STATIC,
// lost-node and secondary-path watchers) and the NetMonNN.conf condition
// files, into R/init.vexil. Addresses and interface names become words of
// shell commands: each is checked first, and a watcher with one that is no
// address or interface name is not written.
#include <cstdio>
#include <string>

#include "build/build_steps.hpp"
#include "build/writers_pending.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "netsvc/netsvc_text.hpp"
#include "build/shell_text.hpp"

namespace uff {

using namespace svc;
using namespace shell;

namespace {

// Both writers call this first, so the init.vexil directory exists under R before the first file
// goes into it.
std::string sDir(const std::string& R) {
    const std::string d = R + "/init.vexil";
    vMakeTreeDir(d);
    return d;
}

// Adapts the plain byte arrays of the monitor settings to sIp. The pointer must lead to at least
// four bytes.
std::string sIp4(const uint8_t* a) { return sIp(Ip4{a[0], a[1], a[2], a[3]}); }

// Writes a loop that watches the RX line of ppp0 and pings the remote address only when its third
// word has changed. In "RX packets:120 errors:3" that word is errors:3. LastErr takes the new
// value only after a ping succeeds, so an unanswered change is tried again on the next round.
void vUblox(const std::string& dir, const NetworkMonitorSettings& m) {
    std::string t;
    vAdd(t, "#!/bin/sh\n# UBLOX RX packets %d/%d\n", 1, 1);
    // sIface holds an address here, while vStatic takes the same field as an interface name; the
    // caller therefore checks it differently for each script. It goes in unquoted, and so does
    // $RemoteIP on the ping line.
    vAdd(t, "RemoteIP=%s\nPings=%d\nDelay=%d\nChannel=%d\nRTU=%d\nRTDB=%d\n", m.sIface.c_str(), m.lCount, m.lDelay,
         m.lChannel, m.lRtu, m.lRegister);
    t += "LastErr=none\n"
         "while [ : ] ; do\n"
         "  sleep $Delay\n"
         "  Line=`ifconfig ppp0 2>/dev/null | grep \"RX packets\"`\n"
         "  if [ -n \"$Line\" ] ; then\n"
         "    Err=`echo $Line | awk '{print $3}'`\n"
         "    if [ \"x$Err\" != \"x$LastErr\" ] ; then\n"
         "      if ping -c $Pings -q $RemoteIP >/dev/null 2>&1 ; then\n"
         "        LastErr=$Err\n"
         "      fi\n"
         "    fi\n"
         "  fi\n"
         "done\n";
    bPutFile(dir + "/UBLOX.sh", t);
}

// Writes a loop that counts the lines of the kernel's route table naming the interface and reports
// 1 through gwtool when there are more than Count, otherwise 0. With Count=2 the third route turns
// the value to 1. The value is sent on every round, changed or not.
void vStatic(const std::string& dir, const NetworkMonitorSettings& m) {
    std::string t;
    vAdd(t, "#!/bin/sh\n# Static Routes Monitor %d/%d\n", 1, 1);
    vAdd(t, "Interface=%s\nCount=%d\nDelay=%d\nChannel=%d\nRTU=%d\nRTDB=%d\n", m.sIface.c_str(), m.lCount, m.lDelay,
         m.lChannel, m.lRtu, m.lRegister);
    // Registers 10000 to 39998 are written as WV_DBM and the rest as WV_DEVICE: 9999 and 39999
    // both fall outside the range.
    const char* kind = (m.lRegister > 9999 && m.lRegister < 39999) ? "WV_DBM" : "WV_DEVICE";
    // The 0 in front of $N keeps the numeric test valid when grep prints nothing, as when the
    // table cannot be read: the test then sees "0", and a count of 3 becomes "03", which still
    // compares as 3.
    t += "while [ : ] ; do\n"
         "  sleep $Delay\n"
         // Whole words: eth1 does not count the routes of eth10.
         "  N=`grep -c -w \"$Interface\" /proc/net/route 2>/dev/null`\n"
         "  if [ \"0$N\" -gt \"$Count\" ] ; then\n";
    vAdd(t, "    gwtool $Channel $RTU %s $RTDB SINT16 '1'\n", kind);
    t += "  else\n";
    vAdd(t, "    gwtool $Channel $RTU %s $RTDB SINT16 '0'\n", kind);
    t += "  fi\ndone\n";
    bPutFile(dir + "/STATIC.sh", t);
}

// Writes a loop that pings each router in turn and keeps one failure counter per address, in shell
// variables named by index (NumErr0, NumErr1 and so on). The script text is unrolled here, one
// block per address, so a changed router list needs the script written again.
void vLostNode(const std::string& dir, const NetworkMonitorSettings& m) {
    std::string t;
    // The reset counter is published one register above lRegister: a setting of 100 gives
    // Rtdb=101.
    vAdd(t, "#!/bin/sh\n# LostIpNode %d/%d\nFailLimit=%d\nAction=%d\nChan=%d\nRtu=%d\nRtdb=%d\nResets=0\n", 1, 1,
         m.lFailLimit, m.lAction, m.lChannel, m.lRtu, m.lRegister + 1);
    // The single quotes keep command and argument together in the assignment; the later unquoted
    // $NetCmd splits them into words again. An action outside 0 to 2 adds no NetCmd line, but
    // still counts as nonzero in the test at the end of the loop.
    switch (m.lAction) {
        case 0: t += "NetCmd='echo xxx'\n"; break;
        case 1: t += "NetCmd='/etc/init.d/S40network restart'\n"; break;
        case 2: t += "NetCmd='/etc/init.d/S15cellmodem restart'\n"; break;
        default: break;
    }
    const size_t n = m.routers.size();
    // The counters need a starting value, because expr would otherwise get no left operand at the
    // first failure.
    for (size_t k = 0; k < n; ++k) vAdd(t, "NumErr%zu=0\n", k);
    t += "gwtool $Chan $Rtu WV_DBM $Rtdb SINT32 $Resets\n";
    // The date overwrites LostNode.txt at the start of each round, so the file holds the messages
    // of the latest round alone. ResetNet is cleared here as well, which allows one reset per
    // round.
    vAdd(t, "while [ : ] ; do\n  sleep %d\n  date > /tmp/LostNode.txt\n  ResetNet=NO\n", m.lLostPeriod);
    for (size_t k = 0; k < n; ++k) {
        const char* a = m.routers[k].c_str();
        // The next line of the script reads $?, so no command may come between the ping and that
        // test.
        vAdd(t, "  ping -c 1 -q %s 2>/dev/null >/dev/null\n", a);
        // One answer sets the counter back to 0, so only failures in a row add up. The test is
        // "greater than": with FailLimit=3 the fourth failure in a row acts. ResetNet lets only
        // the first address over the limit run NetCmd and raise Resets; a further one in the same
        // round just clears its counter and logs.
        vAdd(t,
             "  if [ $? -eq 0 ] ; then\n    NumErr%zu=0\n  else\n    NumErr%zu=`expr $NumErr%zu + 1`\n"
             "    if [ $NumErr%zu -gt $FailLimit ] ; then\n      if [ \"$ResetNet\" = \"NO\" ] ; then\n"
             "        $NetCmd\n        Resets=`expr $Resets + 1`\n"
             "        gwtool $Chan $Rtu WV_DBM $Rtdb SINT32 $Resets\n      fi\n      NumErr%zu=0\n",
             k, k, k, k, k);
        // Logged before ResetNet turns to YES, so the address that caused the reset shows NO and
        // later ones of the same round show YES.
        vAdd(t, "      echo \"$Resets Reset .. $ResetNet .. network for %s\" >> /tmp/LostNode.txt\n", a);
        t += "      ResetNet=YES\n    fi\n  fi\n";
    }
    // Action 0 is "none": the watcher only counts and logs.
    t += "  if [ \"$ResetNet\" = \"YES\" -a \"$Action\" != \"0\" ] ; then\n";
    // After a restart all addresses start counting afresh, so failures gathered before it do not
    // trigger the next one.
    for (size_t k = 0; k < n; ++k) vAdd(t, "    NumErr%zu=0\n", k);
    t += "    /etc/init.d/S40network restart\n  fi\ndone\n";
    bPutFile(dir + "/LostIpNode.sh", t);
}

// Writes a two-state loop kept in On2nd. In state NO it tests the addresses and adds the secondary
// routes when they fail; in state YES it waits for the primary path to recover and deletes the
// routes again. Each route change goes together with a change of On2nd, so the two must stay in
// step.
void vSecondary(const std::string& dir, const NetworkMonitorSettings& m) {
    std::string t = "#!/bin/sh\n";
    vAdd(t, "# Vantrel Secondary Path Monitor Ver/Rev %d/%d\n", 1, 1);
    vAdd(t, "# Enabled is %d, String=%s\n", m.lRedundant, m.sAddr1.c_str());
    vAdd(t, "Addr1=%s\nAddr2=%s\n", m.sAddr1.c_str(), m.sAddr2.c_str());
    // The networks, masks and gateways are formatted from bytes and cannot carry shell characters;
    // only the interface names and test addresses are free text that the caller has to check.
    vAdd(t, "Network=%s\nMask=%s\nGateway=%s\nInterface=%s\n", sIp4(m.netA).c_str(), sIp4(m.maskA).c_str(),
         sIp4(m.gwA).c_str(), m.sIfaceA.c_str());
    vAdd(t, "Network_B=%s\nMask_B=%s\nGateway_B=%s\nInterface_B=%s\n", sIp4(m.netB).c_str(), sIp4(m.maskB).c_str(),
         sIp4(m.gwB).c_str(), m.sIfaceB.c_str());
    t += "On2nd=\"NO\"\n\n"
         "MyRoute() {\n"
         "  if [ \"$3\" = \"0.0.0.0\" ] ; then\n"
         "    route $1 -net $2 netmask $4 dev $5 2>/dev/null >/dev/null\n"
         "  else\n"
         "    route $1 -net $2 netmask $4 gw $3 dev $5 2>/dev/null >/dev/null\n"
         "  fi\n"
         "}\n"
         "MyForce2nd() {\n"
         "  MyRoute add $Network $Gateway $Mask $Interface\n"
         "  if [ \"$Network_B\" != \"0.0.0.0\" ] ; then\n"
         "    MyRoute add $Network_B $Gateway_B $Mask_B $Interface_B\n"
         "  fi\n"
         "}\n"
         "MyKill2nd() {\n"
         "  MyRoute del $Network $Gateway $Mask $Interface\n"
         "  if [ \"$Network_B\" != \"0.0.0.0\" ] ; then\n"
         "    MyRoute del $Network_B $Gateway_B $Mask_B $Interface_B\n"
         "  fi\n"
         "}\n"
         "AllAnswer() {\n"
         "  ping -c 6 -q $1 2>/dev/null | grep -q \" 0%\"\n"
         "}\n\n"
         "MyKill2nd\n"
         "while [ : ] ; do\n"
         "  sleep 30\n"
         "  if [ \"$On2nd\" = \"NO\" ] ; then\n"
         "    if ifconfig $Interface >/dev/null 2>&1 ; then\n"
         "      ping -c 3 -q $Addr1 >/dev/null 2>&1\n"
         "      Res=$?\n"
         "      if [ $Res -ne 0 -a -n \"$Addr2\" ] ; then\n"
         "        ping -c 3 -q $Addr2 >/dev/null 2>&1\n"
         "        Res=$?\n"
         "      fi\n"
         "      if [ $Res -ne 0 ] ; then\n"
         "        On2nd=\"YES\"\n"
         "        MyForce2nd\n"
         "      fi\n"
         "    fi\n"
         "  else\n"
         "    sleep 90\n"
         "    if ! ifconfig $Interface >/dev/null 2>&1 ; then\n"
         "      MyKill2nd\n"
         "      On2nd=\"NO\"\n"
         "    elif AllAnswer $Addr1 ; then\n"
         "      MyKill2nd\n"
         "      On2nd=\"NO\"\n"
         "    elif [ -n \"$Addr2\" ] && AllAnswer $Addr2 ; then\n"
         "      MyKill2nd\n"
         "      On2nd=\"NO\"\n"
         "    fi\n"
         "  fi\n"
         "done\n";
    bPutFile(dir + "/SECONDARY.sh", t);
}

// Lets an interface that is not set pass; a name that is set must still be valid.
bool bIfaceOrEmpty(const std::string& s) { return s.empty() || bIfaceName(s); }

}  // namespace

// The starter script is written in every case and launches whichever watchers it finds, so a
// refused or disabled watcher needs no change there: its file is simply not written by this run.
void vWriteNetworkMonitor(const std::string& R, std::FILE* log) {
    const std::string dir = sDir(R);
    const NetworkMonitorSettings& m = M.cloud.xNetworkMonitor;
    std::string t = "#!/bin/sh\n";
    vAdd(t, "# Vantrel Network Monitor/Control Ver/Rev: %d/%d\n", 1, 1);
    // The killall stands before the case, so running watchers end whatever the argument is, and a
    // restart does not leave two copies of one loop.
    t += "killall UBLOX.sh STATIC.sh SECONDARY.sh LostIpNode.sh 2>/dev/null\n"
         "cd /usr/saltrune/bin/\n"
         "LD_LIBRARY_PATH=/usr/saltrune/bin:$LD_LIBRARY_PATH\nexport LD_LIBRARY_PATH\n"
         "PATH=/usr/saltrune/bin:$PATH\nexport PATH\n"
         "case \"$1\" in\n"
         "  start|restart|reload)\n"
         "    for s in UBLOX.sh STATIC.sh SECONDARY.sh LostIpNode.sh ; do\n"
         "      if [ -e /etc/init.d/$s ] ; then\n"
         "        /etc/init.d/$s 2>/dev/null &\n"
         "      fi\n"
         "    done\n"
         "    ;;\n"
         "  *)\n"
         "    echo \"Usage: $0 {start|restart}\"\n"
         "    exit 1\n"
         "    ;;\n"
         "esac\n";
    bPutFile(dir + "/S88nwmonitor", t);

    // The test name is searched for the script name as a substring, UBLOX first: a name containing
    // both gets UBLOX.sh alone.
    if (m.sTestName.find("UBLOX.sh") != std::string::npos) {
        if (bHostText(m.sIface) && !m.sIface.empty())
            vUblox(dir, m);
        else
            vRefuse(log, "network monitor: the watched address is no address; no UBLOX.sh");
    } else if (m.sTestName.find("STATIC.sh") != std::string::npos) {
        // STATIC.sh uses the same field as an interface name, so an address check would not do
        // here.
        if (bIfaceName(m.sIface))
            vStatic(dir, m);
        else
            vRefuse(log, "network monitor: the watched interface is no interface name; no STATIC.sh");
    } else {
        vLogTo(log, "NO Ethernet/PPP0 Monitoring\n");
    }

    if (m.lLostNodes) {
        bool ok = true;
        // One bad address refuses the whole watcher, not just its own block. An empty router list
        // passes and gives a loop without pings.
        for (const std::string& a : m.routers) ok = ok && !a.empty() && bHostText(a);
        if (ok)
            vLostNode(dir, m);
        else
            vRefuse(log, "network monitor: a lost-node address is no address; no LostIpNode.sh");
    } else {
        vLogTo(log, "No LOST IP ADDRESS monitoring\n");
    }

    if (m.lRedundant) {
        // The interface names may be empty, but a test address goes through bHostText whether it
        // is set or not; the script itself skips an empty Addr2.
        if (bHostText(m.sAddr1) && bHostText(m.sAddr2) && bIfaceOrEmpty(m.sIfaceA) && bIfaceOrEmpty(m.sIfaceB))
            vSecondary(dir, m);
        else
            vRefuse(log, "network monitor: a test address or interface is refused; no SECONDARY.sh");
    } else {
        vLogTo(log, "No Primary/Secondary Path Control\n");
    }
}

// Writes one file per condition. Each is checked by itself, so a refused condition is logged and
// skipped while the others are still written.
void vWriteMxNetMon(const std::string& R, std::FILE* log) {
    const std::string dir = sDir(R);
    for (const NetMonNode& n : M.cloud.netMons) {
        bool ok = true;
        for (const std::string* s : {&n.sCondition, &n.sCriteria, &n.sIfaceReg, &n.sPath, &n.sAction, &n.sActionText,
                                     &n.sMonitorReg, &n.sActionReg})
            ok = ok && bNoControl(*s);
        // Ping addresses get the stricter host check; for the other texts it is enough that no
        // newline can start a further key=value line.
        for (const std::string& a : n.pingAddrs) ok = ok && bHostText(a);
        if (!ok) {
            vRefuse(log, "network-monitor condition %d: a text holds control characters or a ping address is no "
                         "address; no NetMon%02d.conf",
                    n.lNumber, n.lNumber);
            continue;
        }
        char name[32];
        // The number is padded to two digits and grows when needed: 7 gives NetMon07.conf and 123
        // gives NetMon123.conf. The longest int takes 11 characters, so the name needs at most 24
        // of the 32 bytes. Two conditions with one number would share a file name, so numbers must
        // differ.
        std::snprintf(name, sizeof name, "/NetMon%02d.conf", n.lNumber);
        std::string t;
        vAdd(t, "Interval=%d\nCondition=%s\nCriteria=%s\nMonValue=%d\nReadChan=%d\nReadRtu=%d\nIfaceReg=%s\n",
             static_cast<int>(n.uInterval), n.sCondition.c_str(), n.sCriteria.c_str(), static_cast<int>(n.uValue),
             static_cast<int>(n.uChannel), static_cast<int>(n.uRtu), n.sIfaceReg.c_str());
        // Addresses are numbered from 00, in list order.
        for (size_t i = 0; i < n.pingAddrs.size(); ++i) vAdd(t, "PingAddr%02zu=%s\n", i, n.pingAddrs[i].c_str());
        vAdd(t, "Path=%s\nAction=%s\nPingCount=%d\nActionText=%s\nNotifyChan=%d\nNotifyRtu=%d\n", n.sPath.c_str(),
             n.sAction.c_str(), n.lPingCount, n.sActionText.c_str(), n.lNotifyChan, n.lNotifyRtu);
        vAdd(t, "MonitorReg=%s\nActionReg=%s\nDebug=%d\n", n.sMonitorReg.c_str(), n.sActionReg.c_str(), n.lDebug);
        bPutFile(dir + name, t);
    }
}

}  // namespace uff
