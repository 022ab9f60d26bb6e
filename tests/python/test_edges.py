# The skewness check at the edges, against a maximization and a profile
# written here on the direct parameters with scipy's generic skew-normal
# density and optimizers: maxima just below the half-normal limit, the test
# of gamma1 = 0 after a refit, symmetric samples and the interval's ends.
import warnings

import numpy as np
import pytest

skewreg = pytest.importorskip("skewreg")
optimize = pytest.importorskip("scipy.optimize")
stats = pytest.importorskip("scipy.stats")

B = np.sqrt(2.0 / np.pi)
CHI2_95 = 3.841458820694124


def gamma1_of_lambda(lam):
    mu = B * lam / np.sqrt(1.0 + lam * lam)
    return (4.0 - np.pi) / 2.0 * mu ** 3 / (1.0 - mu * mu) ** 1.5


def lambda_of_gamma1(g):
    r = np.cbrt(abs(g) / ((4.0 - np.pi) / 2.0))
    d = r / np.sqrt(1.0 + r * r) / B
    return np.sign(g) * d / np.sqrt(1.0 - d * d)


def negll(th, X, y, lam=None):
    p = X.shape[1]
    w = np.exp(th[p])
    a = th[p + 1] if lam is None else lam
    return -stats.skewnorm.logpdf(y, a, loc=X @ th[:p], scale=w).sum()


def start(X, y, lam):
    b = np.linalg.lstsq(X, y, rcond=None)[0]
    s = np.std(y - X @ b)
    d = lam / np.sqrt(1.0 + lam * lam)
    w = s / np.sqrt(1.0 - B * B * d * d)
    b[0] -= w * B * d
    return np.r_[b, np.log(w), lam]


def best_interior(X, y, lambdas):
    """The highest interior maximum found from these starting shapes:
    (log-likelihood, gamma1), shapes beyond 2000 counted as the limit."""
    best = None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for lam in lambdas:
            r = optimize.minimize(negll, start(X, y, lam), args=(X, y), method="BFGS",
                                  options={"gtol": 1e-7, "maxiter": 3000})
            if abs(r.x[-1]) > 2e3:
                continue
            r = optimize.minimize(negll, r.x, args=(X, y), method="Nelder-Mead",
                                  options={"xatol": 1e-10, "fatol": 1e-12, "maxfev": 20000})
            if abs(r.x[-1]) <= 2e3 and (best is None or -r.fun > best[0]):
                best = (-r.fun, gamma1_of_lambda(r.x[-1]))
    return best


def profile(X, y, g, th):
    """The profile log-likelihood at gamma1 = g (beta and omega maximized)."""
    lam = lambda_of_gamma1(g)
    p = X.shape[1]
    th = np.asarray(th[:p + 1], dtype=float)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        f = lambda t: negll(np.r_[t, lam], X, y, lam)
        r = optimize.minimize(f, th, method="BFGS", options={"gtol": 1e-9})
        r = optimize.minimize(f, r.x, method="Nelder-Mead",
                              options={"xatol": 1e-11, "fatol": 1e-13, "maxfev": 20000})
    return -r.fun, r.x


def direct_start(r):
    """The reported point's direct parameters as (beta, log omega)."""
    d = np.asarray(r.direct, dtype=float)
    return np.r_[d[:-2], np.log(d[-2])]


def edge_fixtures():
    # Errors with a sharp lower edge (half-normal, Gamma(2), exponential,
    # a few records beyond the edge) and one with a sharp upper edge.
    rng = np.random.default_rng(18)
    x = rng.uniform(0.0, 5.0, 400)
    yield "Gamma(2) errors, n = 400", x, 2.0 + 0.5 * x + rng.gamma(2.0, size=400)
    for n, seed in ((80, 1), (300, 3)):
        rng = np.random.default_rng(seed)
        x = rng.uniform(0.0, 5.0, n)
        k = max(2, n // 100)
        e = np.abs(rng.normal(size=n))
        e[:k] = -rng.uniform(0.05, 0.4, k)
        yield f"half-normal errors beyond the edge, n = {n}", x, 1.0 + 0.5 * x + e
    rng = np.random.default_rng(2)
    x = rng.uniform(0.0, 5.0, 150)
    rng.normal(size=150)
    e = rng.exponential(size=150)
    e[:2] = -rng.uniform(0.05, 0.3, 2)
    yield "exponential errors beyond the edge, n = 150", x, 1.0 + 0.5 * x + e
    up = -np.abs(rng.normal(size=150)) + np.r_[rng.uniform(0.05, 0.4, 2), np.zeros(148)]
    yield "an upper edge, n = 150", x, 1.0 + 0.5 * x + up
    # 17 records of two covariates: a sharp interior maximum between grid
    # points, the likelihood higher still at the limit.
    for seed in (1358, 1382):
        rng = np.random.default_rng(seed)
        x = rng.uniform(0.0, 5.0, (17, 2))
        e = np.abs(rng.normal(size=17))
        e[:1] = -rng.uniform(0.05, 0.4, 1)
        yield f"17 records, two covariates (seed {seed})", x, 1.0 + x @ [0.5, -0.3] + e


@pytest.mark.parametrize("name,x,y", list(edge_fixtures()), ids=lambda v: v if isinstance(v, str) else "")
def test_maxima_next_to_the_limit(name, x, y):
    x = x.reshape(len(y), -1)
    r = skewreg.fit(x, y)
    c = r.skewness_check
    X = np.column_stack([np.ones(len(y)), x])
    side = 1.0 if r.estimates[-1] > 0 else -1.0
    found = best_interior(X, y, [side * l for l in (1.0, 2.0, 4.0, 16.0, 64.0, 200.0)])
    assert found is not None, name
    ll, g = found
    # The reported point is the highest interior maximum ...
    assert not c.at_limit, name
    assert r.log_likelihood == pytest.approx(ll, abs=2e-6), name
    assert r.estimates[-1] == pytest.approx(g, abs=2e-4), name
    # ... and the verdict says whether the limit lies higher.
    limit = max(c.profile_log_likelihood[0], c.profile_log_likelihood[-1])
    assert c.verdict == ("interior" if ll >= limit - 1e-6 else "boundary"), name


def test_likelihood_ratio_after_a_refit():
    sm = pytest.importorskip("statsmodels.api")
    d = sm.datasets.cancer.load_pandas().data
    x = d["population"].to_numpy(float)
    y = d["cancer"].to_numpy(float)
    r = skewreg.fit(x.reshape(-1, 1), y)
    assert r.skewness_check.refitted
    X = np.column_stack([np.ones_like(x), x])
    rss = ((y - X @ np.linalg.lstsq(X, y, rcond=None)[0]) ** 2).sum()
    n = len(y)
    normal = -n / 2.0 * (np.log(2.0 * np.pi * rss / n) + 1.0)
    found = best_interior(X, y, [-4.0, -1.0, 1.0, 4.0])
    lr = 2.0 * (found[0] - normal)
    assert r.lr_test["statistic"] == pytest.approx(lr, abs=1e-5)
    assert r.lr_test["statistic"] == pytest.approx(8.765, abs=1e-3)
    assert r.lr_test["p_value"] == pytest.approx(stats.chi2.sf(lr, 1), rel=1e-5)


def mirrored(seed, half=100):
    rng = np.random.default_rng(seed)
    e = rng.normal(size=half)
    return 5.0 + np.r_[e, -e]


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_symmetric_samples_profile_and_interval(seed):
    y = mirrored(seed)
    r = skewreg.fit(np.zeros((len(y), 0)), y)
    c = r.skewness_check
    X = np.ones((len(y), 1))
    assert np.all(np.isfinite(c.profile_log_likelihood))
    th = direct_start(r)
    # Profile points against the independent profile.
    for g, ll in list(zip(c.profile_gamma1, c.profile_log_likelihood))[5:-5:6]:
        assert ll == pytest.approx(profile(X, y, g, th)[0], abs=2e-6)
    # The supremum is the highest interior maximum, at gamma1 = 0 or at a
    # pair of maxima symmetric about it.
    found = best_interior(X, y, [-1.0, -0.3, 0.3, 1.0])
    assert c.supremum_log_likelihood == pytest.approx(found[0], abs=2e-6)
    # Every end of a piece of the interval is a crossing of the level, and
    # the standard error is the expected information's sqrt(6/n).
    for lo, hi in c.interval_pieces:
        for end in (lo, hi):
            lr = 2.0 * (c.supremum_log_likelihood - profile(X, y, end, th)[0])
            assert lr == pytest.approx(CHI2_95, abs=2e-4)
        mid = profile(X, y, (lo + hi) / 2.0, th)[0]
        assert 2.0 * (c.supremum_log_likelihood - mid) <= CHI2_95
    assert r.information_type == "expected"
    # (to O(|gamma1|^(2/3)) where the fit stops off 0)
    g = abs(r.estimates[-1])
    assert r.standard_errors[-1] == pytest.approx(np.sqrt(6.0 / len(y)),
                                                  rel=1e-6 + 0.05 * g ** (2.0 / 3.0))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_symmetric_integers_stop_at_zero(seed):
    # Mirrored integers: the least-squares skewness is exactly 0, the fit
    # starts (and may stop) at gamma1 = 0, a local minimum of a profile that
    # rises to both limits (bounded errors).
    rng = np.random.default_rng(seed)
    e = rng.integers(1, 10, 50).astype(float)
    y = 5.0 + np.r_[e, -e]
    r = skewreg.fit(np.zeros((len(y), 0)), y)
    c = r.skewness_check
    X = np.ones((len(y), 1))
    assert np.all(np.isfinite(c.profile_log_likelihood))
    th = direct_start(r) if np.all(np.isfinite(r.direct)) else np.r_[5.0, np.log(np.std(y))]
    for g, ll in zip(c.profile_gamma1, c.profile_log_likelihood):
        if 0.0 < abs(g) < 0.99 and abs(g) > 0.3:
            assert ll == pytest.approx(profile(X, y, g, th)[0], abs=2e-6)
    # Every end away from the limits (where this profile's generic density
    # is not reliable) is a crossing, and the pieces' middles lie inside.
    for lo, hi in c.interval_pieces:
        assert hi > lo
        for end in (lo, hi):
            if abs(end) < 0.99:
                lr = 2.0 * (c.supremum_log_likelihood - profile(X, y, end, th)[0])
                assert lr == pytest.approx(CHI2_95, abs=2e-4)
        if abs((lo + hi) / 2.0) < 0.99:
            mid = profile(X, y, (lo + hi) / 2.0, th)[0]
            assert 2.0 * (c.supremum_log_likelihood - mid) <= CHI2_95 + 1e-6
