"""The catalogue's rows as the pictures must decode: size, byte count, colour
table size, transparency, interlacing and frames, picture by picture."""

from dataclasses import dataclass, field


@dataclass
class Row:
    number: int
    width: int
    height: int
    size: int  # bytes of the GIF file
    palette: int
    transparent: bool
    interlaced: bool
    frames: int = 1
    # Graphic control extension: "transparent" (index t, used by pixels),
    # "unused" (flag set, index used by no pixel), "none", or "opaque" (the
    # animations 88 and 89: an extension without transparency).
    control: str = "transparent"
    transparent_index: int | None = None
    background: int = 0
    packed: int = 179  # logical screen descriptor flags byte
    delays: list[int] = field(default_factory=list)  # hundredths, per frame
    disposal: int = 0
    loop: int | None = None  # NETSCAPE2.0 repetition count
    comment_length: int | None = None
    trailing_zeros: int = 0


OPAQUE_WITH_UNUSED_INDEX = {57, 86, 90, 91, 92, 93, 128, 129, 132, 133, 139, 140}
OPAQUE_WITHOUT_EXTENSION = {80, 81, 82, 83, 84, 103, 104, 142} | set(range(300, 326))
EMPTY_SLOTS_NEXT_TO_RANGES = [9, 29, 60, 79, 94, 99, 145, 199, 209, 299, 327, 350]
RANGES = [(0, 8), (30, 59), (80, 93), (100, 144), (200, 208), (300, 326)]
TOTAL_BYTES = 26926


def _rows():
    rows = {}

    def add(n, w, h, size, palette, transparent, interlaced, **extra):
        rows[n] = Row(n, w, h, size, palette, transparent, interlaced, **extra)

    # Smilies.
    add(0, 71, 12, 144, 2, True, False, transparent_index=1, packed=128)
    smilie_bytes = {1: 373, 2: 373, 3: 357, 4: 348, 5: 373, 6: 367, 7: 354, 8: 401}
    smilie_transparent = {3: 61, 4: 48, 7: 57}
    for n, size in smilie_bytes.items():
        t = smilie_transparent.get(n, 63)
        add(n, 15, 22 if n == 8 else 15, size, 64, True, False, transparent_index=t,
            background=t, packed=213)

    # Windows: 16 x 16, 16 colours; (bytes, interlaced).
    windows = {
        30: (165, True), 31: (162, True), 32: (167, True), 33: (169, True),
        34: (172, False), 35: (149, False), 36: (197, False), 37: (185, False),
        38: (185, False), 39: (202, False), 40: (188, True), 41: (204, False),
        42: (144, False), 43: (182, False), 44: (205, True), 45: (180, False),
        46: (166, False), 47: (160, False), 48: (164, False), 49: (142, False),
        50: (192, False), 51: (202, False), 52: (217, False), 53: (196, False),
        54: (164, False), 55: (189, True), 56: (126, True), 57: (121, True),
        58: (192, True), 59: (188, True),
    }
    for n, (size, interlaced) in windows.items():
        add(n, 16, 16, size, 16, n != 57, interlaced)

    # Markierungen: (w, h, bytes, palette, transparent, interlaced, frames).
    marks = {
        80: (8, 8, 97, 16, False, True, 1),
        81: (8, 8, 102, 16, False, True, 1),
        82: (8, 8, 102, 16, False, True, 1),
        83: (8, 8, 97, 16, False, True, 1),
        84: (8, 8, 95, 16, False, True, 1),
        85: (16, 16, 80, 4, True, False, 1),
        86: (12, 12, 117, 16, False, True, 1),
        87: (16, 16, 771, 16, True, False, 7),
        88: (16, 16, 847, 32, False, False, 6),
        89: (16, 16, 1079, 16, False, False, 14),
        90: (4, 25, 128, 16, False, True, 1),
        91: (4, 25, 128, 16, False, True, 1),
        92: (4, 25, 125, 16, False, True, 1),
        93: (4, 25, 130, 16, False, True, 1),
    }
    for n, (w, h, size, palette, transparent, interlaced, frames) in marks.items():
        add(n, w, h, size, palette, transparent, interlaced, frames=frames)
    rows[85].packed = 145
    rows[87].transparent_index = 12
    rows[87].background = 12
    rows[87].delays = [0] * 7
    rows[87].disposal = 1
    rows[87].loop = 0
    rows[88].packed = 244
    rows[89].packed = 243
    for n, frames in ((88, 6), (89, 14)):
        rows[n].control = "opaque"
        rows[n].delays = [10] * frames
        rows[n].loop = 0
        rows[n].comment_length = 26
        rows[n].trailing_zeros = 9

    # Extra 10x10: 16 colours, interlaced; (w, h, bytes, transparent).
    extra = {
        100: (10, 10, 93, True), 101: (10, 10, 114, True), 102: (10, 10, 116, True),
        103: (10, 10, 109, False), 104: (10, 10, 111, False), 105: (10, 10, 114, True),
        106: (10, 10, 106, True), 107: (10, 10, 120, True), 108: (10, 10, 103, True),
        109: (10, 10, 116, True), 110: (10, 10, 110, True), 111: (10, 10, 114, True),
        112: (10, 10, 114, True), 113: (10, 10, 116, True), 114: (13, 12, 130, True),
        115: (13, 13, 129, True), 116: (13, 13, 119, True), 117: (16, 10, 124, True),
        118: (16, 10, 117, True), 119: (10, 10, 105, True), 120: (10, 10, 108, True),
        121: (10, 10, 106, True), 122: (10, 10, 109, True), 123: (10, 10, 113, True),
        124: (10, 10, 113, True), 125: (10, 10, 108, True), 126: (10, 10, 104, True),
        127: (10, 10, 104, True), 128: (10, 10, 118, False), 129: (10, 10, 121, False),
        130: (10, 10, 117, True), 131: (14, 10, 145, True), 132: (10, 10, 117, False),
        133: (10, 10, 130, False), 134: (10, 10, 129, True), 135: (10, 10, 124, True),
        136: (10, 10, 134, True), 137: (10, 10, 116, True), 138: (10, 10, 114, True),
        139: (10, 10, 121, False), 140: (16, 10, 117, False), 141: (15, 10, 145, True),
        142: (10, 10, 125, False), 143: (10, 10, 125, True), 144: (10, 10, 105, True),
    }
    for n, (w, h, size, transparent) in extra.items():
        add(n, w, h, size, 16, transparent, True)

    # Sweetie: 16 x 16, 16 colours, interlaced, transparent.
    sweetie = {200: 166, 201: 163, 202: 176, 203: 146, 204: 159, 205: 166, 206: 167,
               207: 174, 208: 160}
    for n, size in sweetie.items():
        add(n, 16, 16, size, 16, True, True)

    # Text: 24 x 24, 16 colours, interlaced, opaque but 326.
    text = [267, 266, 280, 316, 285, 285, 292, 320, 326, 314, 313, 300, 335, 262, 263,
            286, 289, 282, 293, 298, 291, 247, 277, 321, 324, 294, 312]
    for k, size in enumerate(text):
        add(300 + k, 24, 24, size, 16, 300 + k == 326, True)

    for row in rows.values():
        if row.number in OPAQUE_WITH_UNUSED_INDEX:
            row.control = "unused"
        elif row.number in OPAQUE_WITHOUT_EXTENSION:
            row.control = "none"
    return rows


ROWS = _rows()
