# Robust and cluster-robust standard errors against a sandwich formed here
# from finite-difference scores of the skew-normal log-likelihood (scipy's
# skewnorm density at the centred parameters converted here), predictive
# quantiles against scipy.stats.skewnorm.ppf and halfnorm.ppf at the fitted
# direct parameters, and the Wald intervals of sigma and gamma1 inside the
# parameter space, against their transformation computed here.
import math

import numpy as np
import pytest

from conftest import skew_normal_errors, skewreg

scipy_stats = pytest.importorskip("scipy.stats")

LIMIT = 0.995271746431


def direct_of(theta, p):
    """(location shift, omega, lambda) of centred parameters (beta, sigma, gamma1)."""
    sigma, g = theta[p], theta[p + 1]
    c = math.copysign((2.0 * abs(g) / (4.0 - math.pi)) ** (1.0 / 3.0), g)
    mu_z = c / math.sqrt(1.0 + c * c)
    delta = mu_z / math.sqrt(2.0 / math.pi)
    sd_z = math.sqrt(1.0 - mu_z * mu_z)
    omega = sigma / sd_z
    return -omega * mu_z, omega, delta / math.sqrt(1.0 - delta * delta)


def record_log_likelihood(theta, X, y):
    p = X.shape[1]
    shift, omega, lam = direct_of(theta, p)
    return scipy_stats.skewnorm.logpdf(y, lam, loc=X @ theta[:p] + shift, scale=omega)


def scores(theta, X, y):
    """n x np central differences of each record's log-likelihood."""
    out = np.empty((len(y), len(theta)))
    for j in range(len(theta)):
        h = 1e-6 * max(1.0, abs(theta[j]))
        up, down = theta.copy(), theta.copy()
        up[j] += h
        down[j] -= h
        out[:, j] = (record_log_likelihood(up, X, y) - record_log_likelihood(down, X, y)) / (2 * h)
    return out


def hessian(theta, X, y):
    """Central differences of the summed finite-difference scores."""
    k = len(theta)
    H = np.empty((k, k))
    for j in range(k):
        h = 1e-4 * max(1.0, abs(theta[j]))
        up, down = theta.copy(), theta.copy()
        up[j] += h
        down[j] -= h
        H[:, j] = (scores(up, X, y).sum(0) - scores(down, X, y).sum(0)) / (2 * h)
    return 0.5 * (H + H.T)


def sandwich(theta, X, y, groups=None):
    bread = np.linalg.inv(-hessian(theta, X, y))
    s = scores(theta, X, y)
    if groups is not None:
        s = np.array([s[groups == g].sum(0) for g in np.unique(groups)])
    return bread @ (s.T @ s) @ bread


@pytest.fixture(scope="module")
def heteroscedastic():
    rng = np.random.default_rng(20261225)
    n = 240
    x = rng.uniform(0.0, 3.0, n)
    e = skew_normal_errors(rng, n, 1.0, 4.0) * (0.5 + 0.5 * x)
    y = 1.0 + 2.0 * x + e
    return x[:, None], y, np.column_stack([np.ones(n), x])


@pytest.mark.parametrize("cov_type,factor", [("robust", lambda n, q: 1.0),
                                             ("robust-hc1", lambda n, q: n / (n - q))])
def test_sandwich_against_finite_difference_scores(heteroscedastic, cov_type, factor):
    x, y, X = heteroscedastic
    observed = skewreg.fit(x, y)
    r = skewreg.fit(x, y, cov_type=cov_type)
    assert r.covariance_type == cov_type and observed.covariance_type == "observed"
    np.testing.assert_array_equal(r.estimates, observed.estimates)
    n, q = len(y), len(r.estimates)
    V = sandwich(np.asarray(r.estimates), X, y) * factor(n, q)
    np.testing.assert_allclose(r.covariance, V, rtol=2e-4, atol=1e-9)
    np.testing.assert_allclose(r.standard_errors, np.sqrt(np.diag(V)), rtol=1e-4)
    # The heteroscedastic errors make the sandwich differ from the inverse information.
    assert abs(r.standard_errors[1] / observed.standard_errors[1] - 1.0) > 0.05
    np.testing.assert_allclose(r.z, r.estimates / r.standard_errors, rtol=1e-14)
    assert r.wald_test_gamma1["statistic"] == pytest.approx(r.z[-1] ** 2, rel=1e-14)
    # Intervals at another level follow the same covariance.
    lo, hi = transformed(np.asarray(r.estimates), np.asarray(r.standard_errors),
                         scipy_stats.norm.ppf(0.95))
    np.testing.assert_allclose(r.conf_int(alpha=0.1)[0], lo, rtol=1e-13)
    np.testing.assert_allclose(r.conf_int(alpha=0.1)[1], hi, rtol=1e-13)
    np.testing.assert_array_equal(r.bse, r.standard_errors)
    # A pickled result keeps its covariance.
    import pickle
    again = pickle.loads(pickle.dumps(r))
    assert again.covariance_type == cov_type
    np.testing.assert_array_equal(again.standard_errors, r.standard_errors)


def test_cluster_sandwich_against_finite_difference_scores(heteroscedastic):
    x, y, X = heteroscedastic
    groups = np.array(["g%d" % (i % 13) for i in range(len(y))])
    r = skewreg.fit(x, y, cov_type="cluster", groups=groups)
    n, q, G = len(y), len(r.estimates), 13
    V = sandwich(np.asarray(r.estimates), X, y, groups) * (G / (G - 1) * (n - 1) / (n - q))
    np.testing.assert_allclose(r.covariance, V, rtol=2e-4, atol=1e-9)
    assert r.to_dict()["covariance_type"] == "cluster" and r.to_dict()["clusters"] == 13
    with pytest.raises(skewreg.InvalidData):
        skewreg.fit(x, y, cov_type="cluster")
    with pytest.raises(skewreg.InvalidData):
        skewreg.fit(x, y, cov_type="cluster", groups=groups[:-1])


def test_sandwich_does_not_depend_on_the_threads():
    rng = np.random.default_rng(7)
    n = 70000
    x = rng.standard_normal(n)
    y = 0.5 - x + skew_normal_errors(rng, n, 2.0, 3.0)
    groups = rng.integers(0, 40, n)
    for kw in ({"cov_type": "robust"}, {"cov_type": "cluster", "groups": groups}):
        one = skewreg.fit(x[:, None], y, check=False, threads=1, **kw)
        four = skewreg.fit(x[:, None], y, check=False, threads=4, **kw)
        np.testing.assert_array_equal(one.covariance, four.covariance)


def test_predictive_quantiles_against_scipy(heteroscedastic):
    x, y, _ = heteroscedastic
    r = skewreg.fit(x, y)
    new = np.array([[0.0], [1.25], [2.5]])
    probs = [0.001, 0.05, 0.5, 0.95, 0.999]
    got = r.predict(new, quantiles=probs)
    loc = r.direct[0] + r.direct[1] * new[:, 0]
    np.testing.assert_allclose(got["mean"], r.estimates[0] + r.estimates[1] * new[:, 0], rtol=1e-15)
    for p in probs:
        want = scipy_stats.skewnorm.ppf(p, r.direct[-1], loc=loc, scale=r.direct[-2])
        np.testing.assert_allclose(got["q%s" % p], want, rtol=1e-9, atol=1e-12)


def test_predictive_quantiles_on_a_frame_keep_its_index():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"a": rng.uniform(size=80), "g": rng.choice(["u", "v"], 80)})
    df["y"] = 1 + df["a"] + (df["g"] == "v") + skew_normal_errors(rng, 80, 1.0, -3.0)
    r = skewreg.fit_frame(df, "y")
    new = pd.DataFrame({"a": [0.2, 0.7], "g": ["v", "u"]}, index=["first", "second"])
    got = r.predict(new, quantiles=[0.1, 0.9])
    assert list(got.index) == ["first", "second"]
    assert list(got.columns) == ["mean", "q0.1", "q0.9"]
    assert (got["q0.1"] < got["mean"]).all() and (got["mean"] < got["q0.9"]).all()
    with pytest.raises(skewreg.InvalidData, match="level"):
        r.predict(pd.DataFrame({"a": [0.1], "g": ["w"]}), quantiles=[0.5])


def test_predictive_quantiles_at_the_half_normal_limit():
    x = np.array([0, 0, 0, 0, 0, 1, 1, 1, 1, 1.0])
    y = np.array([0, 0, 1, 2, 5, 0, 0, 2, 3, 4.0])
    with pytest.warns(skewreg.FitWarning):
        r = skewreg.fit(x[:, None], y)
    assert np.isinf(r.direct[-1])
    probs = [0.05, 0.5, 0.95]
    got = r.predict(np.array([[0.0], [1.0]]), quantiles=probs)
    loc = r.direct[0] + r.direct[1] * np.array([0.0, 1.0])
    for p in probs:
        if r.direct[-1] > 0:
            want = scipy_stats.halfnorm.ppf(p, loc=loc, scale=r.direct[-2])
        else:
            want = -scipy_stats.halfnorm.ppf(1 - p, loc=-loc, scale=r.direct[-2])
        np.testing.assert_allclose(got["q%s" % p], want, rtol=1e-12)


def transformed(est, se, q):
    p = len(est) - 2
    lo, hi = est - q * se, est + q * se
    lo[p], hi[p] = est[p] * math.exp(-q * se[p] / est[p]), est[p] * math.exp(q * se[p] / est[p])
    g = est[p + 1] / LIMIT
    h = q * se[p + 1] / (LIMIT * (1 - g * g))
    lo[p + 1], hi[p + 1] = LIMIT * math.tanh(math.atanh(g) - h), LIMIT * math.tanh(math.atanh(g) + h)
    return lo, hi


@pytest.mark.filterwarnings("ignore::skewreg.FitWarning")
@pytest.mark.parametrize("seed,n", [(5, 15), (11, 20), (2, 400)])
def test_wald_intervals_stay_inside_the_space(seed, n):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=n)
    y = x + skew_normal_errors(rng, n, 1.0, 2.0)
    r = skewreg.fit(x[:, None], y, check=False)
    est, se = np.asarray(r.estimates), np.asarray(r.standard_errors)
    q = scipy_stats.norm.ppf(0.995)
    lo, hi = transformed(est, se, q)
    ci = r.conf_int(alpha=0.01)
    np.testing.assert_allclose(ci[0], lo, rtol=1e-13)
    np.testing.assert_allclose(ci[1], hi, rtol=1e-13)
    np.testing.assert_array_equal(r.conf_int(0.01, method="wald"), ci)
    assert ci[0]["sigma"] > 0
    # tanh may round a far end onto the limit itself, which the region holds.
    assert -LIMIT <= ci[0]["gamma1"] < est[-1] < ci[1]["gamma1"] <= LIMIT
    if n < 100:  # where the untransformed interval leaves the space
        assert est[-1] - q * se[-1] < -LIMIT or est[-1] + q * se[-1] > LIMIT
    assert r.to_dict()["confidence_intervals"]["interval_method"] == "wald"


scipy_optimize = pytest.importorskip("scipy.optimize")


def independent_profile_ends(X, y, estimates, level):
    """Each parameter's profile-likelihood interval: the log-likelihood
    maximized over the others (scipy's BFGS on sigma = exp(s), gamma1 =
    L·tanh(t)) at a fixed value, and the values where the signed root
    crosses -/+ z found by brentq."""
    est = np.asarray(estimates, dtype=float)
    k, p = len(est), X.shape[1]

    def to_free(theta):
        f = theta.copy()
        f[p] = math.log(theta[p])
        f[p + 1] = math.atanh(theta[p + 1] / LIMIT)
        return f

    def from_free(f):
        theta = f.copy()
        theta[p] = math.exp(f[p])
        theta[p + 1] = LIMIT * (1 - 1e-12) * math.tanh(f[p + 1])
        return theta

    top = record_log_likelihood(est, X, y).sum()
    z = scipy_stats.norm.ppf((1 + level) / 2)
    ends = np.empty((k, 2))
    for j in range(k):
        free0 = np.delete(to_free(est), j)

        def profile(v):
            def nll(f):
                full = np.insert(f, j, 0.0)
                theta = from_free(full)
                theta[j] = v
                return -record_log_likelihood(theta, X, y).sum()
            res = scipy_optimize.minimize(nll, free0, method="BFGS", options={"gtol": 1e-9})
            return -res.fun

        def signed_root(v, side):
            rr = math.sqrt(max(0.0, 2 * (top - profile(v))))
            return (rr if v >= est[j] else -rr) - side * z

        # Steps outward on the parameter's free scale, so they stay inside its range.
        def outward(d, side):
            if j == p:
                return est[j] * math.exp(side * d)
            if j == p + 1:
                return LIMIT * math.tanh(math.atanh(est[j] / LIMIT) + side * d)
            return est[j] + side * d * (abs(est[j]) + 0.5)

        for col, side in ((0, -1), (1, 1)):
            d = 0.05
            far = outward(d, side)
            while signed_root(far, side) * side < 0:
                d *= 2
                far = outward(d, side)
            ends[j, col] = scipy_optimize.brentq(signed_root, est[j], far, args=(side,),
                                                 xtol=1e-10)
    return ends


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_profile_intervals_against_an_independent_profile(heteroscedastic):
    x, y, X = heteroscedastic
    rng = np.random.default_rng(41)
    x2 = rng.normal(size=(150, 2))
    y2 = 1.0 + x2 @ np.array([0.5, -1.0]) + skew_normal_errors(rng, 150, 1.5, -3.0)
    for xs, ys, design, level in ((x, y, X, 0.95),
                                  (x2, y2, np.column_stack([np.ones(150), x2]), 0.9)):
        r = skewreg.fit(xs, ys, level=level)
        got = r.conf_int(alpha=1 - level, method="profile").to_numpy()
        want = independent_profile_ends(design, ys, r.estimates, level)
        np.testing.assert_allclose(got, want, rtol=2e-6, atol=1e-7)
        # gamma1's ends are those of the skewness check's profile interval.
        np.testing.assert_allclose(got[-1], r.skewness_check.interval, rtol=1e-6)


@pytest.mark.parametrize("shift", [0.0, 1e4, 1.7e9])
def test_sandwich_of_a_covariate_far_from_zero(shift):
    # A covariate on a grid of 1/64 stays exact when shifted as far as a Unix
    # timestamp; its slope's robust and cluster standard errors must not move
    # with the shift, and equal the sandwich formed here on the centred design.
    rng = np.random.default_rng(611)
    n = 240
    t = rng.integers(0, 193, n) / 64.0
    e = skew_normal_errors(rng, n, 1.0, 4.0) * (0.5 + 0.5 * t)
    y = 1.0 + 2.0 * t + e
    groups = np.array(["g%d" % (i % 13) for i in range(n)])
    Xc = np.column_stack([np.ones(n), t - t.mean()])
    base = skewreg.fit(t[:, None], y, check=False)
    theta = np.asarray(base.estimates, dtype=float).copy()
    theta[0] = theta[0] + t.mean() * theta[1]
    q, G = len(theta), 13
    for kw, V in (({"cov_type": "robust"}, sandwich(theta, Xc, y)),
                  ({"cov_type": "cluster", "groups": groups},
                   sandwich(theta, Xc, y, groups) * (G / (G - 1) * (n - 1) / (n - q)))):
        unshifted = skewreg.fit(t[:, None], y, check=False, **kw)
        shifted = skewreg.fit((t + shift)[:, None], y, check=False, **kw)
        assert shifted.estimates[1] == pytest.approx(unshifted.estimates[1], rel=1e-7)
        for j in (1, 2, 3):  # the slope, sigma and gamma1
            assert shifted.standard_errors[j] == pytest.approx(unshifted.standard_errors[j],
                                                               rel=1e-6)
            assert shifted.standard_errors[j] == pytest.approx(math.sqrt(V[j, j]), rel=1e-4)
