"""The stand-alone Python journal checker against journals written by the C++ writer
(the quovix_journal_sample program), whole and damaged."""

import importlib.util
import os
import struct
import subprocess

import pytest

SAMPLE = os.environ.get("QUOVIX_JOURNAL_SAMPLE", "")
CHECK = os.environ.get("QUOVIX_JOURNAL_CHECK", "")
FIRST_STAMP = 1000  # the sample's first stamp; record i: stamp 1000 + i, type 1 + i % 3


def load_checker():
    spec = importlib.util.spec_from_file_location("journal_check", CHECK)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


jc = load_checker() if CHECK else None
pytestmark = pytest.mark.skipif(not (SAMPLE and CHECK), reason="run through ctest")


def write_sample(path, records, part_limit=0):
    out = subprocess.run([SAMPLE, str(path), str(records), str(part_limit)], check=True,
                         capture_output=True, text=True, timeout=60)
    return out.stdout.split()


def expected_types(records):
    want = {}
    for i in range(records):
        want[1 + i % 3] = want.get(1 + i % 3, 0) + 1
    return want


def test_crc32c_check_value_and_continuation():
    assert jc.crc32c(b"123456789") == 0xE3069283
    assert jc.crc32c(b"") == 0
    assert jc.crc32c(b"56789", jc.crc32c(b"1234")) == 0xE3069283
    assert jc.fnv1a64(b"a") == 0xAF63DC4C8601EC8C


def test_writer_journal_verifies(tmp_path):
    path = tmp_path / "s.qvj"
    assert write_sample(path, 40) == [str(path)]
    s = jc.verify_journal(str(path))
    assert s["records"] == 40
    assert s["blocks"] == 1
    assert s["first_stamp"] == FIRST_STAMP
    assert s["last_stamp"] == FIRST_STAMP + 39
    assert s["by_type"] == expected_types(40)
    assert s["bytes"] == os.path.getsize(path)


def test_empty_journal_has_stamp_zero(tmp_path):
    path = tmp_path / "e.qvj"
    write_sample(path, 0)
    s = jc.verify_journal(str(path))
    assert (s["records"], s["blocks"], s["last_stamp"], s["by_type"]) == (0, 0, 0, {})


def test_parts_verify_together(tmp_path):
    base = tmp_path / "m.qvj"
    parts = write_sample(base, 9000, 1)  # 1.15 MB of records: two blocks, one part each
    assert parts == [str(base), str(tmp_path / "m.1.qvj")]
    assert jc.parts_on_disk(str(base)) == parts
    s = jc.verify_journal_parts(parts)
    assert (s["records"], s["blocks"]) == (9000, 2)
    assert s["last_stamp"] == FIRST_STAMP + 8999
    assert s["by_type"] == expected_types(9000)
    assert jc.main(["--base", str(base)]) == 0

    # A part without records repeats the previous part's last stamp in its end block.
    first = open(parts[0], "rb").read()
    header_bytes = struct.unpack_from("<I", first, 8)[0]
    part0 = jc.verify_journal(parts[0])
    last0 = part0["last_stamp"]
    idle = tmp_path / "idle.qvj"
    idle.write_bytes(first[:header_bytes] + b"QVJB" + bytes(4) +
                     struct.pack("<QQ", last0, last0) + bytes(8) + struct.pack("<I", 1) +
                     bytes(28))
    together = jc.verify_journal_parts([parts[0], str(idle)])
    assert (together["records"], together["last_stamp"]) == (part0["records"], last0)
    assert jc.verify_journal(str(idle), last0)["records"] == 0
    with pytest.raises(ValueError, match=rf"offset {header_bytes + 8}: the end block's stamps"):
        jc.verify_journal(str(idle))

    other = bytearray(open(parts[1], "rb").read())
    other[24] ^= 1  # created_ns, header CRC made good again
    struct.pack_into("<I", other, 252, jc.crc32c(bytes(other[:252])))
    (tmp_path / "o.qvj").write_bytes(bytes(other))
    with pytest.raises(ValueError, match=r"o\.qvj: offset 24: the header bytes differ"):
        jc.verify_journal_parts([parts[0], str(tmp_path / "o.qvj")])


def reseal_block(b, at):
    n = struct.unpack_from("<I", b, at + 4)[0]
    struct.pack_into("<I", b, at + 28, jc.crc32c(bytes(b[at + 64:at + 64 + n])))


def flip(at):
    def f(b, blk):
        b[at(blk)] ^= 0x01
    return f


def set32(at, value, reseal=False):
    def f(b, blk):
        struct.pack_into("<I", b, at(blk), value(b, blk))
        if reseal:
            reseal_block(b, blk)
    return f


def cut(size):
    def f(b, blk):
        del b[size(b, blk):]
    return f


# (name, damage, offset of the fault from the first block's offset and the bytes, text)
DAMAGE = [
    ("payload byte", flip(lambda blk: blk + 64 + 70), lambda b, blk: blk + 28, "payload_crc is"),
    ("header crc", flip(lambda blk: 252), lambda b, blk: 252, "header_crc is"),
    ("header byte", flip(lambda blk: 81), lambda b, blk: 252, "header_crc is"),
    ("truncated block header", cut(lambda b, blk: blk + 40), lambda b, blk: blk,
     "ends inside a block header"),
    ("truncated payload", cut(lambda b, blk: blk + 64 + 100), lambda b, blk: blk + 4,
     "runs past the end of the file"),
    ("missing end block", cut(lambda b, blk: len(b) - 64), lambda b, blk: len(b),
     "without an end block"),
    ("record length 100", set32(lambda blk: blk + 64, lambda b, blk: 100, reseal=True),
     lambda b, blk: blk + 64, "record length 100 is not a positive multiple of 64"),
    ("payload_bytes beyond the file",
     set32(lambda blk: blk + 4, lambda b, blk: struct.unpack_from("<I", b, blk + 4)[0] + 128),
     lambda b, blk: blk + 4, "runs past the end of the file"),
    ("payload_bytes above the limit", set32(lambda blk: blk + 4, lambda b, blk: 1048576 + 64),
     lambda b, blk: blk + 4, "above the limit"),
    ("record type 0", set32(lambda blk: blk + 64 + 4, lambda b, blk: 0, reseal=True),
     lambda b, blk: blk + 68, "type 0"),
    ("records count", set32(lambda blk: blk + 24, lambda b, blk: 5),
     lambda b, blk: blk + 24, "records is 5 but the payload holds 6"),
]


@pytest.fixture(scope="module")
def six_records(tmp_path_factory):
    good = tmp_path_factory.mktemp("good") / "g.qvj"
    write_sample(good, 6)
    return good


@pytest.mark.parametrize("name,damage,offset,text", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damage_is_reported_with_its_offset(tmp_path, six_records, name, damage, offset, text):
    good = six_records
    b = bytearray(good.read_bytes())
    blk = struct.unpack_from("<I", b, 8)[0]
    damage(b, blk)
    bad = tmp_path / "bad.qvj"
    bad.write_bytes(bytes(b))
    with pytest.raises(ValueError) as e:
        jc.verify_journal(str(bad))
    msg = str(e.value)
    assert msg.startswith(f"{bad}: offset {offset(b, blk)}: "), msg
    assert text in msg, msg
    assert jc.verify_journal(str(good))["records"] == 6


def test_main_reports_the_fault(tmp_path, capsys):
    path = tmp_path / "c.qvj"
    write_sample(path, 3)
    assert jc.main([str(path)]) == 0
    assert "3 records" in capsys.readouterr().out
    b = bytearray(path.read_bytes())
    del b[-64:]
    path.write_bytes(bytes(b))
    assert jc.main([str(path)]) == 1
    assert "without an end block" in capsys.readouterr().err
    assert jc.main([str(tmp_path / "none.qvj")]) == 1
    assert "cannot open" in capsys.readouterr().err
    assert jc.main([]) == 2
