"""ZIP archives byte by byte, for the shapes no well-behaved writer makes: records that
share data, sizes that lie, end records in ZIP64 form, flags and methods we do not read."""

import struct
import zlib
from dataclasses import dataclass, field

LOCAL = 0x04034B50
CENTRAL = 0x02014B50
END = 0x06054B50
END64 = 0x06064B50
LOCATOR64 = 0x07064B50
UTF8 = 0x800
MAX32 = 0xFFFFFFFF


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def deflate_repeated(block, times):
    """Raw Deflate of `block` repeated `times` times, made without compressing it all:
    after a full flush the compressor starts afresh, so each block compresses to the same bytes."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    c.compress(block)
    c.flush(zlib.Z_FULL_FLUSH)
    piece = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    return piece * times + c.flush()


def crc_repeated(block, times):
    crc = 0
    for _ in range(times):
        crc = zlib.crc32(block, crc)
    return crc


@dataclass
class Entry:
    """One file as stored: `data` is what lies in the archive (already compressed for
    method 8); `size` and `crc` are what the headers declare, the truth unless given."""

    name: str
    data: bytes = b""
    method: int = 0
    size: int = None
    crc: int = None
    flags: int = UTF8
    plain: bytes = field(default=None, repr=False)  # the uncompressed content, for size and crc

    @staticmethod
    def deflated(name, content, **kw):
        return Entry(name, deflate(content), 8, plain=content, **kw)

    @staticmethod
    def stored(name, content, **kw):
        return Entry(name, content, 0, plain=content, **kw)

    def declared(self):
        plain = self.plain if self.plain is not None else self.data
        size = len(plain) if self.size is None else self.size
        crc = zlib.crc32(plain) if self.crc is None else self.crc
        return size, crc


def _zip64_extra(values):
    return struct.pack("<HH", 1, 8 * len(values)) + b"".join(struct.pack("<Q", v) for v in values)


def _local(entry):
    size, crc = entry.declared()
    name = entry.name.encode()
    big = [v for v in (size, len(entry.data)) if v >= MAX32]
    extra = _zip64_extra([size, len(entry.data)]) if big else b""
    sizes = (MAX32, MAX32) if big else (len(entry.data), size)
    return struct.pack("<IHHHHHIIIHH", LOCAL, 45 if big else 20, entry.flags, entry.method, 0, 0, crc,
                       *sizes, len(name), len(extra)) + name + extra


def _central(entry, offset):
    size, crc = entry.declared()
    name = entry.name.encode()
    values, fields = [], []
    for value in (size, len(entry.data), offset):
        fields.append(MAX32 if value >= MAX32 else value)
        if value >= MAX32:
            values.append(value)
    extra = _zip64_extra(values) if values else b""
    usize, csize, off = fields
    return struct.pack("<IHHHHHHIIIHHHHHII", CENTRAL, 20, 45 if values else 20, entry.flags, entry.method, 0, 0,
                       crc, csize, usize, len(name), len(extra), 0, 0, 0, 0, off) + name + extra


def build(entries, records=None, zip64_end=False, count=None, disk_count=None):
    """The archive of `entries`, each a local header and its data, in order.

    records: the central directory as (entry index, Entry) pairs, the Entry being what the
    record declares for the data of that index; by default one record per entry.
    zip64_end: the end records in ZIP64 form, every field of the classic one saturated.
    count: the number of entries the end records declare, when it is to lie.
    disk_count: the ZIP64 end record's count of entries on this disk, when it differs."""
    out, offsets = bytearray(), []
    for entry in entries:
        offsets.append(len(out))
        out += _local(entry) + entry.data
    if records is None:
        records = list(enumerate(entries))
    cd_offset = len(out)
    for index, entry in records:
        out += _central(entry, offsets[index])
    cd_size = len(out) - cd_offset
    total = len(records) if count is None else count
    if zip64_end:
        end64 = len(out)
        on_disk = total if disk_count is None else disk_count
        out += struct.pack("<IQHHIIQQQQ", END64, 44, 45, 45, 0, 0, on_disk, total, cd_size, cd_offset)
        out += struct.pack("<IIQI", LOCATOR64, 0, end64, 1)
        out += struct.pack("<IHHHHIIH", END, 0, 0, 0xFFFF, 0xFFFF, MAX32, MAX32, 0)
    else:
        out += struct.pack("<IHHHHIIH", END, 0, 0, total, total, cd_size, cd_offset, 0)
    return bytes(out)


def write(path, entries, **kw):
    with open(path, "wb") as f:
        f.write(build(entries, **kw))
    return path
