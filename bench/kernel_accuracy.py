#!/usr/bin/env python3
"""The accuracy of the likelihood's kernels log(2 Phi(x)) and phi(x)/Phi(x)
(normal::log_2cdf, normal::density_over_cdf) against mpmath at 40 digits.

    bench/kernel_accuracy.py TOOL [points] [processes] [verbose]

TOOL is build/bench/bench/tool_kernels. The arguments: `points` uniform on
[-60, 40] (default 200000), as many log-uniform in |x| on [1e-300, 60] with
either sign, and 64 consecutive doubles on either side of every place where
a kernel changes form (-4.25, -1.77, the lower quartile -0.6745, 0, 0.13,
0.932, 1.77, 4.25) or where its value turns to a constant (8.3, 38.6). Prints, per kernel and per region, the
largest error in units of the last place of the reference (ulp = 2^(e - 52)
for a reference in [2^e, 2^(e+1))), and the form giving both kernels
compared bit for bit with the single ones. Exits 1 when an error exceeds the
stated accuracy (3 and 4 ulps).
"""
import math
import random
import struct
import subprocess
import sys
from multiprocessing import Pool

import mpmath

mpmath.mp.dps = 40


def reference(x):
    """log(2 Phi(x)) and phi(x)/Phi(x) for the exact double x, each formed
    without cancellation: 2 Phi(x) = 1 + erf(x/sqrt 2) = erfc(-x/sqrt 2)."""
    v = mpmath.mpf(x)
    t = v / mpmath.sqrt(2)
    c = mpmath.erfc(-t)
    log_2cdf = mpmath.log1p(mpmath.erf(t)) if x > -1 else mpmath.log(c)
    return (log_2cdf, mpmath.sqrt(2 / mpmath.pi) * mpmath.exp(-v * v / 2) / c)


def ulps(got, ref):
    if ref == 0:
        return 0.0 if got == 0 else math.inf
    e = mpmath.floor(mpmath.log(abs(ref), 2))
    # The ulp of a double in [2^e, 2^(e+1)), and of the smallest subnormal.
    ulp = mpmath.mpf(2) ** max(e - 52, -1074)
    return float(abs(mpmath.mpf(got) - ref) / ulp)


def neighbours(x, count):
    """x and the `count` doubles on either side of it."""
    out = [x]
    up = down = x
    for _ in range(count):
        up = math.nextafter(up, math.inf)
        down = math.nextafter(down, -math.inf)
        out.extend((up, down))
    return out


def errors(line):
    x, p0, p1, b0, b1 = (float.fromhex(t) for t in line.split())
    r0, r1 = reference(x)
    return x, ulps(p0, r0), ulps(p1, r1), p0 == b0 and (p1 == b1 or (p1 != p1 and b1 != b1))


def main():
    tool = sys.argv[1]
    points = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    processes = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    verbose = len(sys.argv) > 4
    rng = random.Random(20261225)
    xs = [rng.uniform(-60.0, 40.0) for _ in range(points)]
    for _ in range(points):
        xs.append(math.copysign(10.0 ** rng.uniform(-300.0, math.log10(60.0)), rng.choice((-1.0, 1.0))))
    switches = [-4.25, -1.7677669529663687, -0.6744897501960817, 0.0, 0.13, 0.932111840899816,
                1.7677669529663687, 4.25, 8.3, 38.6]
    for s in switches:
        xs.extend(neighbours(s, 64))
    text = "".join(x.hex() + "\n" for x in xs)
    out = subprocess.run([tool], input=text, capture_output=True, text=True, check=True).stdout
    with Pool(processes) as pool:
        rows = pool.map(errors, out.splitlines(), chunksize=2000)
    regions = [(-math.inf, -4.25), (-4.25, -1.7677669529663687), (-1.7677669529663687, -0.6744897501960817),
               (-0.6744897501960817, 0.932111840899816), (0.932111840899816, 1.7677669529663687),
               (1.7677669529663687, 4.25), (4.25, 8.3), (8.3, math.inf)]
    print("region                      log(2 Phi) ulps   phi/Phi ulps   points")
    worst0 = worst1 = 0.0
    for lo, hi in regions:
        sel = [r for r in rows if lo <= r[0] < hi]
        m0 = max((r[1] for r in sel), default=0.0)
        m1 = max((r[2] for r in sel), default=0.0)
        worst0, worst1 = max(worst0, m0), max(worst1, m1)
        print("[%9.4f, %9.4f)        %10.2f     %10.2f   %7d" % (lo, hi, m0, m1, len(sel)))
        if verbose:
            for k in (1, 2):
                w = max(sel, key=lambda r: r[k])
                print("    worst %s at x = %r" % ("log(2 Phi)" if k == 1 else "phi/Phi", w[0]))
    print("everywhere                  %10.2f     %10.2f   %7d" % (worst0, worst1, len(rows)))
    print("form giving both equal to the single forms: %s" % all(r[3] for r in rows))
    if verbose:
        print([r[0] for r in rows if not r[3]][:10])
    return 0 if worst0 <= 3.0 and worst1 <= 4.0 and all(r[3] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
