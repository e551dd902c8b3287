#!/usr/bin/python3
"""The events of an XML file as xml.parsers.expat reads them, one per line
in the form the XML reader's tests print their own events:

  open NAME / attr NAME=VALUE / close NAME [TEXT] / end

TEXT is the character data since the last start tag, end tag or comment,
which is what the reader hands over with a close. Non-printable bytes and
backslashes are written as \\xHH so both sides compare byte for byte."""

import sys
import xml.parsers.expat


def esc(s):
    out = []
    for b in s.encode("utf-8"):
        if b == 0x5C or b < 0x20 or b >= 0x7F:
            out.append("\\x%02x" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def main(path):
    lines = []
    text = []
    p = xml.parsers.expat.ParserCreate()
    p.ordered_attributes = True

    def start(name, attrs):
        text.clear()
        lines.append("open " + esc(name))
        for i in range(0, len(attrs), 2):
            lines.append("attr %s=%s" % (esc(attrs[i]), esc(attrs[i + 1])))

    def end(name):
        lines.append("close %s [%s]" % (esc(name), esc("".join(text))))
        text.clear()

    def comment(_data):
        text.clear()

    p.StartElementHandler = start
    p.EndElementHandler = end
    p.CharacterDataHandler = text.append
    p.CommentHandler = comment
    with open(path, "rb") as f:
        p.ParseFile(f)
    lines.append("end")
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
