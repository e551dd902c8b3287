"""What the publishing sections share: their RTU lists."""


def rtu_pairs(items):
    return [(r["channel"], r["rtu"]) for r in items]


def rtu_faults(where, items, desc, need_rbe=True):
    """Faults of an RTU list: an RTU the channels do not have, or (with
    need_rbe) one that does not report by exception, which the compiler
    leaves out of the publisher's list."""
    rtus = {(ch["number"], r["address"]): r for ch in desc["channels"] for r in ch["rtus"]}
    out = []
    for k, item in enumerate(items):
        rtu = rtus.get((item["channel"], item["rtu"]))
        if rtu is None:
            out.append(("%s[%d]" % (where, k), "no RTU %d on channel %d in channels" % (item["rtu"], item["channel"])))
        elif need_rbe and not rtu["rbe"]:
            out.append(("%s[%d]" % (where, k), "RTU %d on channel %d does not report by exception (give it "
                        "\"rbe\": true)" % (item["rtu"], item["channel"])))
    return out


def rtu_list_schema(what):
    return {"type": "array", "items": {"$ref": "#/$defs/rtu_ref"}, "description": what}


def secret_faults(where, text, longest):
    """A password is checked here, not by the schema, whose error lines
    quote the value."""
    if not isinstance(text, str) or len(text) > longest:
        return [(where, "expected a text of at most %d characters (the value is not shown)" % longest)]
    return []
