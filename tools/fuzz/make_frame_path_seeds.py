#!/usr/bin/env python3
"""Writes the seed corpus of frame_path_fuzzer into frame_path_seeds/.

The fuzzer reads its input through libFuzzer's FuzzedDataProvider: byte
blocks from the front, integers from the back (most significant byte last in
the file). Seed mirrors that, so each seed is a readable scene description.
"""
import os
import random


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = []

    def integer(self, lo, hi, value):
        assert lo <= value <= hi
        span, offset, count = hi - lo, 0, 0
        while offset < 64 and (span >> offset) > 0:
            offset += 8
            count += 1
        x = value - lo
        self.back.extend((x >> (8 * i)) & 0xFF for i in reversed(range(count)))

    def u8(self, value):
        self.integer(0, 255, value)

    def block(self, data):
        self.front += data

    def frame(self, hold, sensitivity, clear, step, zones, texture, row, rects, rewrites=None):
        self.u8(hold)
        self.u8(sensitivity)
        self.u8(clear)
        self.integer(-128, 127, step)
        self.u8((1 if zones is not None else 0) | (2 if rewrites else 0))
        if zones is not None:
            data = bytearray()
            for z in zones:
                for v in z:
                    data += (v & 0xFFFF).to_bytes(2, "little")
            data += bytes(8 * 12 - len(data))
            self.block(data)
        self.integer(1, 512, len(texture))
        self.block(texture)
        self.integer(1, 480, row)
        self.integer(0, 12, len(rects))
        for x, y, w, h, grey, *style in rects:
            self.integer(0, 479, x)
            self.integer(0, 271, y)
            self.integer(1, 200, w)
            self.integer(1, 200, h)
            self.u8(grey)
            self.u8(style[0] if style else 0xB0)
        if rewrites:
            # What the capture side rewrites while the slot is in work:
            # ("rect", x, y, w, h, grey), ("zone", index, 12 bytes), ("parameter", index, value).
            self.integer(1, 8, len(rewrites))
            for kind, *fields in rewrites:
                self.integer(0, 2, ["rect", "zone", "parameter"].index(kind))
                if kind == "rect":
                    x, y, w, h, grey = fields
                    self.integer(0, 479, x)
                    self.integer(0, 271, y)
                    self.integer(1, 128, w)
                    self.integer(1, 128, h)
                    self.u8(grey)
                elif kind == "zone":
                    index, data = fields
                    self.integer(0, 7, index)
                    for b in data:
                        self.u8(b)
                else:
                    index, value = fields
                    self.integer(0, 2, index)
                    self.u8(value)

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def scene(frames, clock, per_frame):
    s = Seed()
    s.integer(2, 8, frames)
    s.integer(-2**31, 2**31 - 1, clock)
    for i in range(frames):
        per_frame(s, i)
    return s.bytes()


def main():
    rng = random.Random(10)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "frame_path_seeds")
    os.makedirs(out, exist_ok=True)
    grey = bytes([90])
    noise = bytes(rng.randrange(256) for _ in range(512))
    seeds = {
        # One object rising 6 rows a frame: confirmed and published.
        "rising": scene(8, 1_700_000_000, lambda s, i: s.frame(
            10, 8, 0, i % 2, None, grey, 480, [(200, 180 - 6 * i, 40, 60, 220)])),
        # One rises, one falls, a zone around the riser.
        "rise_fall_zone": scene(8, 1000, lambda s, i: s.frame(
            10, 8, 0, 1, [(1, 180, 0, 260, 271)] if i == 0 else None, grey, 480,
            [(200, 180 - 6 * i, 40, 60, 220), (60, 40 + 6 * i, 30, 50, 20)])),
        # Noise texture, clear mask bit 0, a clock that wraps past the int32 limit.
        "noise_wrap": scene(8, 2**31 - 5, lambda s, i: s.frame(
            1, 8, 0x01 if i == 7 else 0, 1, None, noise[:64], 479, [(100, 180 - 6 * i, 40, 60, 200)])),
        # The clock goes back while an object is tracked; hold 1 second.
        "clock_back": scene(8, 50, lambda s, i: s.frame(
            2, 8, 0, -100 if i == 6 else 1, None, grey, 480, [(300, 200 - 6 * i, 40, 60, 20)])),
        # Twelve jittering boxes and every kind of zone, reversed ones too.
        "crowd": scene(5, 0, lambda s, i: s.frame(
            255, 12, 0x80 if i == 4 else 0, 0,
            [(1, 0, 0, 479, 60), (1, 479, 271, 0, 0), (0, 0, 0, 479, 271), (1, 65535, 65535, 65535, 65535)],
            noise[:37], 17, [((37 * k + 5 * i) % 440, (23 * k + 3 * i) % 230, 10 + 3 * k, 12 + 4 * k, 40 * k % 256)
                             for k in range(12)])),
        # The longest input the harness reads: eight frames, each with new
        # zones, a 512-byte texture and twelve rectangles (about 6 KB), so the
        # mutations start from every field of every frame.
        "eight_full_frames": scene(8, 7, lambda s, i: s.frame(
            3 + i, 8 + i, 1 << i, 1, [(1, 10 * k, 5 * k, 200 + 30 * k, 100 + 20 * k) for k in range(8)],
            noise, 480 - i, [((31 * k + 7 * i) % 440, (19 * k + 11 * i) % 230, 8 + 5 * k, 10 + 6 * k, 20 * k % 256,
                              (0x80 if k % 2 else 0) | (9 * k % 128)) for k in range(12)])),
        # A rising object whose slot the capture side keeps rewriting while
        # it is processed: the object's rows, a zone around it and the
        # sensitivity flip back and forth.
        "rewritten_while_processed": scene(8, 300, lambda s, i: s.frame(
            10, 8, 0, 1, None, grey, 480, [(200, 180 - 6 * i, 40, 60, 220)],
            [("rect", 190, 150 - 6 * i, 60, 40, 30), ("zone", 0, [1, 0, 150, 0, 0, 0, 255, 0, 15, 1, 0, 0]),
             ("parameter", 1, 2)])),
        # Nothing at all: every frame black.
        "still": bytes(2),
        # New zones asked for where the input ends (found by the fuzzer: the
        # harness copied from an empty block).
        "zones_flag_at_the_end": bytes([0xFF] * 9 + [0x03]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
