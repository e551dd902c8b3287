// Files in the forms the automation processor exports (device description
// master.xml, report templates, system.xml), written line by line with its
// formats, for the XML reader's and the device blocks' tests.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace saltrune::plc::test {

struct SampleReport {
    std::string sName, sTemplate;
    int iArchive = 0;
    std::string sUnit = "mins";
    int iVal = 0;
    std::string sInhibit = "false", sInhibitValue = "";
};

struct SampleDevice {
    int iChan = 0, iRtu = 0;
    std::string sName;
    int iComStatus = 0;
    std::vector<SampleReport> reports;
};

inline std::string sFormat(const char* sFmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string sFormat(const char* sFmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, sFmt);
    std::vsnprintf(buf, sizeof buf, sFmt, ap);
    va_end(ap);
    return buf;
}

inline std::string sMasterXml(const std::vector<SampleDevice>& devices) {
    std::string s = "<master>\n";
    for (const SampleDevice& d : devices) {
        s += sFormat(" <!-- device \"%s\" master configuration -->", d.sName.c_str()) + "\n";
        s += sFormat("  <device chan=\"%d\" rtu=\"%d\" name=\"%s\" comstatus=\"%d\">", d.iChan, d.iRtu,
                     d.sName.c_str(), d.iComStatus) +
             "\n";
        for (const SampleReport& r : d.reports) {
            s += sFormat("    <report name=\"%s\" file=\"%s.xml\" archive=\"%d\">", r.sName.c_str(),
                         r.sTemplate.c_str(), r.iArchive) +
                 "\n";
            s += "     <trigger>\n";
            s += sFormat("      <interval unit=\"%s\" val=\"%d\" inhibit=\"%s\" inhibit_value=\"%s\"/>",
                         r.sUnit.c_str(), r.iVal, r.sInhibit.c_str(), r.sInhibitValue.c_str()) +
                 "\n";
            s += "     </trigger>\n";
            s += "    </report>\n";
        }
        s += " </device>\n";
    }
    return s + "</master>\n";
}

// Three devices, the first and the second with two reports each, the
// second on channel 2, RTU 17.
inline std::vector<SampleDevice> xThreeDevices() {
    return {
        {1,
         5,
         "Inlet Meter",
         0,
         {{"Hourly Flow", "hourly_flow", 1, "hours", 1, "false", ""},
          {"Batch Ticket", "batch", 12, "addr2", 40017, "Batch &lt;open&gt;", "0"}}},
        {2,
         17,
         "Station &amp; Yard",
         3,
         {{"Daily Totals", "daily", 4, "days", 1, "false", ""},
          {"Gas Quality", "gas_quality", 7, "mins", 15, "DI 4", "1"}}},
        {3, 250, "Outlet", 1, {}},
    };
}

struct SampleField {
    std::string sName, sDst;
    int iAddr = 0;
    std::string sSrc;
    std::vector<std::pair<std::string, std::string>> scales;  // add/sub/mult/div, value
};

inline std::string sTemplateXml(const std::string& sStyle, const std::string& sName, const std::string& sTopic,
                                const std::vector<SampleField>& fields) {
    std::string s = sFormat("<report style=\"%s\" name=\"%s\" topic=\"%s\" version=\"1.0\">", sStyle.c_str(),
                            sName.c_str(), sTopic.c_str()) +
                    "\n";
    for (const SampleField& f : fields) {
        s += sFormat("  <field name=\"%s\" ", f.sName.c_str());
        s += sFormat("dst=\"%s\" addr=\"%d\" src=\"%s\">", f.sDst.c_str(), f.iAddr, f.sSrc.c_str()) + "\n";
        for (const auto& [op, v] : f.scales) s += sFormat("      <scale %s=\"%s\"/>", op.c_str(), v.c_str()) + "\n";
        s += "  </field>\n";
    }
    return s + "</report>\n";
}

inline std::string sSystemXml(const std::string& sSystem, int iBrokers) {
    std::string s = "<system>\n";
    auto param = [&](const std::string& n, const std::string& v) {
        s += sFormat("  <param name=\"%s\" val=\"%s\"/>", n.c_str(), v.c_str()) + "\n";
    };
    param("saltrune", sSystem);
    param("ip", "10.1.2.3");
    param("netdelay", "5");
    param("datadelay", "2");
    param("keepAlive", "60");
    param("retry", "3");
    s += sFormat("  <comms clear=\"%d\" unit=\"%s\"/>", 1, "hours") + "\n";
    param("numbrokers", std::to_string(iBrokers));
    for (int b = 1; b <= iBrokers; ++b) {
        param("brokerip" + std::to_string(b), "192.168.7." + std::to_string(b));
        param("brokerport" + std::to_string(b), "1883");
        param("gateport" + std::to_string(b), std::to_string(8000 + b));
        param("localip" + std::to_string(b), "127.0.0.1");
        param("localport" + std::to_string(b), std::to_string(9000 + b));
    }
    return s + "</system>\n";
}

}  // namespace saltrune::plc::test
