#!/usr/bin/env python3
"""The rational functions of the likelihood's accurate kernels
(src/model/normal.cpp), fitted to mpmath values at 50 digits; prints their
coefficients as C++ initializers and each fit's largest relative error.

    bench/kernel_fits.py

Each piece approximates a function f near a centre c as f(c + w) = f(c) +
w R(w), f(c) split into a double and its remainder and R = P/Q of degree
m/m (Q(0) = 1), or, for the far tails, g(s) = 1 + s K(s) in s = 1/u^2.
The fit is linearized least squares of the relative error on 300 Chebyshev
points of the interval, min sum ((P - R Q)/(R Q_prev))^2, solved eight times
with the previous Q as weight (Loeb's reweighting), which approaches the
least-squares rational fit; the error is then measured on 1500 points.
Deterministic: the same coefficients on every run.
"""
import mpmath

mpmath.mp.dps = 50
SQRT2 = mpmath.sqrt(2)


def erfcx(u):
    return mpmath.erfc(u) * mpmath.exp(u * u)


def fit(f, a, b, m, points=300, rounds=8):
    xs = [(a + b) / 2 + (b - a) / 2 * mpmath.cos(mpmath.pi * (k + mpmath.mpf(1) / 2) / points)
          for k in range(points)]
    fs = [f(x) for x in xs]
    q_prev = [mpmath.mpf(1)] * points
    for _ in range(rounds):
        rows, rhs = [], []
        for x, fv, qp in zip(xs, fs, q_prev):
            s = 1 / (abs(fv) * qp)
            rows.append([s * x ** i for i in range(m + 1)] + [-s * fv * x ** j for j in range(1, m + 1)])
            rhs.append(s * fv)
        a_ = mpmath.matrix(rows)
        sol = mpmath.lu_solve(a_.T * a_, a_.T * mpmath.matrix(rhs))
        p = [sol[i] for i in range(m + 1)]
        q = [mpmath.mpf(1)] + [sol[m + j] for j in range(1, m + 1)]
        q_prev = [mpmath.polyval(q[::-1], x) for x in xs]
    worst = max(abs(mpmath.polyval(p[::-1], x) / mpmath.polyval(q[::-1], x) / f(x) - 1)
                for x in (a + (b - a) * mpmath.mpf(k) / 1499 for k in range(1500)))
    return p, q, worst


def correction(f, c):
    """w -> (f(c + w) - f(c))/w, its limit f'(c) at w = 0."""
    f0 = f(c)
    return lambda w: (f(c + w) - f0) / w if abs(w) > mpmath.mpf(10) ** -30 else mpmath.diff(f, c)


def numbers(values):
    return "{" + ", ".join(repr(float(v)) for v in values) + "}"


def piece(name, f, a, b, c, m):
    a, b, c = mpmath.mpf(a), mpmath.mpf(b), mpmath.mpf(c)
    p, q, worst = fit(correction(f, c), a - c, b - c, m)
    f0 = f(c)
    hi = float(f0)
    print("// %s: R within %s relative" % (name, mpmath.nstr(worst, 2)))
    print("constexpr Piece<%d> %s{%r, %r, %r,\n    %s,\n    %s};" % (
        m, name, float(c), hi, float(f0 - mpmath.mpf(hi)), numbers(p), numbers(q)))


def log_2cdf_over_x(x):
    if abs(x) < mpmath.mpf(10) ** -30:
        return mpmath.sqrt(2 / mpmath.pi)
    return mpmath.log1p(mpmath.erf(x / SQRT2)) / x


def ratio(x):
    return mpmath.npdf(x) / mpmath.ncdf(x)


def mills_k(s):
    if s < mpmath.mpf(10) ** -30:
        return mpmath.mpf(-1) / 2
    u = 1 / mpmath.sqrt(s)
    return (mpmath.sqrt(mpmath.pi) * u * erfcx(u) - 1) / s


LOWER_QUARTILE = -0.6744897501960817
LOG_2CDF_HALF = 0.932111840899816
# erfcx in u = |x|/sqrt 2 (a little beyond each end).
piece("PIECE_A", erfcx, "0.46", "1.26", "0.86", 6)
piece("PIECE_B", erfcx, "1.24", "3.02", "2.13", 6)
p, q, worst = fit(mills_k, mpmath.mpf(0), mpmath.mpf("0.1115"), 6)
print("// MILLS: K within %s relative" % mpmath.nstr(worst, 2))
print("constexpr double MILLS_P[7] = %s;\nconstexpr double MILLS_Q[7] = %s;" % (numbers(p), numbers(q)))
# The centre: log(2 Phi(x))/x about the middle, phi/Phi in two halves.
piece("CENTRE_H", log_2cdf_over_x, LOWER_QUARTILE - 0.002, LOG_2CDF_HALF + 0.002,
      float((mpmath.mpf(LOWER_QUARTILE) + mpmath.mpf(LOG_2CDF_HALF)) / 2), 7)
piece("RATIO_LOW", ratio, LOWER_QUARTILE - 0.002, 0.132, (LOWER_QUARTILE + 0.13) / 2, 6)
piece("RATIO_HIGH", ratio, 0.128, LOG_2CDF_HALF + 0.002, (0.13 + LOG_2CDF_HALF) / 2, 6)
