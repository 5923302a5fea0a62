#!/usr/bin/python3
"""Makes the small BMP files the picture reader's tests decode, in every form the imaging
library writes: 1 bit, 8 bits grey and with a short colour table, 24 bits, 32 bits.

    res/gen/make_test_pictures.py [output dir, default: tests/pictures/files/]

Each picture is 5 x 3 pixels (odd widths pad every row) of the pattern the test computes too:
    colour (x, y)  = (40 x + 1, 80 y + 2, 255 - 30 x - 40 y)
    white (x, y)   = (x + y) odd                            (1 bit)
    index (x, y)   = (x + 2 y) mod 5, of a table of five    (8 bits)
    grey (x, y)    = 60 x + 5 y
"""

import os
import sys

from PIL import Image

WIDTH, HEIGHT = 5, 3
# The 8-bit table of five entries: (i * 50, 255 - i * 50, 7 * i)
SHORT_TABLE = [c for i in range(5) for c in (i * 50, 255 - i * 50, 7 * i)]


def colour(x, y):
    return (40 * x + 1, 80 * y + 2, 255 - 30 * x - 40 * y)


def picture(mode, pixel):
    image = Image.new(mode, (WIDTH, HEIGHT))
    for y in range(HEIGHT):
        for x in range(WIDTH):
            image.putpixel((x, y), pixel(x, y))
    return image


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "tests", "pictures", "files")
    os.makedirs(out, exist_ok=True)
    short = picture("P", lambda x, y: (x + 2 * y) % 5)
    short.putpalette(SHORT_TABLE)
    pictures = {
        "mono_1bit.bmp": picture("1", lambda x, y: 255 if (x + y) % 2 else 0),
        "grey_8bit.bmp": picture("L", lambda x, y: 60 * x + 5 * y),
        "short_table_8bit.bmp": short,
        "rgb_24bit.bmp": picture("RGB", colour),
        # The alpha channel varies; the reader shows every pixel opaque.
        "rgba_32bit.bmp": picture("RGBA", lambda x, y: colour(x, y) + (60 * x,)),
    }
    for name, image in pictures.items():
        image.save(os.path.join(out, name), "BMP")


if __name__ == "__main__":
    main()
