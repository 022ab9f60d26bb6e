# The maximum penalized likelihood estimate (method="mple", --method mple)
# against an independent maximization of the same penalized objective in
# the direct parameters (location coefficients, omega, alpha) by scipy: a
# grid over alpha with the other parameters maximized at each, then a
# polish of the best point over every parameter. On boundary samples (the
# maximum-likelihood verdict boundary) the estimate is finite, converged,
# interior, and its penalized log-likelihood equals scipy's to 1e-7.
import json
import math
import subprocess
import warnings

import numpy as np
import pytest

from conftest import SOURCE_DIR, program, skew_normal_errors

skewreg = pytest.importorskip("skewreg")
optimize = pytest.importorskip("scipy.optimize")
special = pytest.importorskip("scipy.special")

C1, C2 = 0.875913, 0.856250
# The grid over alpha: uniform in atan(alpha), |alpha| up to about 60.
ALPHA_GRID = np.tan(np.linspace(-1.554, 1.554, 81))


def penalized(theta, X, y, mean_zero=False):
    """The penalized log-likelihood at direct parameters (b, log omega,
    alpha); with `mean_zero` (a model without an intercept) the errors'
    location is -omega·delta·sqrt(2/pi), so that their mean is 0."""
    k = X.shape[1]
    b, omega, alpha = theta[:k], math.exp(theta[k]), theta[k + 1]
    shift = omega * alpha / math.sqrt(1.0 + alpha * alpha) * math.sqrt(2.0 / math.pi)
    z = (y - X @ b + (shift if mean_zero else 0.0)) / omega
    ll = np.sum(math.log(2.0) - math.log(omega) - 0.5 * math.log(2.0 * math.pi) - 0.5 * z * z
                + special.log_ndtr(alpha * z))
    return ll - C1 * math.log1p(C2 * alpha * alpha)


def scipy_maximum(X, y, mean_zero=False):
    """The highest penalized log-likelihood: on the grid over alpha, each
    point's location and scale maximized from the previous point's, then
    every parameter polished from the best grid point. The coefficients
    are those of orthogonal columns of the same span (Q·√n of X's QR
    factors), which leaves every value as it is and conditions the
    optimizers; so does the response in units of its standard deviation,
    the value then less n·log(sd)."""
    X = np.linalg.qr(X)[0] * math.sqrt(len(y))
    scale = float(np.std(y))
    y = y / scale
    shift = len(y) * math.log(scale)
    b0, *_ = np.linalg.lstsq(X, y, rcond=None)
    s0 = math.log(math.sqrt(np.mean((y - X @ b0) ** 2)))
    best = None
    start = np.concatenate([b0, [s0]])
    for alpha in ALPHA_GRID:
        res = optimize.minimize(
            lambda t: -penalized(np.concatenate([t, [alpha]]), X, y, mean_zero), start,
            method="BFGS", options={"gtol": 1e-9})
        start = res.x
        if best is None or -res.fun > best[0]:
            best = (-res.fun, np.concatenate([res.x, [alpha]]))
    # Also alpha = 0 exactly (the normal fit, which the penalty favours).
    normal = np.concatenate([b0, [s0, 0.0]])
    if penalized(normal, X, y, mean_zero) > best[0]:
        best = (penalized(normal, X, y, mean_zero), normal)
    top = best[1]
    for method in ("Nelder-Mead", "BFGS"):
        res = optimize.minimize(lambda t: -penalized(t, X, y, mean_zero), top, method=method,
                                options={"xatol": 1e-12, "fatol": 1e-14, "maxiter": 40000}
                                if method == "Nelder-Mead" else {"gtol": 1e-10})
        if -res.fun >= penalized(top, X, y, mean_zero):
            top = res.x
    return penalized(top, X, y, mean_zero) - shift, top


def sample(seed):
    """A seeded small sample: n in 15..60, one covariate, errors normal,
    shifted exponential or t(5) by the seed."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(15, 61))
    x = rng.uniform(0.0, 10.0, n)
    shape = seed % 3
    if shape == 0:
        e = rng.standard_normal(n)
    elif shape == 1:
        e = rng.exponential(1.0, n) - 1.0
    else:
        e = rng.standard_t(5, n)
    return x, 1.0 + 0.5 * x + e


# Boundary samples under maximum likelihood: where mple reports the normal
# fit (seeds 11, 21, 27, 34) and where it reports an interior skewness
# (1, 3, 17, 42).
BOUNDARY_SEEDS = [1, 3, 11, 17, 21, 27, 34, 42]


def fitted(x, y, method):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return skewreg.fit(x.reshape(-1, 1), y, threads=1, method=method)


@pytest.mark.parametrize("seed", BOUNDARY_SEEDS)
def test_boundary_samples_get_the_independent_penalized_maximum(seed):
    x, y = sample(seed)
    assert fitted(x, y, "ml").skewness_check.verdict == "boundary"
    r = fitted(x, y, "mple")
    assert r.method == "mple" and r.reported_converged
    assert r.skewness_check.verdict == "interior"
    assert np.all(np.isfinite(r.estimates)) and np.all(np.isfinite(r.standard_errors))
    assert abs(r.estimates[-1]) < 0.995271746431
    X = np.column_stack([np.ones_like(x), x])
    value, theta = scipy_maximum(X, y)
    assert r.penalized_log_likelihood == pytest.approx(value, abs=1e-7)
    # The same point: the shapes agree (the normal fit's is 0 exactly).
    assert r.direct[-1] == pytest.approx(theta[-1], abs=2e-3)
    assert r.penalized_log_likelihood == pytest.approx(r.log_likelihood - r.penalty, abs=1e-12)
    if r.normal_fit:
        assert r.estimates[-1] == 0.0 and r.penalty == 0.0
        # SE(gamma1) from the expected information at 0: sqrt(6/n) to leading order.
        assert r.standard_errors[-1] == pytest.approx(math.sqrt(6.0 / len(y)), rel=0.02)
        # The coefficients' and sigma's those of the fit with gamma1 held at 0:
        # sigma²·(XᵀX)⁻¹ and sigma/√(2n), sigma² = RSS/n.
        b, *_ = np.linalg.lstsq(X, y, rcond=None)
        s2 = np.mean((y - X @ b) ** 2)
        se = np.sqrt(np.diag(s2 * np.linalg.inv(X.T @ X)))
        np.testing.assert_allclose(r.standard_errors[:2], se, rtol=1e-6)
        assert r.standard_errors[2] == pytest.approx(math.sqrt(s2 / (2 * len(y))), rel=1e-6)
    else:
        assert r.penalty > 0.0


def test_stackloss_gets_the_normal_fit_with_exit_status_0(tmp_path):
    path = SOURCE_DIR + "/data/stackloss.csv"
    ml = subprocess.run([program(), "--format", "json", path], capture_output=True, text=True)
    assert ml.returncode == 5
    run = subprocess.run([program(), "--method", "mple", "--format", "json", path],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    d = json.loads(run.stdout)
    assert d["method"] == "mple" and d["normal_fit"] is True
    assert d["penalty"] == 0.0
    assert d["penalized_log_likelihood"] == d["log_likelihood"]
    assert d["estimates"]["gamma1"] == 0.0
    assert d["skewness_check"]["verdict"] == "interior"
    assert d["skewness_check"]["method"] == "mple"
    table = np.loadtxt(path, delimiter=",", skiprows=1)
    X = np.column_stack([np.ones(len(table)), table[:, :3]])
    y = table[:, 3]
    value, _ = scipy_maximum(X, y)
    assert d["penalized_log_likelihood"] == pytest.approx(value, abs=1e-7)
    # AIC from the log-likelihood itself.
    assert d["aic"] == pytest.approx(-2.0 * d["log_likelihood"] + 2 * 6, abs=1e-9)
    summary = subprocess.run([program(), "--method", "mple", path], capture_output=True,
                             text=True).stdout
    assert summary.startswith("Skew-normal linear regression (centred parametrization), "
                              "maximum penalized likelihood\n")
    assert "the penalized estimate of the skewness is 0 (normal errors)" in summary
    assert "Penalized log-likelihood:" in summary


# Real-data tables whose maximum-likelihood verdict is boundary.
REAL = [("stackloss", "STACKLOSS ~ AIRFLOW + WATERTEMP + ACIDCONC"),
        ("stackloss", "STACKLOSS ~ (AIRFLOW + WATERTEMP + ACIDCONC) ** 2"),
        ("longley", "TOTEMP ~ GNP + POP"),
        ("copper", "WORLDCONSUMPTION ~ COPPERPRICE + INCOMEINDEX"),
        ("scotland", "YES ~ COUTAX + UNEMPF"),
        ("fair", "affairs ~ rate_marriage")]


@pytest.mark.parametrize("name,formula", REAL, ids=["%s: %s" % c for c in REAL])
def test_real_boundary_tables_get_the_independent_penalized_maximum(name, formula):
    sm = pytest.importorskip("statsmodels.api")
    patsy = pytest.importorskip("patsy")
    try:
        df = getattr(sm.datasets, name).load_pandas().data
    except Exception as exc:  # the data set missing from this statsmodels
        pytest.skip("statsmodels' %s data: %s" % (name, exc))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ml = skewreg.fit_formula(formula, df, threads=1)
        r = skewreg.fit_formula(formula, df, threads=1, method="mple")
    assert ml.skewness_check.verdict == "boundary"
    assert r.reported_converged and r.skewness_check.verdict == "interior"
    assert np.all(np.isfinite(r.estimates)) and np.all(np.isfinite(r.standard_errors))
    yv, X = patsy.dmatrices(formula, df)
    value, _ = scipy_maximum(np.asarray(X), np.asarray(yv).ravel())
    # 1e-7, or the minimizer's relative function convergence (1e-10 of the
    # deviance) on large tables (fair's 6366 records).
    assert r.penalized_log_likelihood == pytest.approx(value, abs=max(1e-7, 2e-10 * abs(value)))


def edge_cases():
    from test_half_normal_limit import CASES, design
    return [(name, design(x, len(y)), np.asarray(y, dtype=float))
            for name, (x, y) in CASES.items()]


@pytest.mark.parametrize("name,X,y", edge_cases(), ids=[c[0] for c in edge_cases()])
def test_the_half_normal_limits_edge_samples_get_the_penalized_maximum(name, X, y):
    """The boundary samples of the half-normal limit's tests: ties at the
    smallest responses, counts, n = p + 2."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ml = skewreg.fit(X[:, 1:], y, threads=1)
        r = skewreg.fit(X[:, 1:], y, threads=1, method="mple")
    assert ml.skewness_check.verdict == "boundary"
    assert r.reported_converged and r.skewness_check.verdict == "interior"
    assert np.all(np.isfinite(r.standard_errors))
    value, _ = scipy_maximum(X, y)
    assert r.penalized_log_likelihood == pytest.approx(value, abs=max(1e-7, 2e-10 * abs(value)))


def test_a_large_interior_sample_gets_the_maximum_likelihood_estimate():
    """On 10^5 records of a clearly skewed error the penalty moves every
    estimate by less than a tenth of its standard error."""
    rng = np.random.default_rng(20261225)
    n = 100000
    x = rng.normal(0.0, 1.0, n)
    y = 2.0 - x + skew_normal_errors(rng, n, 1.5, 4.0)
    ml = fitted(x, y, "ml")
    mp = fitted(x, y, "mple")
    assert ml.skewness_check.verdict == "interior" and mp.skewness_check.verdict == "interior"
    assert not mp.normal_fit and mp.reported_converged
    assert np.all(np.abs(mp.estimates - ml.estimates) < 0.1 * ml.standard_errors)
    assert np.all(np.abs(mp.standard_errors / ml.standard_errors - 1.0) < 0.01)


@pytest.mark.parametrize("seed", [3, 11])
def test_a_model_without_an_intercept_gets_the_independent_penalized_maximum(seed):
    x, y = sample(seed)
    x = x + 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = skewreg.fit(x.reshape(-1, 1), y, threads=1, method="mple", intercept=False)
    assert r.reported_converged and np.all(np.isfinite(r.standard_errors))
    value, _ = scipy_maximum(x.reshape(-1, 1), y, mean_zero=True)
    assert r.penalized_log_likelihood == pytest.approx(value, abs=1e-7)


@pytest.mark.parametrize("seed", [1, 21])
def test_integer_case_weights_fit_as_the_records_repeated(seed):
    """An interior penalized estimate (seed 1) and the normal fit (21)."""
    x, y = sample(seed)
    w = np.tile([1.0, 2.0, 3.0], len(y))[:len(y)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = skewreg.fit(x.reshape(-1, 1), y, weights=w, threads=1, method="mple")
        b = skewreg.fit(np.repeat(x, w.astype(int)).reshape(-1, 1), np.repeat(y, w.astype(int)),
                        threads=1, method="mple")
    assert a.normal_fit == b.normal_fit == (seed == 21)
    np.testing.assert_allclose(a.estimates, b.estimates, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(a.standard_errors, b.standard_errors, rtol=1e-8)
    assert a.penalized_log_likelihood == pytest.approx(b.penalized_log_likelihood, abs=1e-9)


def test_the_method_is_checked():
    with pytest.raises(skewreg.InvalidData):
        skewreg.fit(np.arange(10.0).reshape(-1, 1), np.arange(10.0) ** 1.5, method="map")
    run = subprocess.run([program(), "--method", "map", SOURCE_DIR + "/data/stackloss.csv"],
                         capture_output=True, text=True)
    assert run.returncode == 2 and "--method takes ml or mple" in run.stderr
