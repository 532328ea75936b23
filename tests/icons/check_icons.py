"""Checks every picture in the icon store, as the program loads it.

Usage: check_icons.py ICON_DUMP_PROGRAM

The dump program writes each filled slot as a GIF file. Each picture is then
decoded by Pillow and checked against its catalogue row (size, frames, colour
table, transparency, loop, delays, byte count), and its raw bytes are walked
block by block and their LZW streams decoded here, to check the file's
structure and that both decoders read the same pixels."""

import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image, GifImagePlugin

from catalogue_table import (EMPTY_SLOTS_NEXT_TO_RANGES, RANGES, ROWS, TOTAL_BYTES)

# Keep later frames as colour indexes so they compare with our own decoding.
GifImagePlugin.LOADING_STRATEGY = GifImagePlugin.LoadingStrategy.RGB_AFTER_DIFFERENT_PALETTE_ONLY

NETSCAPE = bytes([33, 255, 11]) + b"NETSCAPE2.0" + bytes([3, 1, 0, 0, 0])


class Fault(Exception):
    pass


def decode_lzw(data, min_code_size):
    """Decodes one frame's LZW data; raises Fault on a broken rule."""
    clear, eoi = 1 << min_code_size, (1 << min_code_size) + 1
    bit, total = 0, len(data) * 8

    def read(width):
        nonlocal bit
        value = 0
        for i in range(width):
            if data[bit >> 3] >> (bit & 7) & 1:
                value |= 1 << i
            bit += 1
        return value

    width, table, prev, out, first = min_code_size + 1, None, None, [], True
    while True:
        if bit + width > total:
            raise Fault("LZW data ends before the end-of-information code")
        code = read(width)
        if first and code != clear:
            raise Fault("LZW data does not start with a clear code")
        first = False
        if code == clear:
            table = [[i] for i in range(clear)] + [None, None]
            width, prev = min_code_size + 1, None
            continue
        if code == eoi:
            break
        if code < len(table) and table[code] is not None:
            entry = table[code]
        elif code == len(table) and prev is not None:
            entry = table[prev] + [table[prev][0]]
        else:
            raise Fault(f"LZW code {code} used before it is defined")
        if prev is not None:
            table.append(table[prev] + [entry[0]])
        if len(table) >= 4096:
            raise Fault("LZW code table filled up without a clear code")
        if len(table) == 1 << width and width < 12:
            width += 1
        out.extend(entry)
        prev = code
    if total - bit >= 8:
        raise Fault(f"{(total - bit) // 8} whole bytes after the end-of-information code")
    while bit < total:
        if data[bit >> 3] >> (bit & 7) & 1:
            raise Fault("nonzero bits after the end-of-information code")
        bit += 1
    return out


def deinterlace(pixels, width, height):
    rows = []
    for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)):
        rows.extend(range(start, height, step))
    image = [None] * (width * height)
    for k, y in enumerate(rows):
        image[y * width:(y + 1) * width] = pixels[k * width:(k + 1) * width]
    return image


def walk(row, data):
    """Walks the raw file; returns its block sequence and each frame's pixels."""
    w, h = row.width, row.height
    head = [71, 73, 70, 56, 57, 97, w, 0, h, 0, row.packed, row.background, 0]
    if list(data[:13]) != head:
        raise Fault(f"bytes 0..12 are {list(data[:13])}, expected {head}")
    palette_bytes = 3 * row.palette
    at = 13 + palette_bytes
    bits = max(1, (row.palette - 1).bit_length())
    blocks, frames, gces = [], [], []
    while True:
        if at >= len(data):
            raise Fault("file ends without a trailer")
        kind = data[at]
        if kind == 59:
            blocks.append("trailer")
            at += 1
            break
        if kind == 33 and data[at + 1] == 249:
            gces.append(bytes(data[at:at + 8]))
            if data[at + 2] != 4 or data[at + 7] != 0:
                raise Fault(f"malformed graphic control extension {list(data[at:at + 8])}")
            blocks.append("control")
            at += 8
        elif kind == 33 and data[at + 1] == 255:
            if bytes(data[at:at + 19]) != NETSCAPE:
                raise Fault(f"application extension {bytes(data[at:at + 19])!r}")
            blocks.append("application")
            at += 19
        elif kind == 33 and data[at + 1] == 254:
            length = data[at + 2]
            if data[at + 3 + length] != 0:
                raise Fault("comment extension is not a single sub-block")
            blocks.append(f"comment{length}")
            at += 4 + length
        elif kind == 44:
            descriptor = list(data[at:at + 10])
            expected = [44, 0, 0, 0, 0, w, 0, h, 0, 64 if row.interlaced else 0]
            if descriptor != expected:
                raise Fault(f"image descriptor {descriptor}, expected {expected}")
            min_code_size = data[at + 10]
            if min_code_size != max(2, bits):
                raise Fault(f"LZW minimum code size {min_code_size}, expected {max(2, bits)}")
            at += 11
            lzw, sizes = bytearray(), []
            while data[at] != 0:
                sizes.append(data[at])
                lzw += data[at + 1:at + 1 + data[at]]
                at += 1 + data[at]
            at += 1
            pixels = decode_lzw(lzw, min_code_size)
            if len(pixels) != w * h:
                raise Fault(f"frame {len(frames) + 1} decodes to {len(pixels)} pixels, not {w * h}")
            if row.interlaced:
                pixels = deinterlace(pixels, w, h)
            frames.append((pixels, sizes))
            blocks.append("image")
        else:
            raise Fault(f"unknown block {kind} at byte {at}")
    rest = bytes(data[at:])
    if rest != bytes(row.trailing_zeros):
        raise Fault(f"{len(rest)} bytes after the trailer: {list(rest)[:12]}")
    return blocks, frames, gces


def expected_blocks(row):
    if row.number in (88, 89):
        return (["comment26", "control", "application", "image"] +
                ["control", "image"] * (row.frames - 1) + ["trailer"])
    if row.number == 87:
        return ["application"] + ["control", "image"] * row.frames + ["trailer"]
    if row.control == "none":
        return ["image", "trailer"]
    return ["control", "image", "trailer"]


def expected_gce(row, frame, t):
    if row.control in ("transparent", "unused"):
        return bytes([33, 249, 4, row.disposal << 2 | 1, 0, 0, t, 0])
    return bytes([33, 249, 4, row.disposal << 2, row.delays[frame], 0, 0, 0])


def check_structure(row, data):
    blocks, frames, gces = walk(row, data)
    if blocks != expected_blocks(row):
        raise Fault(f"blocks {blocks}, expected {expected_blocks(row)}")
    # The transparent index, where the row does not fix it, is the file's own.
    t = None
    if row.control in ("transparent", "unused"):
        t = gces[0][6] if row.transparent_index is None else row.transparent_index
        if t >= row.palette:
            raise Fault(f"transparent index {t} outside the colour table")
    for k, gce in enumerate(gces):
        if gce != expected_gce(row, k, t):
            raise Fault(f"control extension {list(gce)}, expected {list(expected_gce(row, k, t))}")
    used = {p for pixels, _ in frames for p in pixels}
    if row.control == "transparent" and t not in used:
        raise Fault("no pixel is transparent")
    if row.control == "unused" and t in used:
        raise Fault(f"a pixel uses the unused transparent index {t}")
    if max(used) >= row.palette:
        raise Fault(f"pixel index {max(used)} outside the colour table")
    if row.number == 100 and used != {t}:
        raise Fault("not every pixel is transparent")
    if row.number == 0 and [sizes for _, sizes in frames] != [[103]]:
        raise Fault(f"data sub-blocks {[s for _, s in frames]}, expected one of 103 bytes")
    return frames, t


def check_with_pillow(row, path, frames, transparent_index):
    im = Image.open(path)
    if im.format != "GIF" or im.info.get("version") != b"GIF89a":
        raise Fault(f"Pillow reads {im.format} {im.info.get('version')}")
    if im.size != (row.width, row.height):
        raise Fault(f"size {im.size}, expected {(row.width, row.height)}")
    n_frames = getattr(im, "n_frames", 1)
    if n_frames != row.frames:
        raise Fault(f"{n_frames} frames, expected {row.frames}")
    if len(im.getpalette()) != 3 * row.palette:
        raise Fault(f"colour table of {len(im.getpalette()) // 3} entries, expected {row.palette}")
    if im.info.get("loop") != row.loop:
        raise Fault(f"loop {im.info.get('loop')}, expected {row.loop}")
    comment = im.info.get("comment")
    if (None if comment is None else len(comment)) != row.comment_length:
        raise Fault(f"comment {comment!r}, expected {row.comment_length} characters")
    previous = None
    for k in range(n_frames):
        im.seek(k)
        t = im.info.get("transparency")
        if row.control in ("transparent", "unused"):
            if t != transparent_index:
                raise Fault(f"frame {k + 1}: transparency {t}, expected {transparent_index}")
        elif t is not None:
            raise Fault(f"frame {k + 1}: transparency {t} in an opaque picture")
        if row.delays and im.info.get("duration") != 10 * row.delays[k]:
            raise Fault(f"frame {k + 1}: duration {im.info.get('duration')} ms, "
                        f"expected {10 * row.delays[k]}")
        if im.mode != "P":
            raise Fault(f"frame {k + 1}: Pillow made mode {im.mode}")
        # With disposal 1, transparent pixels show the frame before.
        ours = list(frames[k][0])
        if previous is not None and row.disposal == 1:
            ours = [p if p != t else q for p, q in zip(ours, previous)]
        if list(im.getdata()) != ours:
            raise Fault(f"frame {k + 1}: Pillow and our decoding disagree")
        previous = ours


def main():
    dump = sys.argv[1]
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([dump, tmp], check=True)
        slots = {}
        for line in Path(tmp, "slots.txt").read_text().splitlines():
            n, what = line.split()
            slots[int(n)] = what
        if sorted(slots) != list(range(351)):
            faults.append(f"slots.txt lists {len(slots)} slots, expected 351")
        numbers = [n for first, last in RANGES for n in range(first, last + 1)]
        if len(numbers) != 134 or sorted(ROWS) != numbers:
            faults.append("catalogue table does not cover the 134 numbers")
        for n in range(351):
            if n not in ROWS and slots.get(n) != "empty":
                faults.append(f"slot {n}: {slots.get(n)}, expected empty")
        for n in EMPTY_SLOTS_NEXT_TO_RANGES:
            if slots.get(n) != "empty":
                faults.append(f"slot {n} next to a range is {slots.get(n)}")
        total = 0
        for n, row in sorted(ROWS.items()):
            path = Path(tmp, f"{n}.gif")
            if slots.get(n) in (None, "empty", "broken") or not path.exists():
                faults.append(f"icon {n}: slot {slots.get(n)}")
                continue
            data = path.read_bytes()
            total += len(data)
            try:
                if int(slots[n]) != len(data) or len(data) != row.size:
                    raise Fault(f"{len(data)} bytes (count {slots[n]}), expected {row.size}")
                frames, transparent_index = check_structure(row, data)
                check_with_pillow(row, path, frames, transparent_index)
            except Fault as fault:
                faults.append(f"icon {n}: {fault}")
            except Exception as error:  # a crash in a decoder is a fault of the file
                faults.append(f"icon {n}: {type(error).__name__}: {error}")
        if total != TOTAL_BYTES:
            faults.append(f"pictures total {total} bytes, expected {TOTAL_BYTES}")
        checked = len(ROWS)
    for fault in faults:
        print(fault)
    print(f"{checked} pictures checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
