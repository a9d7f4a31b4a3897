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

    # The last part left open: incomplete, with all its records counted.
    last = bytearray(open(parts[1], "rb").read())
    del last[-64:]
    open(parts[1], "wb").write(bytes(last))
    with pytest.raises(jc.JournalIncomplete) as e:
        jc.verify_journal_parts(parts)
    assert str(e.value) == (f"{parts[1]}: ended without an end block after 1 good blocks "
                            f"({9000 - part0['records']} records) at offset {len(last)}")
    assert (e.value.summary["records"], e.value.summary["last_stamp"]) == (9000, FIRST_STAMP + 8999)
    assert jc.main(["--base", str(base)]) == 3

    # An earlier part left open is a fault: the writer closes a part before the next one.
    first_open = first[:-64]
    open(parts[0], "wb").write(first_open)
    with pytest.raises(ValueError) as e:
        jc.verify_journal_parts(parts)
    assert not isinstance(e.value, jc.JournalIncomplete)
    assert str(e.value) == (f"{parts[0]}: offset {len(first_open)}: the part has no end block "
                            f"but {parts[1]} follows it")
    assert jc.main(["--base", str(base)]) == 1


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
    assert jc.main([str(path)]) == 3
    assert "without an end block" in capsys.readouterr().err
    assert jc.main([str(tmp_path / "none.qvj")]) == 1
    assert "cannot open" in capsys.readouterr().err
    assert jc.main([]) == 2


def three_blocks(six_records):
    """The sample's six records re-blocked two to a block: (bytes, records, block offsets,
    end block offset)."""
    b = six_records.read_bytes()
    blk = struct.unpack_from("<I", b, 8)[0]
    payload = b[blk + 64:blk + 64 + struct.unpack_from("<I", b, blk + 4)[0]]
    records = []
    while payload:
        n = struct.unpack_from("<I", payload, 0)[0]
        records.append(payload[:n])
        payload = payload[n:]
    stamp = lambda r: struct.unpack_from("<Q", r, 16)[0]
    out = bytearray(b[:blk])
    blocks = []
    for k in range(3):
        pair = records[2 * k] + records[2 * k + 1]
        blocks.append(len(out))
        out += (b"QVJB" + struct.pack("<IQQII", len(pair), stamp(records[2 * k]),
                                      stamp(records[2 * k + 1]), 2, jc.crc32c(pair)) +
                bytes(32) + pair)
    end = len(out)
    out += b"QVJB" + struct.pack("<IQQIII", 0, stamp(records[5]), stamp(records[5]), 0, 0, 1)
    out += bytes(28)
    return bytes(out), records, blocks, end


def types_of(records):
    want = {}
    for r in records:
        want[r[4]] = want.get(r[4], 0) + 1
    return want


def zero_from(at, extra=0):
    return lambda b, blk, end: b[:at(blk, end)] + bytes(len(b) - at(blk, end) + extra)


# (name, the crash's leftovers, where the end block should be, good blocks): what a dead
# writer leaves after its last good block.
CRASH = [
    ("end block missing", lambda b, blk, end: b[:end], lambda blk, end: end, 3),
    ("cut inside the last block's header", lambda b, blk, end: b[:blk[2] + 40],
     lambda blk, end: blk[2], 2),
    ("cut inside the last block's payload", lambda b, blk, end: b[:blk[2] + 64 + 100],
     lambda blk, end: blk[2], 2),
    # Past the scan's 64 KiB reads, as the writer's 64 MiB preallocation would be.
    ("zeroed preallocation after the last block", zero_from(lambda blk, end: end, 200 * 1024),
     lambda blk, end: end, 3),
    ("last block torn mid-copy, zeros after", zero_from(lambda blk, end: blk[2] + 128, 4096),
     lambda blk, end: blk[2], 2),
    ("no block written, zeros after the header", zero_from(lambda blk, end: blk[0]),
     lambda blk, end: blk[0], 0),
]


@pytest.mark.parametrize("name,leave,at,blocks", CRASH, ids=[c[0] for c in CRASH])
def test_crash_tail_ends_without_an_end_block(tmp_path, six_records, capsys, name, leave, at,
                                              blocks):
    whole, records, blk, end = three_blocks(six_records)
    path = tmp_path / "crash.qvj"
    path.write_bytes(leave(whole, blk, end))
    with pytest.raises(jc.JournalIncomplete) as e:
        jc.verify_journal(str(path))
    good = records[:2 * blocks]
    want = (f"{path}: ended without an end block after {blocks} good blocks ({len(good)} "
            f"records) at offset {at(blk, end)}")
    assert str(e.value) == want
    assert e.value.offset == at(blk, end)
    s = e.value.summary
    assert (s["blocks"], s["records"], s["by_type"]) == (blocks, len(good), types_of(good))
    assert s["last_stamp"] == (FIRST_STAMP + len(good) - 1 if good else 0)
    assert s["bytes"] == path.stat().st_size
    assert jc.main([str(path)]) == 3
    assert capsys.readouterr().err == f"journal_check: {want}\n"


def flip_at(at):
    def f(b, blk, end):
        b = bytearray(b)
        b[at(blk, end)] ^= 0x01
        return bytes(b)
    return f


# (name, damage, offset of the fault, text): a bad block that a valid one follows.
DAMAGE_BEFORE_VALID = [
    ("byte flipped in the middle block", flip_at(lambda blk, end: blk[1] + 64 + 10),
     lambda blk, end: blk[1] + 28, "payload_crc is"),
    ("byte flipped in the middle block, no end block",
     lambda b, blk, end: flip_at(lambda blk, end: blk[1] + 64 + 10)(b, blk, end)[:end],
     lambda blk, end: blk[1] + 28, "payload_crc is"),
    ("middle block zeroed, the last one whole, no end block",
     lambda b, blk, end: b[:blk[1]] + bytes(blk[2] - blk[1]) + b[blk[2]:end],
     lambda blk, end: blk[1], "no block starts here"),
    ("last block damaged, its end block after it", flip_at(lambda blk, end: blk[2] + 64 + 10),
     lambda blk, end: blk[2] + 28, "payload_crc is"),
    ("zeros between the last block and the end block",
     lambda b, blk, end: b[:end] + bytes(4096) + b[end:], lambda blk, end: end,
     "no block starts here"),
]


@pytest.mark.parametrize("name,damage,offset,text", DAMAGE_BEFORE_VALID,
                         ids=[d[0] for d in DAMAGE_BEFORE_VALID])
def test_bad_block_before_valid_ones_is_a_fault(tmp_path, six_records, name, damage, offset,
                                                text):
    whole, records, blk, end = three_blocks(six_records)
    path = tmp_path / "bad.qvj"
    path.write_bytes(damage(whole, blk, end))
    with pytest.raises(ValueError) as e:
        jc.verify_journal(str(path))
    assert not isinstance(e.value, jc.JournalIncomplete)
    msg = str(e.value)
    assert msg.startswith(f"{path}: offset {offset(blk, end)}: {text}"), msg
    assert jc.main([str(path)]) == 1


def test_three_blocks_closed_verify_whole(tmp_path, six_records):
    whole, records, blk, end = three_blocks(six_records)
    path = tmp_path / "whole.qvj"
    path.write_bytes(whole)
    s = jc.verify_journal(str(path))
    assert (s["blocks"], s["records"], s["by_type"]) == (3, 6, types_of(records))
    assert s["last_stamp"] == FIRST_STAMP + 5
    assert jc.main([str(path)]) == 0
