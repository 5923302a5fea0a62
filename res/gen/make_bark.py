#!/usr/bin/python3
"""Makes the bark sound.

    res/gen/make_bark.py [output file, default: res/bark.wav]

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


def wave_bytes(samples):
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE, 1, 8)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(samples)) + samples
    if len(samples) % 2:
        body += b"\0"
    return b"RIFF" + struct.pack("<I", len(body)) + body


def main():
    default = os.path.join(os.path.dirname(__file__), "..", "bark.wav")
    out = sys.argv[1] if len(sys.argv) > 1 else default
    with open(out, "wb") as f:
        f.write(wave_bytes(render()))


if __name__ == "__main__":
    main()
