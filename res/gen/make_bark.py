#!/usr/bin/python3
"""Makes the bark sound, and the WAVE reader's fuzz seeds from a sliver of it.

    res/gen/make_bark.py [output file, default: res/bark.wav]
    res/gen/make_bark.py --fuzz-seeds [directory, default: fuzz/corpus/wave_file]

A RIFF WAVE file, PCM, one channel, 8000 Hz, 8 bits unsigned, exactly 56,540 bytes of samples:
groups of short barks ("woof woof ... woof woof woof") with short silences between them. Each
bark is a voiced sound whose pitch jumps up and glides down, its harmonics shaped by a few
mouth-like resonances, with a breathy noise burst at the onset. Standard library only and a
fixed seed, so every run writes the same bytes.
"""

import math
import os
import random
import struct
import sys

RATE = 8000
SAMPLES = 56540
SEED = 0x70F1C

# (start in seconds, duration in seconds) of every bark: groups of 2, 3, 2, 3 and 2 barks,
# about 0.12 s apart within a group and 0.7 to 0.95 s between groups.
BARKS = [
    (0.10, 0.19), (0.42, 0.17),
    (1.30, 0.18), (1.60, 0.16), (1.88, 0.22),
    (3.05, 0.20), (3.37, 0.17),
    (4.30, 0.17), (4.58, 0.18), (4.88, 0.23),
    (6.05, 0.19), (6.37, 0.21),
]

# Formant-like resonances (centre Hz, bandwidth Hz, gain): a low, open "wo-" with some bite.
FORMANTS = [(520.0, 180.0, 1.0), (1150.0, 260.0, 0.55), (2450.0, 420.0, 0.22)]


def resonance(freq, centre, bandwidth):
    """Magnitude of a resonance peak at freq (1 at its centre)."""
    d = (freq - centre) / (bandwidth / 2)
    return 1.0 / math.sqrt(1.0 + d * d)


def spectral_weight(freq):
    return sum(g * resonance(freq, c, b) for c, b, g in FORMANTS)


class Resonator:
    """Two-pole band-pass filter for the noise burst."""

    def __init__(self, centre, bandwidth):
        r = math.exp(-math.pi * bandwidth / RATE)
        self.a1 = 2 * r * math.cos(2 * math.pi * centre / RATE)
        self.a2 = -r * r
        self.gain = 1 - r
        self.y1 = self.y2 = 0.0

    def __call__(self, x):
        y = self.gain * x + self.a1 * self.y1 + self.a2 * self.y2
        self.y2, self.y1 = self.y1, y
        return y


def bark(rng, duration):
    """One bark as floats in about -1..1."""
    n = int(duration * RATE)
    start_hz = 380.0 * rng.uniform(0.92, 1.08)
    peak_hz = start_hz * rng.uniform(1.20, 1.32)
    end_hz = start_hz * rng.uniform(0.72, 0.80)
    noise_filter = Resonator(rng.uniform(1300, 1700), 900)
    breath = rng.uniform(0.5, 0.7)
    phase = 0.0
    jitter = 0.0
    shimmer = 0.0
    out = []
    for i in range(n):
        t = i / n
        # Pitch: a quick jump to the peak in the first 12 %, then a glide down.
        if t < 0.12:
            f0 = start_hz + (peak_hz - start_hz) * (t / 0.12)
        else:
            f0 = peak_hz + (end_hz - peak_hz) * ((t - 0.12) / 0.88) ** 0.8
        jitter = 0.9 * jitter + 0.1 * rng.uniform(-1, 1)  # slow roughness in the pitch
        f0 *= 1 + 0.03 * jitter
        phase += 2 * math.pi * f0 / RATE
        voiced = 0.0
        k = 1
        while k * f0 < RATE / 2 - 200:
            voiced += spectral_weight(k * f0) / math.sqrt(k) * math.sin(k * phase)
            k += 1
        # Envelope: a fast attack (10 ms), a short hold and an exponential decay.
        seconds = i / RATE
        attack = min(1.0, seconds / 0.010)
        decay = math.exp(-max(0.0, t - 0.15) * 4.5)
        release = min(1.0, (n - i) / (0.012 * RATE))
        envelope = attack * decay * release
        shimmer = 0.95 * shimmer + 0.05 * rng.uniform(-1, 1)  # a rough, growly loudness
        # Breath: strongest at the onset, some of it all through the bark.
        noise = noise_filter(rng.uniform(-1, 1)) * breath * (0.25 + math.exp(-t * 7)) * 6
        out.append(envelope * (voiced * 0.45 * (1 + 2.5 * shimmer) + noise))
    return out


def render():
    rng = random.Random(SEED)
    signal = [0.0] * SAMPLES
    for start, duration in BARKS:
        loudness = rng.uniform(0.85, 1.0)
        begin = int(start * RATE)
        for i, value in enumerate(bark(rng, duration)):
            if begin + i < SAMPLES:
                signal[begin + i] += value * loudness
    peak = max(abs(v) for v in signal)
    scale = 0.92 / peak
    return bytes(max(0, min(255, 128 + round(127 * v * scale))) for v in signal)


def chunk(name, body, size=None):
    """A RIFF chunk; its size field says the body's length unless told otherwise."""
    out = name + struct.pack("<I", len(body) if size is None else size) + body
    return out + b"\0" if len(body) % 2 else out


def wave_bytes(samples, channels=1, bits=8, before=b"", fmt_extra=b"", data_size=None,
               riff_size=None):
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 1, channels, RATE, RATE * block, block, bits) + fmt_extra
    body = b"WAVE" + before + chunk(b"fmt ", fmt) + chunk(b"data", samples, data_size)
    return b"RIFF" + struct.pack("<I", len(body) if riff_size is None else riff_size) + body


def fuzz_seeds():
    """Small files of every shape the reader takes, named by what they show."""
    rng = random.Random(SEED)
    sliver = [max(-1.0, min(1.0, v)) for v in bark(rng, 0.006)]  # 48 samples of one bark
    u8 = bytes(128 + round(127 * v) for v in sliver)
    s16 = b"".join(struct.pack("<h", round(32767 * v)) for v in sliver)
    s24 = b"".join(struct.pack("<i", round(8388607 * v))[:3] for v in sliver)
    stereo16 = b"".join(s16[i:i + 2] * 2 for i in range(0, len(s16), 2))
    return {
        "u8_mono": wave_bytes(u8),
        "s16_stereo": wave_bytes(stereo16, channels=2, bits=16),
        "s24_mono": wave_bytes(s24, bits=24),
        "odd_list_chunk_first": wave_bytes(u8, before=chunk(b"LIST", b"abc")),
        "fmt_with_extension": wave_bytes(s16, bits=16, fmt_extra=b"\0\0"),
        "data_size_past_end": wave_bytes(s16[:30], bits=16, data_size=1000),
        "riff_size_short": wave_bytes(u8, riff_size=4 + 24 + 8 + 20),
    }


def main():
    here = os.path.dirname(__file__)
    if len(sys.argv) > 1 and sys.argv[1] == "--fuzz-seeds":
        out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
            here, "..", "..", "fuzz", "corpus", "wave_file")
        os.makedirs(out, exist_ok=True)
        for name, data in fuzz_seeds().items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
        return
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "bark.wav")
    with open(out, "wb") as f:
        f.write(wave_bytes(render()))


if __name__ == "__main__":
    main()
