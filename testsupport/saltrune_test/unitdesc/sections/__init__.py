"""Top-level sections of the unit description besides the system, ports
and channels: one module here per section key (the Modbus slaves, the host
links, the MQTT client and its publishers...), found by name. Each module
defines SECTION, a Section."""
import importlib
import pkgutil


class Section:
    key = ""        # the description's top-level key
    schema = ""     # file in demo/schema/ with $defs/section
    order = 50      # UFF objects of lower orders come first

    def objects(self, value, desc):
        """The section's UFF objects: a list of (name, bytes)."""
        return []

    def check(self, value, desc):
        """Faults the schema cannot see: a list of (field path, text)."""
        return []

    def programs(self, value, desc):
        """Names of root modules the unit runs for this section (the
        runner waits for them to register)."""
        return []

    def options(self, value, desc):
        """Compiler option keys the section needs in the customer file."""
        return []

    def compile_env(self, value, desc):
        """Settings the compiler takes from its environment rather than from
        the UFF file (a secret, say): a dict."""
        return {}

    def peer(self, value, desc):
        """For the demo and the sample test: a peer the section talks to
        (a local broker, a host), started here, as an object with close()
        and maybe check(unit, desc); None when it needs none or the peer
        is the user's own."""
        return None


def _load():
    out = {}
    for m in pkgutil.iter_modules(__path__):
        mod = importlib.import_module("%s.%s" % (__name__, m.name))
        sec = getattr(mod, "SECTION", None)
        if sec is not None:
            out[sec.key] = sec
    return out


SECTIONS = _load()  # key -> Section
