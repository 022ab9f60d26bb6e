# Shared fixtures of the Python module's tests: the module (the tests are
# skipped when it is not built), the batch program, and seeded data files.
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

skewreg = pytest.importorskip("skewreg")

SOURCE_DIR = os.environ.get("SKEWREG_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SAMPLE = os.path.join(SOURCE_DIR, "data", "sample.dat")


def program():
    exe = os.environ.get("SKEWREG_EXE")
    if not exe or not os.path.exists(exe):
        pytest.skip("SKEWREG_EXE does not name the skewreg program")
    return exe


def batch(args, expect=(0, 1)):
    """The program's standard output for `args`; its exit status must be in `expect`."""
    run = subprocess.run([program(), *args], capture_output=True, text=True)
    assert run.returncode in expect, run.stderr
    return run.stdout


def batch_json(args):
    return json.loads(batch(["--format", "json", *args]))


def skew_normal_errors(rng, n, omega, lam):
    """Skew-normal draws of location 0 by the convolution form
    omega·(delta·|z0| + sqrt(1 − delta²)·z1), delta = lam/sqrt(1 + lam²)."""
    delta = lam / math.sqrt(1.0 + lam * lam)
    z0 = np.abs(rng.standard_normal(n))
    z1 = rng.standard_normal(n)
    return omega * (delta * z0 + math.sqrt(1.0 - delta * delta) * z1)


@pytest.fixture(scope="session")
def three_covariates(tmp_path_factory):
    """A CSV of 250 records: a, b, c and the response y = 1 + 2a − b + 0.5c + e."""
    rng = np.random.default_rng(20261222)
    n = 250
    a = rng.normal(0.0, 1.0, n)
    b = rng.uniform(-2.0, 3.0, n)
    c = rng.integers(0, 10, n).astype(float)
    y = 1.0 + 2.0 * a - b + 0.5 * c + skew_normal_errors(rng, n, 1.3, 5.0)
    path = tmp_path_factory.mktemp("data") / "three.csv"
    with open(path, "w") as f:
        f.write("a,b,c,y\n")
        for row in zip(a, b, c, y):
            f.write(",".join(repr(float(v)) for v in row) + "\n")
    return str(path)


@pytest.fixture(scope="session")
def factor_frame():
    """A frame of a numeric covariate, a text factor of three levels and a
    response whose mean depends on both."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(7)
    n = 240
    x = rng.normal(10.0, 2.0, n)
    group = rng.choice(["beta", "alpha", "gamma"], n)
    shift = {"alpha": 0.0, "beta": 1.5, "gamma": -2.0}
    y = 3.0 + 0.8 * x + np.array([shift[g] for g in group]) + skew_normal_errors(rng, n, 2.0, -4.0)
    return pd.DataFrame({"x": x, "group": group, "y": y})


def flat(section, names):
    """A JSON section by name ({coefficients: {...}, sigma, gamma1} or
    {location: {...}, scale, shape}) as a list in parameter order, null as NaN."""
    if "coefficients" in section:
        values = [section["coefficients"][n] for n in names[:-2]] + [section["sigma"], section["gamma1"]]
    else:
        values = [section["location"][n] for n in names[:-2]] + [section["scale"], section["shape"]]
    return [math.nan if v is None else v for v in values]


def same(a, b):
    """Bit-for-bit equality of two sequences of floats (NaN equal to NaN)."""
    a = np.asarray(a, dtype=float).ravel()
    b = np.asarray(b, dtype=float).ravel()
    assert a.shape == b.shape
    both_nan = np.isnan(a) & np.isnan(b)
    assert np.array_equal(a[~both_nan].view(np.int64), b[~both_nan].view(np.int64)), (a, b)
