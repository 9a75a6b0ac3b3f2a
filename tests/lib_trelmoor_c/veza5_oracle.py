#!/usr/bin/env python3
"""An independent reading of the Veza5 boundary rule, written from its description and not
from our C++ code, so that a mistake shared by every C++ finder shows up as a difference.

It writes veza5_golden.inc next to itself: the stage divisor and the two stages (p, q, e) for
a grid of lengths, and the cut list of a seeded 64 MiB stream at both default length
settings, as a count, a total and an FNV-1a digest, with the first cuts for diagnosis.

    python3 veza5_oracle.py            regenerate veza5_golden.inc (about half a minute)
    python3 veza5_oracle.py --check    regenerate in memory and compare with the file

Everything here is deliberately literal: the window value is recomputed from the 16 bytes
before every position (for all positions of a chunk at once, with numpy), the stage-1 test is
"w mod p = 1" (no table, no lanes), the second stage is zlib's CRC-32 of the same 16 bytes.
"""
import math
import os
import sys
import zlib

try:
    import numpy
except ImportError:
    sys.stderr.write("veza5_oracle.py needs numpy (Debian: python3-numpy)\n")
    sys.exit(2)

STREAM_LENGTH = 64 * 1024 * 1024
STREAM_SEED = 0x5EED0F7E2A5
SETTINGS = [(8192, 16384, 32768), (512, 2048, 8192)]
FIRST_CUTS = 12
MASK64 = (1 << 64) - 1


# ---------------------------------------------------------------------------------------
# The test stream: splitmix64 words, in segments of random bytes, zeros, a 16-letter text
# alphabet or one repeated byte.

class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)


def random_bytes(rng, length):
    words = (length + 7) // 8
    out = bytearray(words * 8)
    for k in range(words):
        out[8 * k:8 * k + 8] = rng.next().to_bytes(8, "little")
    return bytes(out[:length])


LETTERS = bytes(0x61 + (b & 15) for b in range(256))


def make_stream(length=STREAM_LENGTH, seed=STREAM_SEED):
    rng = SplitMix64(seed)
    out = bytearray()
    while len(out) < length:
        r = rng.next()
        kind = r % 8
        piece = min(1 + (r >> 8) % 262144, length - len(out))
        if kind <= 4:
            out += random_bytes(rng, piece)
        elif kind == 5:
            out += bytes(piece)
        elif kind == 6:
            out += random_bytes(rng, piece).translate(LETTERS)
        else:
            out += bytes([(r >> 40) & 0xFF]) * piece
    return bytes(out)


# ---------------------------------------------------------------------------------------
# The stage divisor, with C's arithmetic where Python would raise instead.

def c_pow(x, y):
    try:
        return math.pow(x, y)
    except OverflowError:
        odd_integer = y == math.floor(y) and int(y) % 2 == 1
        return -math.inf if x < 0 and odd_integer else math.inf
    except ValueError:
        return math.nan


def c_div(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        if a == 0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)


def is_odd_prime(n):
    d = 3
    while d * d <= n:
        if n % d == 0:
            return False
        d += 2
    return True


def nearest_prime(n):
    if n < 4 or (n % 2 == 1 and is_odd_prime(n)):
        return n
    d = 1
    while True:
        up = n + d
        if up % 2 == 1 and is_odd_prime(up):
            return up
        down = n - d
        if down < 4:
            return down
        if down % 2 == 1 and is_odd_prime(down):
            return down
        d += 1


def stage_divisor(minimum, mean, maximum):
    m, mu, big_m = float(minimum), float(mean), float(maximum)
    delta = mu - m
    s = big_m - m
    f = (m - mu) - 1.0
    g = 1.0 - c_div(1.0, delta)
    h = g + 1.0 if g < 0.9 else g
    for _ in range(1000):
        numerator = (f * h + c_pow(h, s + 1.0)) + delta
        denominator = f + c_pow(h, s) * (s + 1.0)
        following = h - c_div(numerator, denominator)
        settled = following == h
        h = following
        if settled:
            break
    x = c_div(1.0, 1.0 - h)
    if math.isnan(x) or math.isinf(x):
        value = 0
    else:
        down = math.floor(x)
        value = down if x - down < 0.5 else math.ceil(x)
        if value < 0 or value >= 2 ** 64:
            value = 0
    if value == 0 or value > maximum:
        value = mean
    return nearest_prime(int(value))


def stages(divisor):
    """q, e and p from D, in integers. A D below 5 would give q = 0: it counts as one stage.
    p is capped at 4095 and, for the tiny D only lengths outside the rules give, kept at 3."""
    c = divisor * 1000
    q = (c // 4095 + 999) // 1000
    if q < 1:
        q = 1
    e = (c // q + 500) // 1000
    p = nearest_prime(e)
    if p > 4095:
        p = 4095
    if p < 3:
        p = 3
    return p, q, e


STAGE_DIVISORS = [0, 1, 2, 3, 4, 5, 7, 11, 97, 1549, 2903, 4093, 4094, 4095, 4096, 4099, 4100, 4111, 6143, 8191,
                  8192, 8713, 12289, 65537, 104729, 1000003, 20971529]


def grid():
    rows = []
    for minimum in (64, 100, 128, 256, 512, 1000, 1024, 4096, 8192, 16384, 65536, 1048576):
        for mean in (minimum + 64, minimum + 100, 2 * minimum, 4 * minimum, 8 * minimum):
            for maximum in (mean + 64, 2 * mean, 4 * mean, mean + 3 * minimum):
                if maximum <= 20971520:
                    rows.append((minimum, mean, maximum))
    # Lengths outside the store's rules: the fallback to the mean and the smallest divisors.
    rows += [(64, 64, 128), (64, 65, 100), (64, 66, 200), (64, 60, 128), (512, 256, 8192),
             (64, 0, 128), (64, 1, 128), (64, 2, 128), (64, 3, 128), (100, 101, 102), (64, 128, 129),
             (4096, 4097, 1048576)]
    return sorted(set(rows))


# ---------------------------------------------------------------------------------------
# Cutting.

def window_values(data, start, end):
    """The window value before each position in [start, end), start >= 16: the 16 bytes before
    the position, first to last, folded as x = (2x + b) mod 65536 from x = 0."""
    raw = numpy.frombuffer(data, dtype=numpy.uint8)
    x = numpy.zeros(end - start, dtype=numpy.uint32)
    for j in range(16):
        x *= 2
        x += raw[start - 16 + j:end - 16 + j]
        x %= 65536
    return x


def qualifying_positions(data, start, end, divisors):
    """Positions in [start, end) that pass both stages, for each (p, q)."""
    start = max(start, 16)
    w = window_values(data, start, end)
    found = []
    for p, q in divisors:
        first = (numpy.flatnonzero(w % p == 1) + start).tolist()
        found.append([i for i in first if q <= 1 or zlib.crc32(data[i - 16:i]) % q == 1])
    return found


def cut(positions, length, minimum, maximum):
    """Walk blocklet starts through the sorted qualifying positions."""
    import bisect
    cuts = []
    start = 0
    while start < length:
        available = length - start
        if minimum >= available:
            cuts.append(available)
            break
        limit = min(available, maximum)
        k = bisect.bisect_left(positions, start + minimum)
        if k < len(positions) and positions[k] < start + limit:
            piece = positions[k] - start
        else:
            piece = limit
        cuts.append(piece)
        start += piece
    return cuts


def fnv1a64(values):
    h = 0xCBF29CE484222325
    for v in values:
        for byte in v.to_bytes(8, "little"):
            h = ((h ^ byte) * 0x100000001B3) & MASK64
    return h


def golden_text():
    lines = ["// Generated by veza5_oracle.py from its own reading of the Veza5 rule; do not edit.", ""]
    lines.append("// {minimum, mean, maximum, stage divisor, p, q, e}")
    lines.append("static const Veza5GridRow veza5_grid[] = {")
    for minimum, mean, maximum in grid():
        divisor = stage_divisor(minimum, mean, maximum)
        p, q, e = stages(divisor)
        lines.append("    {%d, %d, %d, %d, %d, %d, %d}," % (minimum, mean, maximum, divisor, p, q, e))
    lines.append("};")
    lines.append("")
    lines.append("// {stage divisor, p, q, e}")
    lines.append("static const Veza5StageRow veza5_stages[] = {")
    for divisor in STAGE_DIVISORS:
        p, q, e = stages(divisor)
        lines.append("    {%d, %d, %d, %d}," % (divisor, p, q, e))
    lines.append("};")
    lines.append("")

    data = make_stream()
    divisors = [stages(stage_divisor(*s))[:2] for s in SETTINGS]
    chunk = 1 << 20
    parts = [qualifying_positions(data, a, min(a + chunk, STREAM_LENGTH), divisors)
             for a in range(0, STREAM_LENGTH, chunk)]
    lines.append("// The seeded stream: splitmix64 seed, length; per setting the cut count, the sum of")
    lines.append("// the cuts, the FNV-1a digest of the cuts (u64 little-endian each) and the first cuts.")
    lines.append("static const uint64_t veza5_stream_seed = 0x%X;" % STREAM_SEED)
    lines.append("static const uint64_t veza5_stream_length = %d;" % STREAM_LENGTH)
    lines.append("static const Veza5GoldenCuts veza5_golden_cuts[] = {")
    for k, (minimum, mean, maximum) in enumerate(SETTINGS):
        positions = [i for part in parts for i in part[k]]
        cuts = cut(positions, STREAM_LENGTH, minimum, maximum)
        first = ", ".join(str(c) for c in cuts[:FIRST_CUTS])
        lines.append("    {%d, %d, %d, %d, %d, 0x%016XULL, {%s}}," %
                     (minimum, mean, maximum, len(cuts), sum(cuts), fnv1a64(cuts), first))
    lines.append("};")
    return "\n".join(lines) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(here, "veza5_golden.inc")
    text = golden_text()
    if "--check" in sys.argv:
        with open(target) as existing:
            if existing.read() != text:
                sys.stderr.write("veza5_golden.inc differs from what the oracle computes\n")
                return 1
        print("veza5_golden.inc matches the oracle")
        return 0
    with open(target, "w") as out:
        out.write(text)
    print("wrote", target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
