#!/usr/bin/python3
"""Reads the version resource of a PE file and compares it with what the build promised.

Usage: check_version_resource.py FILE VERSION DESCRIPTION ORIGINAL_FILENAME
VERSION is major.minor.patch; the fixed file and product versions must be major.minor.patch.0 and
the strings FileVersion and ProductVersion the VERSION text itself.
"""
import struct
import sys

RT_VERSION = 16


def pe_sections(data):
    if data[:2] != b"MZ":
        raise ValueError("not an MZ file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size
    result = []
    for i in range(sections):
        _, vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        result.append((vaddr, max(vsize, raw_size), raw_ptr))
    return result, resource_rva, resource_size


def offset_of(sections, rva):
    for vaddr, size, raw_ptr in sections:
        if vaddr <= rva < vaddr + size:
            return raw_ptr + rva - vaddr
    raise ValueError("RVA 0x%x is in no section" % rva)


def version_blob(data):
    sections, root_rva, root_size = pe_sections(data)
    if not root_size:
        raise ValueError("the file has no resources")
    root = offset_of(sections, root_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<12xHH", data, directory)
        for i in range(named + numbered):
            ident, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
            yield ident, target

    # type -> name -> language -> data entry: the first version resource of each level.
    level = root
    for depth, wanted in enumerate((RT_VERSION, None, None)):
        for ident, target in entries(level):
            if wanted is None or ident == wanted:
                break
        else:
            raise ValueError("the file has no version resource")
        if depth < 2:
            if not target & 0x80000000:
                raise ValueError("malformed resource directory")
            level = root + (target & 0x7FFFFFFF)
        else:
            entry = root + target
    rva, size = struct.unpack_from("<II", data, entry)
    start = offset_of(sections, rva)
    return data[start:start + size]


def read_block(blob, at):
    """One version block: (key, value bytes, children offset range, end offset)."""
    length, value_length, kind = struct.unpack_from("<HHH", blob, at)
    key_end = at + 6
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = blob[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = blob[value_at:value_at + value_bytes]
    children = (value_at + value_bytes + 3) & ~3
    return key, value, kind, children, at + length


def children_of(blob, start, end):
    at = start
    while at < end:
        block = read_block(blob, at)
        yield block
        at = (block[4] + 3) & ~3


def parse(blob):
    key, fixed, _, children, end = read_block(blob, 0)
    if key != "VS_VERSION_INFO":
        raise ValueError("the version resource starts with %r" % key)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        raise ValueError("no VS_FIXEDFILEINFO")
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for name, _, _, start, stop in children_of(blob, children, end):
        if name != "StringFileInfo":
            continue
        for _, _, _, table_start, table_stop in children_of(blob, start, stop):
            for text_key, text, _, _, _ in children_of(blob, table_start, table_stop):
                strings[text_key] = text.decode("utf-16-le").rstrip("\0")
    return split(file_ms, file_ls), split(product_ms, product_ls), strings


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    path, version, description, original = sys.argv[1:]
    with open(path, "rb") as f:
        file_version, product_version, strings = parse(version_blob(f.read()))
    numbers = tuple(int(part) for part in version.split(".")) + (0,) * 4
    expected_fixed = numbers[:3] + (0,)
    checks = [
        ("fixed file version", file_version, expected_fixed),
        ("fixed product version", product_version, expected_fixed),
        ("FileDescription", strings.get("FileDescription"), description),
        ("FileVersion", strings.get("FileVersion"), version),
        ("ProductVersion", strings.get("ProductVersion"), version),
        ("OriginalFilename", strings.get("OriginalFilename"), original),
    ]
    failures = 0
    for name, found, expected in checks:
        ok = found == expected
        failures += not ok
        print("%s %s: %r%s" % ("ok:    " if ok else "FAILED:", name, found,
                                "" if ok else " (expected %r)" % (expected,)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
