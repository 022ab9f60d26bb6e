# The half-normal limit on data with ties, counts and outliers: its
# log-likelihood, coefficients and sigma against an independent solution of
# the one-signed least-squares problem (the least-distance program solved by
# scipy.optimize.nnls on numpy's QR factors), the quantile residuals at the
# limit against scipy.stats.halfnorm, and the batch command's report, plot
# and residuals on such data.
import math
import os
import warnings

import numpy as np
import pytest

from conftest import batch, program, skewreg

scipy_optimize = pytest.importorskip("scipy.optimize")
scipy_stats = pytest.importorskip("scipy.stats")

HALF_NORMAL_SKEWNESS = math.sqrt(2.0) * (4.0 - math.pi) / (math.pi - 2.0) ** 1.5


def independent_limit(X, y, side):
    """min |y - X b|^2 subject to side (y - X b) >= 0, as the least-distance
    program min |z| subject to side Q z >= -side r (X = Q R, y = Q c + r,
    y - X b = Q z + r for b = R^-1 (c - z)), solved through non-negative least
    squares on [G'; h'] against (0, ..., 0, 1). Returns b, m, the
    log-likelihood and omega."""
    n, p = X.shape
    Q, R = np.linalg.qr(X)
    c = Q.T @ y
    r = y - Q @ c
    G = side * Q
    h = -side * r
    E = np.vstack([G.T, h[None, :]])
    f = np.zeros(p + 1)
    f[p] = 1.0
    lam, _ = scipy_optimize.nnls(E, f, maxiter=50 * n)
    res = E @ lam - f
    z = -res[:p] / res[p]
    b = np.linalg.solve(R, c - z)
    e = y - X @ b
    m = float(np.mean(e * e))
    ll = n * (math.log(2.0) - 0.5 * math.log(2.0 * math.pi) - 0.5) - 0.5 * n * math.log(m)
    return b, m, ll, math.sqrt(m)


def design(x_columns, n):
    return np.column_stack([np.ones(n)] + [np.asarray(c, dtype=float) for c in x_columns])


def cases():
    rng = np.random.default_rng(2512)
    out = {}
    out["ten_records_two_zeros_per_group"] = (
        [np.array([0, 0, 0, 0, 0, 1, 1, 1, 1, 1.0])],
        np.array([0, 0, 1, 2, 5, 0, 0, 2, 3, 4.0]))
    g = np.repeat(np.arange(4.0), 8)
    out["ties_in_several_groups"] = (
        [g], np.tile([0.0, 0.0, 0.0, 1.0, 2.0, 2.0, 5.0, 3.0], 4) + (g == 2))
    level = np.arange(300) % 5.0
    out["counts_discrete_covariate"] = ([level], rng.geometric(0.55, 300) - 1.0 + (level > 2))
    flag = (np.arange(300) // 5) % 2.0
    out["counts_two_covariates"] = ([level, flag], rng.geometric(0.5, 300) - 1.0)
    u = np.round(rng.uniform(0, 1, 120), 1)
    grp = np.arange(120) % 2.0
    out["binary_and_rounded_covariate"] = (
        [grp, u], np.round(1 + grp + 0.5 * u + rng.exponential(1.0, 120), 1))
    out["n_is_p_plus_2_with_ties"] = (
        [np.array([0, 0, 1, 1, 2.0]), np.array([1, 1, 0, 2, 1.0])], np.array([1, 1, 1, 3, 1.0]))
    return out


CASES = cases()


@pytest.mark.parametrize("name", sorted(CASES))
def test_limits_match_the_independent_solution(name):
    x_columns, y = CASES[name]
    n = len(y)
    X = design(x_columns, n)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = skewreg.fit(np.column_stack(x_columns), y)
    check = r.skewness_check
    assert check.verdict in ("interior", "boundary"), check.message
    # The profile's ends are the two limits.
    for end, side in ((0, -1), (-1, 1)):
        _, _, ll, _ = independent_limit(X, y, side)
        assert check.profile_log_likelihood[end] == pytest.approx(ll, rel=1e-9, abs=0.0)
    if check.at_limit:
        rep = check.reported
        side = 1 if rep.estimates[-1] > 0 else -1
        b, m, ll, omega = independent_limit(X, y, side)
        scale = max(1.0, float(np.max(np.abs(b))))
        p = X.shape[1]
        assert rep.log_likelihood == pytest.approx(ll, rel=1e-9, abs=0.0)
        np.testing.assert_allclose(rep.direct[:p], b, rtol=0, atol=1e-9 * scale)
        assert rep.direct[p] == pytest.approx(omega, rel=1e-9)
        assert rep.estimates[p] == pytest.approx(omega * math.sqrt(1 - 2 / math.pi), rel=1e-9)
        beta1 = b[0] + side * omega * math.sqrt(2 / math.pi)
        assert rep.estimates[0] == pytest.approx(beta1, rel=1e-9, abs=1e-9 * scale)
        assert rep.estimates[-1] == pytest.approx(side * HALF_NORMAL_SKEWNESS, rel=1e-15)


@pytest.mark.parametrize("records,covariates,seed", [(70, 59, 60), (130, 119, 61)])
def test_wide_design_limits_match_the_independent_solution(records, covariates, seed):
    """A few more records than coefficients (most records end on the
    bound): the profile's ends against the independent solution."""
    rng = np.random.default_rng(seed)
    xc = rng.uniform(0, 10, (records, covariates))
    y = 1 + 0.1 * xc.sum(axis=1) + rng.exponential(1.0, records)
    X = np.column_stack([np.ones(records), xc])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = skewreg.fit(xc, y)
    check = r.skewness_check
    assert check.verdict in ("interior", "boundary"), check.message
    for end, side in ((0, -1), (-1, 1)):
        _, _, ll, _ = independent_limit(X, y, side)
        assert check.profile_log_likelihood[end] == pytest.approx(ll, rel=1e-9, abs=0.0)


def test_quantile_residuals_at_the_limit_follow_the_half_normal_law():
    x_columns, y = CASES["ten_records_two_zeros_per_group"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = skewreg.fit(np.column_stack(x_columns), y)
    rep = r.skewness_check.reported
    assert r.skewness_check.at_limit
    p = len(x_columns) + 1
    side = 1 if rep.estimates[-1] > 0 else -1
    X = design(x_columns, len(y))
    e = y - X @ rep.direct[:p]
    omega = rep.direct[p]
    q = np.asarray(rep.residuals()["quantile"])
    on_bound = np.abs(e) <= 1e-12 * (1 + np.abs(y))
    assert on_bound.sum() == 4  # the four zeros
    assert np.all(q[on_bound] == -side * np.inf)
    inside = ~on_bound
    # F(e) = P(side omega |Z| <= e): halfnorm's cdf of side e / omega, or its
    # complement on the lower side.
    F = scipy_stats.halfnorm.cdf(side * e[inside] / omega)
    want = scipy_stats.norm.ppf(F) if side > 0 else scipy_stats.norm.ppf(1.0 - F)
    np.testing.assert_allclose(q[inside], want, rtol=1e-12, atol=1e-13)


def write_csv(path, columns, names):
    with open(path, "w") as f:
        f.write(",".join(names) + "\n")
        for row in zip(*columns):
            f.write(",".join(repr(float(v)) for v in row) + "\n")


@pytest.mark.parametrize("outlier", [None, 1e15, -1e15, 1e100, -1e200])
def test_batch_command_reports_a_verdict(tmp_path, outlier):
    """Ten records with tied zeros, and one response far from ordinary
    ones: a report, a verdict, residuals at the limit and the plot's count
    of the records on the bound."""
    program()
    if outlier is None:
        x, y = CASES["ten_records_two_zeros_per_group"][0][0], CASES["ten_records_two_zeros_per_group"][1]
    else:
        rng = np.random.default_rng(7)
        x = rng.uniform(0, 10, 40)
        y = 1 + 0.5 * x + rng.exponential(1.0, 40)
        y[11] = outlier
    data = tmp_path / "data.csv"
    write_csv(data, [x, y], ["x", "y"])
    residuals = tmp_path / "res.csv"
    plot = tmp_path / "page.svg"
    out = batch(["--format", "summary", "--residuals", str(residuals), "--plot", str(plot), str(data)],
                expect=(0, 5))
    assert "Skewness:   interior" in out or "Skewness:   boundary" in out
    if "Skewness:   boundary" in out:
        lines = open(residuals).read().splitlines()[1:]
        quantile = [line.split(",")[4] for line in lines]
        on_bound = sum(1 for v in quantile if v in ("-Inf", "Inf"))
        assert on_bound >= 1
        assert all(v != "" for v in quantile)
        svg = open(plot).read()
        word = "record" if on_bound == 1 else "records"
        assert "%d %s on the half-normal bound" % (on_bound, word) in svg


def test_fair_affairs_on_rate_marriage(tmp_path):
    sm = pytest.importorskip("statsmodels.api")
    program()
    try:
        df = sm.datasets.fair.load_pandas().data
    except Exception as exc:  # the data set missing from this statsmodels
        pytest.skip("statsmodels' fair data: %s" % exc)
    data = tmp_path / "fair.csv"
    df.to_csv(data, index=False)
    out = batch(["--format", "summary", "affairs ~ rate_marriage", str(data)], expect=(0, 5))
    assert "Skewness:   boundary" in out or "Skewness:   interior" in out


def test_aliased_covariate_is_left_out_of_the_limit():
    """A covariate that is a combination of earlier ones: the fit leaves it
    out, and the limits are those of the kept columns."""
    x_columns, y = CASES["ten_records_two_zeros_per_group"]
    x = x_columns[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = skewreg.fit(np.column_stack([x, 2.0 * x - 1.0]), y)
    assert list(r.aliased) == [False, False, True, False, False]
    check = r.skewness_check
    X = design([x], len(y))
    for end, side in ((0, -1), (-1, 1)):
        _, _, ll, _ = independent_limit(X, y, side)
        assert check.profile_log_likelihood[end] == pytest.approx(ll, rel=1e-9, abs=0.0)
    if check.at_limit:
        assert math.isnan(check.reported.estimates[2])
