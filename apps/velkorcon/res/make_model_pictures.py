#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Draws the console's HSM model pictures (model_rq?.png here): a plain
front view of each appliance at the size the console scales from. Only the
standard library is used, so the pictures can be made again anywhere:
    /usr/bin/python3 make_model_pictures.py
"""
import os
import struct
import zlib

# name: (width, height, body colour, accent colour, rack units drawn)
MODELS = {
    "rqa": (3613, 460, (46, 52, 64), (252, 163, 17), 1),
    "rqb": (4065, 488, (30, 36, 48), (35, 198, 6), 1),
    "rqc": (1557, 199, (58, 64, 76), (252, 163, 17), 1),
    "rqd": (3999, 465, (24, 28, 36), (255, 107, 107), 1),
    "rqe": (837, 497, (40, 44, 52), (252, 163, 17), 0),
}


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def draw(width, height, body, accent, rack):
    clear = (0, 0, 0, 0)
    edge = tuple(min(255, c + 40) for c in body) + (255,)
    fill = body + (255,)
    vent = tuple(max(0, c - 14) for c in body) + (255,)
    glass = (12, 20, 34, 255)
    led = accent + (255,)
    margin = max(2, height // 40)
    panel_x0, panel_x1 = width // 18, width // 18 + width // 5
    panel_y0, panel_y1 = height // 3, height - height // 3
    led_y0, led_y1 = height // 2 - height // 24, height // 2 + height // 24
    led_xs = [width - width // 10 - i * (width // 40) for i in range(3)]
    led_w = max(3, width // 120)
    vent_x0, vent_x1 = width // 3, width - width // 5
    vent_step = max(6, width // 150)
    ears = width // 40 if rack else 0
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            if y < margin or y >= height - margin or x < margin or x >= width - margin:
                px = clear
            elif y < 2 * margin or y >= height - 2 * margin or x < 2 * margin or x >= width - 2 * margin:
                px = edge
            elif ears and (x < ears or x >= width - ears):
                px = edge if (y // max(1, height // 6)) % 2 else fill
            elif panel_x0 <= x < panel_x1 and panel_y0 <= y < panel_y1:
                px = glass
            elif led_y0 <= y < led_y1 and any(lx <= x < lx + led_w for lx in led_xs):
                px = led
            elif vent_x0 <= x < vent_x1 and height // 4 <= y < height - height // 4 and (x // vent_step) % 3 == 0:
                px = vent
            else:
                px = fill
            row += bytes(px)
        rows.append(bytes(row))
    return rows


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, (w, h, body, accent, rack) in MODELS.items():
        with open(os.path.join(here, f"model_{name}.png"), "wb") as out:
            out.write(png(w, h, draw(w, h, body, accent, rack)))


if __name__ == "__main__":
    main()
