# Waits until the last half second of a recording (float32 stereo at 48 kHz, still growing) carries
# the 440-Hz tone (loud, mostly at 440 Hz) or is silent (rms below a limit); exits 1 after 30 s, the
# safety net, with the last figures on standard error.
#   tone_heard.py RECORDING tone|silence [SILENCE_RMS]
import math
import struct
import sys
import time

path, want = sys.argv[1], sys.argv[2]
silence_rms = float(sys.argv[3]) if len(sys.argv) > 3 else 0.01
n = 24000
last = "nada gravado"
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    with open(path, "rb") as f:
        f.seek(0, 2)
        size = f.tell() // 8 * 8
        if size >= n * 8:
            f.seek(size - n * 8)
            left = struct.unpack("<%df" % (n * 2), f.read(n * 8))[0::2]
            rms = math.sqrt(sum(x * x for x in left) / n)
            # The share of the power at 440 Hz, block by block (50 ms each), so that the
            # jitter buffer's cuts and stretches do not cancel the tone out.
            m = 2400
            tone_power = 0.0
            for b in range(0, n, m):
                block = left[b : b + m]
                re = sum(x * math.cos(2 * math.pi * 22 * i / m) for i, x in enumerate(block))
                im = sum(x * math.sin(2 * math.pi * 22 * i / m) for i, x in enumerate(block))
                tone_power += 2 * (re * re + im * im) / (m * m)
            share = tone_power / (n // m) / (rms * rms) if rms > 0 else 0
            last = "rms %.4f, parte em 440 Hz %.2f" % (rms, share)
            if (rms > 0.1 and share > 0.5) if want == "tone" else rms < silence_rms:
                sys.exit(0)
    time.sleep(0.2)
print(last, file=sys.stderr)
sys.exit(1)
