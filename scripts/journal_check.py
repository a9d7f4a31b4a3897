#!/usr/bin/python3
"""Checks quovix journal files on its own, with nothing but the standard library.

    journal_check.py <journal.qvj> [<part> ...]   the parts of one journal, in order
    journal_check.py --base <journal.qvj>         the base path and every part on disk

Exit codes:
    0  the journal is whole; one summary line is printed
    1  a fault: the first one is printed (file, byte offset, what is wrong)
    2  usage
    3  the last part ended without an end block (its writer died), every block before the
       end good: "<file>: ended without an end block after N good blocks (M records) at
       offset X". A bad block that a valid block follows is a fault (1), not this.

verify_journal(path) checks one part (the first of its journal) and returns a dict:
records, blocks, last_stamp, first_stamp, by_type ({type: count}), bytes, parts.
verify_journal_parts(paths) checks the parts of one journal together (a part's end block
repeats the last stamp of all parts so far, so later parts are best checked this way). Both raise
ValueError naming the file, the byte offset and what is wrong at the first fault, and
JournalIncomplete (a ValueError) for a last part without its end block; its summary holds
the good blocks before the end.
"""

import os
import struct
import sys

FILE_MAGIC = b"QVJ1"
BLOCK_MAGIC = b"QVJB"
VERSION = 3
HEADER_BYTES = 256
INSTRUMENT_BYTES = 128
BLOCK_HEADER_BYTES = 64
MAX_BLOCK_PAYLOAD = 1048576
GRANULE = 64
END_FLAG = 1
KNOWN_FLAGS = 7
STAMP_AT = 16
SCAN_CHUNK = 1 << 16
EXIT_FAULT = 1
EXIT_USAGE = 2
EXIT_INCOMPLETE = 3


def _crc32c_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = _crc32c_table()


def crc32c(data, crc=0):
    """CRC-32C (Castagnoli, reflected 0x82F63B78), continued from crc."""
    c = crc ^ 0xFFFFFFFF
    t = _TABLE
    for b in data:
        c = t[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def _pad64(n):
    return (n + 63) // 64 * 64


class JournalIncomplete(ValueError):
    """The last part ended without an end block, as a crash leaves it. offset: where the end
    block should be; summary: the journal up to there, every block of it checked."""

    def __init__(self, message, offset, summary):
        super().__init__(message)
        self.offset = offset
        self.summary = summary


class _BadBlock(ValueError):
    """A data block that does not check; a crash tail unless a valid block follows it."""


class _Part:
    """One open part: the file, its size and the name used in messages."""

    def __init__(self, path):
        self.path = path
        try:
            self.f = open(path, "rb")
            st = os.fstat(self.f.fileno())
        except OSError as e:
            raise ValueError(f"{path}: offset 0: cannot open: {e.strerror}") from None
        if not (st.st_mode & 0o170000) == 0o100000:
            self.f.close()
            raise ValueError(f"{path}: offset 0: not a regular file")
        self.size = st.st_size

    def fail(self, offset, what):
        raise ValueError(f"{self.path}: offset {offset}: {what}")

    def bad_block(self, offset, what):
        raise _BadBlock(f"{self.path}: offset {offset}: {what}")

    def read(self, offset, n):
        self.f.seek(offset)
        data = self.f.read(n)
        if len(data) != n:
            self.fail(offset + len(data), "the file ended early (it shrank while being read)")
        return data

    def close(self):
        self.f.close()


def _check_header(p):
    if p.size < HEADER_BYTES:
        p.fail(0, f"the file is {p.size} bytes, shorter than the 256-byte header")
    h = p.read(0, HEADER_BYTES)
    if h[0:4] != FILE_MAGIC:
        p.fail(0, 'not a journal: the file does not start with "QVJ1"')
    u32 = lambda at: struct.unpack_from("<I", h, at)[0]
    u64 = lambda at: struct.unpack_from("<Q", h, at)[0]
    if u32(4) != VERSION:
        p.fail(4, f"journal version {u32(4)}, this checker knows version {VERSION}")
    crc = crc32c(h[0:252])
    if crc != u32(252):
        p.fail(252, f"header_crc is 0x{u32(252):08x} but bytes 0..251 give 0x{crc:08x}")
    if u32(72) != 1:
        p.fail(72, f"reserved_one is {u32(72)}, not 1")
    if u32(76) != MAX_BLOCK_PAYLOAD:
        p.fail(76, f"max_block_payload is {u32(76)}, not {MAX_BLOCK_PAYLOAD}")
    if h[111] != 0:
        p.fail(80, "strategy_name is not zero-terminated")
    if h[115] & ~KNOWN_FLAGS:
        p.fail(115, f"flags {h[115]} has unknown bits")
    for i in range(156, 252):
        if h[i]:
            p.fail(i, "reserved header bytes are not zero")
    instruments = u32(12)
    with_instruments = HEADER_BYTES + INSTRUMENT_BYTES * instruments
    if with_instruments > p.size:
        p.fail(12, f"instrument_count {instruments} needs {with_instruments} bytes "
                   f"but the file is {p.size}")
    config_bytes, params_bytes, meta_bytes = u32(116), u32(136), u32(144)
    expect = (INSTRUMENT_BYTES * (instruments + 2) + _pad64(config_bytes) +
              _pad64(params_bytes) + _pad64(meta_bytes))
    header_bytes = u32(8)
    if expect != header_bytes:
        p.fail(8, f"header_bytes is {header_bytes} but {instruments} instruments and sections "
                  f"of {config_bytes}, {params_bytes} and {meta_bytes} bytes take {expect}")
    if header_bytes > p.size:
        p.fail(8, f"header_bytes {header_bytes} runs past the end of the {p.size}-byte file")
    head = h + p.read(HEADER_BYTES, header_bytes - HEADER_BYTES)

    at = with_instruments
    texts = []
    for name, n, crc_at in (("configuration section", config_bytes, 128),
                            ("parameter section", params_bytes, 140),
                            ("meta section", meta_bytes, 148)):
        body = head[at:at + n]
        got = crc32c(body)
        if got != u32(crc_at):
            p.fail(at, f"{name}: CRC 0x{u32(crc_at):08x} stored, 0x{got:08x} computed")
        for i in range(at + n, at + _pad64(n)):
            if head[i]:
                p.fail(i, f"{name}: padding byte is not zero")
        texts.append((at, body))
        at += _pad64(n)
    if fnv1a64(texts[0][1]) != u64(56):
        p.fail(56, "config_hash does not match the configuration section")
    params_at, params = texts[1]
    used = count = 0
    while used < len(params):
        if (len(params) - used < 2 or params[used] > 2 or
                len(params) - used - 2 < params[used + 1]):
            p.fail(params_at + used, f"parameter entry {count} is malformed")
        used += 2 + params[used + 1]
        count += 1
    if count != u32(132):
        p.fail(132, f"param_count is {u32(132)} but the section holds {count} entries")
    return head


def _walk_blocks(p, pos, previous_stamp, summary, next_part):
    """Checks every block from pos to the end block; returns the last stamp. next_part: the
    path of the part after this one, None for the last."""
    last = previous_stamp
    blocks = records = 0
    complete = False

    def ended_early():
        if next_part is not None:
            p.fail(pos, f"the part has no end block but {next_part} follows it")
        summary["last_stamp"] = last
        summary["bytes"] += p.size
        raise JournalIncomplete(f"{p.path}: ended without an end block after {blocks} good "
                                f"blocks ({records} records) at offset {pos}", pos,
                                summary) from None

    while True:
        if complete:
            if pos == p.size:
                return last
            p.fail(pos, f"{p.size - pos} bytes follow the end block")
        if pos == p.size:
            ended_early()
        try:
            if p.size - pos < BLOCK_HEADER_BYTES:
                p.bad_block(pos, f"the file ends inside a block header ({p.size - pos} of 64 "
                                 f"bytes)")
            bh = p.read(pos, BLOCK_HEADER_BYTES)
            if bh[0:4] != BLOCK_MAGIC:
                p.bad_block(pos, 'no block starts here ("QVJB" expected)')
            for i in range(36, 64):
                if bh[i]:
                    p.bad_block(pos + i, "reserved block bytes are not zero")
            payload, first_stamp, last_stamp, count, payload_crc, flags = struct.unpack_from(
                "<IQQIII", bh, 4)
            if flags != END_FLAG:
                types, block_last = _check_data_block(p, pos, bh)
        except _BadBlock as e:
            # A writer that died leaves zeros, a cut block or a torn one after its last good
            # block, and nothing valid beyond.
            if _valid_block_after(p, pos + BLOCK_HEADER_BYTES):
                raise ValueError(str(e)) from None
            ended_early()
        if flags == END_FLAG:
            if payload or count or payload_crc:
                p.fail(pos, f"the end block carries payload_bytes {payload}, records {count} "
                            f"and payload_crc 0x{payload_crc:08x}, all must be 0")
            if first_stamp != last or last_stamp != last:
                p.fail(pos + 8, f"the end block's stamps {first_stamp} and {last_stamp} are not "
                                f"the last stamp written, {last}")
            complete = True
            pos += BLOCK_HEADER_BYTES
            continue
        if summary["records"] == 0:
            summary["first_stamp"] = first_stamp
        summary["records"] += count
        summary["blocks"] += 1
        for kind, n in types.items():
            summary["by_type"][kind] = summary["by_type"].get(kind, 0) + n
        blocks += 1
        records += count
        last = block_last
        pos += BLOCK_HEADER_BYTES + payload


def _check_data_block(p, pos, bh):
    """Checks the data block whose header bh is at pos; returns ({type: count}, last stamp)."""
    payload, first_stamp, last_stamp, records, payload_crc, flags = struct.unpack_from(
        "<IQQIII", bh, 4)
    if flags != 0:
        p.bad_block(pos + 32, f"block_flags {flags} is neither 0 nor 1")
    payload_at = pos + BLOCK_HEADER_BYTES
    if payload == 0:
        p.bad_block(pos + 4, "a data block without payload")
    if payload > MAX_BLOCK_PAYLOAD:
        p.bad_block(pos + 4, f"payload_bytes {payload} is above the limit of {MAX_BLOCK_PAYLOAD}")
    if payload > p.size - payload_at:
        p.bad_block(pos + 4, f"payload_bytes {payload} runs past the end of the file "
                             f"({p.size - payload_at} bytes left)")
    body = p.read(payload_at, payload)
    crc = crc32c(body)
    if crc != payload_crc:
        p.bad_block(pos + 28, f"payload_crc is 0x{payload_crc:08x} but the payload gives "
                              f"0x{crc:08x}")
    r = 0
    count = 0
    first = block_last = 0
    types = {}
    while r < payload:
        left = payload - r
        if left < 4:
            p.bad_block(payload_at + r, "a record is cut by the end of its block")
        length = struct.unpack_from("<I", body, r)[0]
        if length == 0 or length % GRANULE:
            p.bad_block(payload_at + r, f"record length {length} is not a positive multiple of 64")
        if length > left:
            p.bad_block(payload_at + r, f"a record of {length} bytes runs past the end of its "
                                        f"block ({left} bytes left)")
        kind = body[r + 4]
        if kind == 0:
            p.bad_block(payload_at + r + 4, "a record of type 0 (ring padding)")
        stamp = struct.unpack_from("<Q", body, r + STAMP_AT)[0]
        if count == 0:
            first = stamp
        block_last = stamp
        types[kind] = types.get(kind, 0) + 1
        count += 1
        r += length
    if count != records:
        p.bad_block(pos + 24, f"records is {records} but the payload holds {count}")
    if first != first_stamp:
        p.bad_block(pos + 8, f"first_stamp {first_stamp} but the first record's stamp is {first}")
    if block_last != last_stamp:
        p.bad_block(pos + 16, f"last_stamp {last_stamp} but the last record's stamp is "
                              f"{block_last}")
    return types, block_last


def _valid_block_after(p, at):
    """Whether a whole block (an end block, or a data block whose payload matches its CRC)
    starts on a 64-byte boundary from at on. Blocks start only there, and a record's
    first word, its length, never reads as "QVJB"."""
    while at + BLOCK_HEADER_BYTES <= p.size:
        n = min(SCAN_CHUNK, (p.size - at) // BLOCK_HEADER_BYTES * BLOCK_HEADER_BYTES)
        chunk = p.read(at, n)
        i = chunk.find(BLOCK_MAGIC)
        while i != -1:
            if i % BLOCK_HEADER_BYTES == 0 and not any(chunk[i + 36:i + 64]):
                payload, _, _, records, payload_crc, flags = struct.unpack_from(
                    "<IQQIII", chunk, i + 4)
                payload_at = at + i + BLOCK_HEADER_BYTES
                if flags == END_FLAG:
                    if payload == records == payload_crc == 0:
                        return True
                elif (flags == 0 and 0 < payload <= MAX_BLOCK_PAYLOAD and
                      payload <= p.size - payload_at and
                      crc32c(p.read(payload_at, payload)) == payload_crc):
                    return True
            i = chunk.find(BLOCK_MAGIC, i + 1)
        at += n
    return False


def verify_journal_parts(paths, previous_stamp=0):
    """Checks the parts of one journal in order; returns the summary dict. previous_stamp:
    the last stamp of the parts before the first one given (0: it is the journal's first)."""
    paths = [str(x) for x in paths]
    if not paths:
        raise ValueError("no journal part given")
    summary = {"records": 0, "blocks": 0, "first_stamp": 0, "last_stamp": 0, "by_type": {},
               "bytes": 0, "parts": paths}
    first_head = None
    last = previous_stamp
    for k, path in enumerate(paths):
        p = _Part(path)
        try:
            head = _check_header(p)
            if first_head is None:
                first_head = head
            elif head != first_head:
                at = 0
                while at < min(len(head), len(first_head)) and head[at] == first_head[at]:
                    at += 1
                p.fail(at, f"the header bytes differ from {paths[0]}'s")
            last = _walk_blocks(p, len(head), last, summary,
                                paths[k + 1] if k + 1 < len(paths) else None)
            summary["bytes"] += p.size
        finally:
            p.close()
    summary["last_stamp"] = last
    return summary


def verify_journal(path, previous_stamp=0):
    """Checks one closed journal part; returns the summary. A part after the first must be
    given the last stamp of the parts before it, which its end block repeats."""
    return verify_journal_parts([path], previous_stamp)


def part_path(base, k):
    """Part k of the journal at base: "x.qvj" -> "x.1.qvj", "x" -> "x.1"."""
    if k == 0:
        return base
    slash = base.rfind("/")
    dot = base.rfind(".")
    if dot != -1 and dot > slash:
        return f"{base[:dot]}.{k}{base[dot:]}"
    return f"{base}.{k}"


def parts_on_disk(base):
    out = []
    while os.path.exists(part_path(base, len(out))):
        out.append(part_path(base, len(out)))
    return out


def main(argv=None):
    args = list(sys.argv[1:] if argv is None else argv)
    if args[:1] == ["--base"] and len(args) == 2:
        paths = parts_on_disk(args[1])
        if not paths:
            print(f"journal_check: {args[1]}: no such journal", file=sys.stderr)
            return EXIT_FAULT
    elif args and not args[0].startswith("-"):
        paths = args
    else:
        print("usage: journal_check.py <journal.qvj> [<part> ...] | --base <journal.qvj>\n"
              "exit 0 whole, 1 fault, 2 usage, 3 ended without an end block (writer died)",
              file=sys.stderr)
        return EXIT_USAGE
    try:
        s = verify_journal_parts(paths)
    except JournalIncomplete as e:
        print(f"journal_check: {e}", file=sys.stderr)
        return EXIT_INCOMPLETE
    except ValueError as e:
        print(f"journal_check: {e}", file=sys.stderr)
        return EXIT_FAULT
    types = " ".join(f"{k}:{v}" for k, v in sorted(s["by_type"].items()))
    print(f"journal ok: {len(s['parts'])} part(s), {s['bytes']} bytes, {s['blocks']} blocks, "
          f"{s['records']} records, last stamp {s['last_stamp']}, by type {types or '-'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
