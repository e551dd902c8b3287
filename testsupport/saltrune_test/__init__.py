"""Support of the process tests, the benchmarks' load scripts, the demo and
the system test: found through PYTHONPATH=<source>/testsupport, which the
CTest entries and scripts/demo set.

    commands      every CMD_*, MT_*, MSG_*, ERR_* and guard, read from
                  runtime/include/saltrune/commands.hpp
    harness       scratch roots, modules, queues and messages
    dbm, scan     point-database and scan-table records and clients
    core, pulser  the root supervisor's and the watchdog pulser's rigs
    host          the host links: a channel database, ModbusSlave, MbTcpSlaved
    modbus        the Modbus master's rig (compiled channel, unit)
    mqtt          the MQTT client's rig: its file, a mosquitto of its own, paho peers;
                  the RBE publishers' files, stand-ins and site
    rbe           an outside decoder of the RBE payloads and host writes
    refresher     the RBE refresher's file, stand-ins and rig
    devices       the one pymodbus device farm and the other field peers
    unit          a whole unit under a scratch root (demo and system test)
    uff_builder   UFF containers; uffgen: UFF files from unit descriptions
    uff_check     an outside check of a UFF container (struct and crcmod)
    tool          a stand-alone command-line tool in a scratch root
    gwtool        gwtool runs, and the unit and the root its tests run it on
    procs         what a run leaves running, ended and named when it ends
    plc_image     PLC application images and their PBC code (tests in ../tests)
    plc_images    the PLC kernel tests' images, a module per group of tests
    plc_engine    PlcEngine's configuration, control and system-command root
    plc_library_unit  the unit of the PLC library's process tests and loads
    console_site  the console's running unit, its tmux logins and the sites
                  of mmi/tests' folders

Importing the package makes the process the owner of what it starts (see
procs), so nothing a test started outlives it.
"""

from . import procs as _procs

_procs.install()
