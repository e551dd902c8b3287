"""FileSealer's record checked against openssl as the receiver: the vector
and the ciphertext, decoded with python's base64, decrypt to the input."""
import base64
import os
import subprocess

import pytest

SEALED = "/tmp/saltrune/enced.enc"
KEY = bytes(range(0x10, 0x20))
KEY64 = base64.b64encode(KEY).decode()


def record(stdout):
    """(HWId, vector, ciphertext) of a record."""
    head, rest = stdout.split(b";\n", 1)
    assert head.startswith(b"HWId=")
    iv64, ct64 = rest.split(b":", 1)
    assert len(iv64) == 24 and iv64.endswith(b"==")
    return head[5:].decode(), base64.b64decode(iv64, validate=True), base64.b64decode(ct64, validate=True)


def openssl_decrypt(ct, key, iv, nopad=False):
    args = ["openssl", "enc", "-d", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex()]
    if nopad:
        args.append("-nopad")
    p = subprocess.run(args, input=ct, capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    return p.stdout


def payload(n):
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


@pytest.mark.parametrize("length", [0, 15, 16, 20, 4096])
@pytest.mark.parametrize("from_stdin", [False, True])
def test_record_decrypts_with_openssl(tool, length, from_stdin):
    data = payload(length)
    if from_stdin:
        p = tool.run(KEY64, "unit-0042", stdin=data, check_status=0)
    else:
        (tool.wd / "in.bin").write_bytes(data)
        p = tool.run(KEY64, "unit-0042", "in.bin", check_status=0)
    hwid, iv, ct = record(p.stdout)
    assert hwid == "unit-0042"
    assert len(ct) == (length // 16 + 1) * 16  # the fill block is always there
    assert ct == tool.path(SEALED).read_bytes()
    assert openssl_decrypt(ct, KEY, iv) == data


def test_two_runs_give_different_vectors_and_ciphertexts(tool):
    (tool.wd / "in.bin").write_bytes(payload(40))
    a = record(tool.run(KEY64, "h", "in.bin", check_status=0).stdout)
    b = record(tool.run(KEY64, "h", "in.bin", check_status=0).stdout)
    assert a[1] != b[1] and a[2] != b[2]


def test_key_from_a_file_stays_off_the_command_line(tool):
    (tool.wd / "key.txt").write_text(KEY64 + "\n")
    p = tool.run("@key.txt", "h", stdin=b"secret text", check_status=0)
    _, iv, ct = record(p.stdout)
    assert openssl_decrypt(ct, KEY, iv) == b"secret text"


@pytest.mark.parametrize("key,length", [
    ("A" * 22, 0),                   # ends inside a group
    ("A" * 24, 18),                  # whole groups, 18 bytes
    ("A" * 18 + "==", 13),             # a short key with its fill
    ("AAECAwQFBgcICQoLDA0O*w==", 0),  # outside the alphabet
    ("", 0),
])
def test_keys_not_of_16_bytes_are_refused(tool, key, length):
    p = tool.run(key, "h", stdin=b"x", check_status=1)
    assert p.stdout == f"\nERROR: KEY Length not 16 bytes ({length})\n".encode()
    assert not tool.path(SEALED).exists()


def test_command_line_errors(tool):
    usage = b"Usage: FileSealer KEY-base64 HWId [InputFile]\n"
    p = tool.run("-h", check_status=0)
    assert p.stdout.startswith(usage)
    p = tool.run(KEY64, check_status=1)  # a key without HWId
    assert p.stdout.startswith(usage)
    p = tool.run(KEY64, "h", "in", "more", check_status=1)
    assert p.stdout.startswith(b"ERROR: Too many args 5 not 3 or 4\n" + usage)
    p = tool.run("@missing.key", "h", check_status=1)
    assert b"missing.key" in p.stdout


def test_file_errors_go_to_stderr(tool):
    p = tool.run(KEY64, "h", "no-such-file", check_status=1)
    assert p.stderr == b"Read file is null.\n" and p.stdout == b""
    os.rmdir(tool.path("/tmp/saltrune"))
    p = tool.run(KEY64, "h", stdin=b"x", check_status=1)
    assert p.stderr == b"Write file is null.\n"


def test_sealed_file_link_is_not_followed(tool):
    victim = tool.wd / "victim"
    victim.write_bytes(b"keep")
    os.symlink(victim, tool.path(SEALED))
    p = tool.run(KEY64, "h", stdin=b"x", check_status=1)
    assert p.stderr == b"Write file is null.\n"
    assert victim.read_bytes() == b"keep"


def test_self_test_unseals_to_input_and_fill_under_the_configured_key(tool):
    key = os.environ["FILE_SEALER_SELFTEST_KEY"].encode()
    assert len(key) == 16 and key.isdigit()
    data = payload(37)
    (tool.wd / "encme.txt").write_bytes(data)
    p = tool.run(check_status=0)
    assert p.stdout == b"" and p.stderr == b""
    assert (tool.wd / "unenced.txt").read_bytes() == data + bytes([11]) * 11
    # The vector is not shown; past the first block CBC does not need it.
    ct = (tool.wd / "enced.enc").read_bytes()
    assert len(ct) == 48
    assert openssl_decrypt(ct, key, bytes(16), nopad=True)[16:] == data[16:] + bytes([11]) * 11


def test_self_test_without_its_input_seals_its_own_sample(tool):
    p = tool.run(check_status=0)
    assert p.stdout == b"" and p.stderr == b""
    sample = (tool.wd / "encme.txt").read_bytes()
    assert sample.startswith(b"FileSealer self-test") and len(sample) % 16, sample
    fill = 16 - len(sample) % 16
    assert (tool.wd / "unenced.txt").read_bytes() == sample + bytes([fill]) * fill
    # A second run takes the sample that is there now.
    tool.run(check_status=0)
    assert (tool.wd / "encme.txt").read_bytes() == sample


def test_self_test_writes_its_sample_through_no_link(tool):
    os.symlink(tool.wd / "elsewhere.txt", tool.wd / "encme.txt")  # a link to a file not there yet
    p = tool.run(check_status=1)
    assert p.stderr == b"Could not write the self-test's encme.txt.\n"
    assert not (tool.wd / "elsewhere.txt").exists()


def test_usage_states_the_key_form(tool):
    p = tool.run("-h", check_status=0)
    assert b"16-byte AES-128 key in base64 (24 characters ending in \"==\")" in p.stdout
