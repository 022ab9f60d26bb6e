#!/usr/bin/env python3
"""The mean squared error of gamma1 under maximum likelihood (method="ml")
and maximum penalized likelihood (method="mple") on small samples: seeded
simulations of y = 1 + 0.5 x + e, x uniform on [0, 10], e skew-normal of
shape lambda (centred to mean 0) or a shifted exponential, for several n.

    PYTHONPATH=build/release/python python3 bench/mple_simulation.py [replications]

Prints, per design, the share of fits whose maximum-likelihood verdict is
boundary, the MSE (and bias) of gamma1 under both methods (ml's gamma1 the
reported point: the highest interior maximum, or the half-normal limit
±0.9953 when there is none), the share of mple fits at the normal fit
(gamma1 = 0), and whether every mple fit converged inside the region.
Deterministic: one seed per design and replication.
"""
import math
import sys
import warnings

import numpy as np
import skewreg

REPLICATIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 500
SIZES = (20, 50)
# (label, shape lambda or None for the exponential, true gamma1)
B = math.sqrt(2.0 / math.pi)


def gamma1_of(lam):
    d = lam / math.sqrt(1.0 + lam * lam)
    return (4.0 - math.pi) / 2.0 * (B * d) ** 3 / (1.0 - (B * d) ** 2) ** 1.5


DESIGNS = [("normal (lambda 0)", 0.0), ("skew-normal lambda 2", 2.0),
           ("skew-normal lambda 5", 5.0), ("exponential", None)]


def errors(rng, n, lam):
    if lam is None:
        return rng.exponential(1.0, n) - 1.0
    d = lam / math.sqrt(1.0 + lam * lam)
    e = d * np.abs(rng.standard_normal(n)) + math.sqrt(1.0 - d * d) * rng.standard_normal(n)
    return e - d * B


def main():
    warnings.simplefilter("ignore")
    print("%-22s %4s %9s %10s %10s %10s %10s %8s %6s"
          % ("errors", "n", "boundary", "MSE ml", "MSE mple", "bias ml", "bias mple", "normal",
             "ok"))
    for label, lam in DESIGNS:
        truth = 2.0 if lam is None else gamma1_of(lam)
        for n in SIZES:
            g_ml, g_mp, boundary, normal, ok = [], [], 0, 0, True
            for rep in range(REPLICATIONS):
                rng = np.random.default_rng([n, rep, 0 if lam is None else int(lam * 10) + 1])
                x = rng.uniform(0.0, 10.0, n)
                y = 1.0 + 0.5 * x + errors(rng, n, lam)
                X = x.reshape(-1, 1)
                ml = skewreg.fit(X, y, threads=1)
                mp = skewreg.fit(X, y, threads=1, method="mple")
                boundary += ml.skewness_check.verdict == "boundary"
                normal += bool(mp.normal_fit)
                ok = ok and mp.reported_converged and abs(mp.estimates[-1]) < 0.995271746431
                g_ml.append(ml.estimates[-1])
                g_mp.append(mp.estimates[-1])
            g_ml, g_mp = np.array(g_ml), np.array(g_mp)
            # The exponential's skewness 2 lies beyond the skew-normal's
            # range: its errors are measured against the range's end.
            t = min(truth, 0.995271746431)
            print("%-22s %4d %8.1f%% %10.4f %10.4f %+10.4f %+10.4f %7.1f%% %6s"
                  % (label, n, 100.0 * boundary / REPLICATIONS, np.mean((g_ml - t) ** 2),
                     np.mean((g_mp - t) ** 2), np.mean(g_ml) - t, np.mean(g_mp) - t,
                     100.0 * normal / REPLICATIONS, "yes" if ok else "NO"))


if __name__ == "__main__":
    main()
