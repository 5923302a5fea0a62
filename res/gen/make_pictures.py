#!/usr/bin/python3
"""Makes the built-in pictures and the application icon.

    res/gen/make_pictures.py [output dir, default: res/]

Writes gotmail.bmp and nomail.bmp (56 x 56, 24 bpp, uncompressed, bottom-up), mainframe.ico
(one 32 x 32 image, 256 colours, with an AND mask), mainframe.png (the same icon as RGBA) and
the desktop's icons, icons/hicolor/SIZExSIZE/apps/APP_ID.png: the same drawing reduced to each
size with its edge coverage kept as alpha; windows/tovik.ico, the Windows program's icon
with the same reductions at the sizes Windows asks for at 100 to 200 % (16 to 64 pixels) and for
Explorer's large views (256), 32-bit with alpha, each as PNG; and the tray's icons
tray_gotmail.ico and tray_nomail.ico: each picture drawn large and reduced to every size a tray
asks for, each as PNG of 64 colours with alpha.
The kanji come from the IPA Gothic font (package fonts-ipafont-gothic). The output is the same
on every run, so the committed files can be checked against a fresh one.
"""

import io
import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONT_PATH = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf"
SIZE = 56
GROUND = (0x99, 0xBB, 0xFF)
SHADOW = (0x10, 0x18, 0x30)
SHADOW_OPACITY = 0.75
SHADOW_OFFSET = 2
SHADOW_BLUR = 1.2
GLYPH_EXTENT = 46  # the larger side of the glyph's ink box, in pixels

PICTURES = [
    ("gotmail.bmp", "\u6709", (0xFC, 0x95, 0x51)),  # 有
    ("nomail.bmp", "\u7121", (0xFF, 0xD0, 0xB6)),  # 無
]


def glyph_mask(char):
    """An anti-aliased coverage mask of the kanji, its ink box centred so that glyph and
    shadow together sit in the middle of the picture."""
    size = 40
    # Grow the font until the ink box reaches the wanted extent.
    while True:
        font = ImageFont.truetype(FONT_PATH, size)
        left, top, right, bottom = font.getbbox(char)
        if max(right - left, bottom - top) >= GLYPH_EXTENT or size > 80:
            break
        size += 1
    width, height = right - left, bottom - top
    x = (SIZE - SHADOW_OFFSET - width) // 2 - left
    y = (SIZE - SHADOW_OFFSET - height) // 2 - top
    mask = Image.new("L", (SIZE, SIZE), 0)
    ImageDraw.Draw(mask).text((x, y), char, font=font, fill=255)
    return mask


def blend(under, over, alpha):
    """over on top of under with alpha in 0..255; alpha 0 keeps under exactly, 255 gives over."""
    return tuple((u * (255 - alpha) + o * alpha + 127) // 255 for u, o in zip(under, over))


def render_picture(char, colour):
    mask = glyph_mask(char)
    shifted = Image.new("L", (SIZE, SIZE), 0)
    shifted.paste(mask, (SHADOW_OFFSET, SHADOW_OFFSET))
    shadow = shifted.filter(ImageFilter.GaussianBlur(SHADOW_BLUR))
    picture = Image.new("RGB", (SIZE, SIZE))
    for yy in range(SIZE):
        for xx in range(SIZE):
            pixel = blend(GROUND, SHADOW, round(shadow.getpixel((xx, yy)) * SHADOW_OPACITY))
            pixel = blend(pixel, colour, mask.getpixel((xx, yy)))
            picture.putpixel((xx, yy), pixel)
    return picture


def bmp_bytes(picture):
    width, height = picture.size
    stride = (width * 3 + 3) & ~3
    rows = []
    for yy in reversed(range(height)):  # bottom-up
        row = bytearray()
        for xx in range(width):
            r, g, b = picture.getpixel((xx, yy))
            row += bytes((b, g, r))
        row += bytes(stride - len(row))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    offset = 14 + len(info)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return header + info + pixels


# The emblem: an envelope with a dog-eared corner (its top right folded over). Drawn large,
# then reduced to one bit per pixel.
ICON = 32
SCALE = 8
# The desktop's icon theme sizes, and the scale the drawing is made at before it is reduced.
APP_ID = "org.tovik.Tovik"
THEME_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
THEME_SCALE = 32


def emblem_drawing(s):
    """The emblem on a grid of ICON x ICON cells of s pixels each, as coverage 0..255."""
    image = Image.new("L", (ICON * s, ICON * s), 0)
    draw = ImageDraw.Draw(image)
    line = 2 * s
    left, top, right, bottom = 2 * s, 6 * s, 30 * s, 26 * s
    fold = 8 * s
    outline = [(left, top), (right - fold, top), (right, top + fold), (right, bottom), (left, bottom)]
    draw.polygon(outline, fill=255)
    inner = [
        (left + line, top + line),
        (right - fold - line // 2, top + line),
        (right - line, top + fold + line // 2),
        (right - line, bottom - line),
        (left + line, bottom - line),
    ]
    draw.polygon(inner, fill=0)
    # The folded corner, lying on the envelope.
    draw.polygon([(right - fold, top), (right - fold, top + fold), (right, top + fold)], fill=255)
    # The flap: a V from the top left corner to the middle and up to the fold.
    middle = ((left + right) // 2, 17 * s)
    draw.line((left + s, top + s, *middle), fill=255, width=line)
    draw.line((*middle, right - fold, top + fold - s), fill=255, width=line)
    return image


def emblem_mask():
    small = emblem_drawing(SCALE).resize((ICON, ICON), Image.BOX)
    return [[small.getpixel((x, y)) >= 128 for x in range(ICON)] for y in range(ICON)]


def ico_bytes(opaque):
    # Palette of 256 entries: 0 black (the glyph and the masked-out ground), 255 white.
    palette = bytearray(256 * 4)
    palette[255 * 4 : 255 * 4 + 3] = b"\xff\xff\xff"
    xor_bits = bytearray()
    and_bits = bytearray()
    for y in reversed(range(ICON)):  # bottom-up
        xor_bits += bytes(ICON)  # every pixel index 0: black, or nothing where masked
        row = 0
        for x in range(ICON):
            if not opaque[y][x]:
                row |= 1 << (ICON - 1 - x)
        and_bits += struct.pack(">I", row)  # 32 bits: already a multiple of four bytes
    info = struct.pack(
        "<IiiHHIIiiII", 40, ICON, 2 * ICON, 1, 8, 0, len(xor_bits) + len(and_bits), 0, 0, 256, 0
    )
    image = info + bytes(palette) + bytes(xor_bits) + bytes(and_bits)
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", ICON, ICON, 0, 0, 1, 8, len(image), 6 + 16)
    return header + entry + image


def png_image(opaque):
    image = Image.new("RGBA", (ICON, ICON), (0, 0, 0, 0))
    for y in range(ICON):
        for x in range(ICON):
            if opaque[y][x]:
                image.putpixel((x, y), (0, 0, 0, 255))
    return image


def theme_icon(size, drawing):
    """The drawing at size x size: black, its coverage as alpha."""
    alpha = drawing.resize((size, size), Image.BOX)
    image = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    image.putalpha(alpha)
    return image


WINDOWS_SIZES = (16, 20, 24, 32, 40, 48, 64, 256)


def windows_ico_bytes(drawing):
    # Every image as PNG (Windows reads PNG entries of any size): uncompressed, the sizes from
    # 16 to 64 pixels alone would be 42 kB of the program.
    images = []
    for size in WINDOWS_SIZES:
        data = io.BytesIO()
        theme_icon(size, drawing).save(data, format="PNG", optimize=True)
        images.append((size, data.getvalue()))
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        side = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b"".join(data for _, data in images)


# The sizes trays ask for: Windows' small icon at 100 % to 250 % scaling, the panels' 16 to 64.
TRAY_SIZES = (16, 20, 22, 24, 32, 40, 48, 64)
TRAY_DRAWING = 256
TRAY_PICTURES = [
    ("tray_gotmail.ico", "\u6709", (0xFC, 0x95, 0x51)),  # 有
    ("tray_nomail.ico", "\u7121", (0xFF, 0xD0, 0xB6)),  # 無
]


def tray_drawing(char, colour):
    """The picture's drawing at TRAY_DRAWING pixels: the glyph, its shadow and the ground scaled
    from the 56-pixel picture, on a square with rounded corners."""
    size = TRAY_DRAWING
    scale = size / SIZE
    extent = round(GLYPH_EXTENT * scale)
    offset = round(SHADOW_OFFSET * scale)
    font_size = 40
    while True:
        font = ImageFont.truetype(FONT_PATH, font_size)
        left, top, right, bottom = font.getbbox(char)
        if max(right - left, bottom - top) >= extent or font_size > 400:
            break
        font_size += 1
    width, height = right - left, bottom - top
    x = (size - offset - width) // 2 - left
    y = (size - offset - height) // 2 - top
    mask = Image.new("L", (size, size), 0)
    ImageDraw.Draw(mask).text((x, y), char, font=font, fill=255)
    shifted = Image.new("L", (size, size), 0)
    shifted.paste(mask, (offset, offset))
    shadow = shifted.filter(ImageFilter.GaussianBlur(SHADOW_BLUR * scale))
    shadow = shadow.point(lambda v: round(v * SHADOW_OPACITY))
    image = Image.new("RGB", (size, size), GROUND)
    image.paste(Image.new("RGB", (size, size), SHADOW), (0, 0), shadow)
    image.paste(Image.new("RGB", (size, size), colour), (0, 0), mask)
    ground = Image.new("L", (size, size), 0)
    ImageDraw.Draw(ground).rounded_rectangle((0, 0, size - 1, size - 1), radius=size // 8, fill=255)
    image.putalpha(ground)
    return image


# Colours of a tray image: a palette this size keeps the ground, glyph and shadow and their
# edges at tray sizes, and takes a third of the bytes of full colour.
TRAY_COLOURS = 64


def tray_ico_bytes(drawing):
    """An icon file with one image per tray size, each as PNG with a palette of its own (alpha
    in it): the program carries both states, and uncompressed they would be 86 kB of it."""
    images = []
    for size in TRAY_SIZES:
        small = drawing.resize((size, size), Image.LANCZOS)
        data = io.BytesIO()
        # Not "optimize": it drops the palette's alpha here.
        small.quantize(colors=TRAY_COLOURS, method=Image.FASTOCTREE).save(data, format="PNG")
        images.append(data.getvalue())
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, image in zip(TRAY_SIZES, images):
        entries += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return header + entries + b"".join(images)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    for name, char, colour in PICTURES:
        with open(os.path.join(out, name), "wb") as f:
            f.write(bmp_bytes(render_picture(char, colour)))
    opaque = emblem_mask()
    with open(os.path.join(out, "mainframe.ico"), "wb") as f:
        f.write(ico_bytes(opaque))
    png_image(opaque).save(os.path.join(out, "mainframe.png"), optimize=True)
    drawing = emblem_drawing(THEME_SCALE)
    for size in THEME_SIZES:
        folder = os.path.join(out, "icons", "hicolor", f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        theme_icon(size, drawing).save(os.path.join(folder, APP_ID + ".png"), optimize=True)
    os.makedirs(os.path.join(out, "windows"), exist_ok=True)
    with open(os.path.join(out, "windows", "tovik.ico"), "wb") as f:
        f.write(windows_ico_bytes(drawing))
    for name, char, colour in TRAY_PICTURES:
        with open(os.path.join(out, name), "wb") as f:
            f.write(tray_ico_bytes(tray_drawing(char, colour)))


if __name__ == "__main__":
    main()
