#!/usr/bin/env python3
"""Lists a ZIP archive as Python's zipfile reads it, as one JSON object on stdout:
every entry's header fields in central-directory order, the SHA-256 of its content
(read back, so the CRC is checked too) and of its stored (deflated) bytes, and whether
ZIP64 end records are present."""
import hashlib
import json
import struct
import sys
import zipfile

path = sys.argv[1]


def stored_bytes(f, info):
    """The entry's bytes as they lie in the archive, after its local header."""
    f.seek(info.header_offset)
    header = f.read(30)
    name_len, extra_len = struct.unpack("<HH", header[26:30])
    f.seek(info.header_offset + 30 + name_len + extra_len)
    return f.read(info.compress_size)


with zipfile.ZipFile(path) as z, open(path, "rb") as raw:
    entries = []
    for info in z.infolist():
        data = z.read(info)
        entries.append({
            "name": info.filename,
            "method": info.compress_type,
            "date": list(info.date_time),
            "mode": info.external_attr >> 16,
            "system": info.create_system,
            "madeBy": info.create_version,
            "needed": info.extract_version,
            "flags": info.flag_bits,
            "text": info.internal_attr & 1,
            "size": info.file_size,
            "storedSize": info.compress_size,
            "offset": info.header_offset,
            "sha256": hashlib.sha256(data).hexdigest(),
            "storedSha256": hashlib.sha256(stored_bytes(raw, info)).hexdigest(),
        })
    bad = z.testzip()

with open(path, "rb") as f:
    f.seek(0, 2)
    end = f.tell()
    f.seek(max(0, end - 22 - 20))
    tail = f.read()
zip64 = tail[:4] == struct.pack("<I", 0x07064B50)

print(json.dumps({"entries": entries, "zip64": zip64, "bad": bad}))
