"""Booleans packed into PLC words by records that cover only part of a
word (10 points, or 20 whose last word holds 4), for the DF1 masters'
process tests: the PLC's words from the one before a record to the one
after it, and what a single-bit write must leave of them."""

# (points, the PLC's words: one before the record, the record's, one after)
RECORDS = [
    (10, [0x5A5A, 0xFF00, 0xA5A5]),
    (20, [0x5A5A, 0x0F0F, 0xF0A5, 0xA5A5]),
]


def bit_writes(points, words):
    """(point offset, value written, words the PLC must then hold) for
    every point of the record, each flipped on its own: set where the PLC
    has it clear, cleared where set. Nothing else in the words moves."""
    for bit in range(points):
        word, shift = 1 + bit // 16, bit % 16
        value = 0 if (words[word] >> shift) & 1 else 1
        want = list(words)
        want[word] ^= 1 << shift
        yield bit, value, want


def in_part_word(points, bit):
    """Whether the point lies in a word the record covers only partly."""
    return bit // 16 == (points - 1) // 16 and points % 16 != 0


def check_bit_writes(places, poll, write, form_of, masked):
    """Every single-bit write of RECORDS through a master. places: per
    record, (poll index, database address, load(words) into the PLC,
    read(n) -> the PLC's n words from the one before the record). poll and
    write check their own replies; form_of() is the command or function of
    the last request the PLC took, masked the one a part word must go by."""
    for (points, words), (index, at, load, read) in zip(RECORDS, places):
        for bit, value, want in bit_writes(points, words):
            # The database learns the PLC's bits first: the bits of the
            # record the write leaves alone go back as they are.
            load(words)
            poll(index)
            write(at + bit, value)
            got = read(len(words))
            where = "point %d of the %d-point record, written %d" % (bit, points, value)
            assert got == want, "%s: PLC words %s, want %s" % (where, [hex(w) for w in got], [hex(w) for w in want])
            if in_part_word(points, bit):
                assert form_of() == masked, "%s: went as 0x%02x" % (where, form_of())
