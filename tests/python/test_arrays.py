# Fits of numpy arrays: memory orders and dtypes, the constant alone,
# failures as exceptions, warnings, fits in two threads at once, and the
# log-likelihood checked against the skew-normal density written here.
import math
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

from conftest import SAMPLE, same, skew_normal_errors, skewreg


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    n = 300
    X = np.column_stack([rng.normal(size=n), rng.uniform(size=n) * 4.0, rng.normal(size=n) + 2.0])
    y = 0.5 + X @ np.array([1.0, -0.5, 2.0]) + skew_normal_errors(rng, n, 1.0, 3.0)
    return X, y


def numbers(r):
    return np.concatenate([r.estimates, r.standard_errors, r.covariance.ravel(),
                           [r.log_likelihood, r.iterations, r.function_evaluations]])


def layouts(X):
    wide = np.empty((X.shape[0] * 2, X.shape[1] * 3))
    wide[::2, ::3] = X
    return {
        "C order": np.ascontiguousarray(X),
        "Fortran order": np.asfortranarray(X),
        "strided view": wide[::2, ::3],
        "transposed view": np.ascontiguousarray(X.T).T,
        "float32 exact": X.astype(np.float32).astype(np.float64),
    }


def test_memory_orders_give_one_result(data):
    X, y = data
    results = {name: numbers(skewreg.fit(Xl, y)) for name, Xl in layouts(X).items()}
    base = results["C order"]
    for name in ("Fortran order", "strided view", "transposed view"):
        same(results[name], base)
    strided_y = np.repeat(y, 2)[::2]
    same(numbers(skewreg.fit(X, strided_y)), base)


def test_other_dtypes_are_read_as_float64(data):
    X, y = data
    Xi = np.round(X * 4).astype(np.int32)
    same(numbers(skewreg.fit(Xi, y)), numbers(skewreg.fit(Xi.astype(np.float64), y)))
    same(numbers(skewreg.fit(X.tolist(), y.tolist())), numbers(skewreg.fit(X, y)))


def test_the_constant_alone(data):
    _, y = data
    a = skewreg.fit(None, y)
    b = skewreg.fit(np.empty((len(y), 0)), y)
    same(numbers(a), numbers(b))
    assert a.parameter_names == ["(Intercept)", "sigma", "gamma1"]
    assert a.predict(records=3).tolist() == [a.estimates[0]] * 3


def test_names_label_the_result(data):
    X, y = data
    r = skewreg.fit(X, y, names=["a", "b", "c"], response="z")
    assert r.parameter_names == ["(Intercept)", "a", "b", "c", "sigma", "gamma1"]
    assert r.to_dict()["response"] == "z"
    assert list(r.params.index) == r.parameter_names


def cp_to_dp(sigma, gamma1):
    """Direct scale omega, shape lambda and the error's location of a
    skew-normal of mean 0, sd sigma and skewness gamma1 (Azzalini's
    centred parametrization)."""
    b = math.sqrt(2.0 / math.pi)
    c = math.copysign(abs(2.0 * gamma1 / (4.0 - math.pi)) ** (1.0 / 3.0), gamma1)
    mu_z = c / math.sqrt(1.0 + c * c)
    delta = mu_z / b
    lam = delta / math.sqrt(1.0 - delta * delta)
    omega = sigma / math.sqrt(1.0 - mu_z * mu_z)
    return omega, lam, -omega * mu_z


def log_likelihood(X, y, beta, sigma, gamma1):
    omega, lam, xi = cp_to_dp(sigma, gamma1)
    e = y - beta[0] - X @ beta[1:]
    z = (e - xi) / omega
    log_phi = -0.5 * z * z - 0.5 * math.log(2.0 * math.pi)
    log_cdf = np.log(np.array([0.5 * math.erfc(-lam * v / math.sqrt(2.0)) for v in z]))
    return float(np.sum(math.log(2.0 / omega) + log_phi + log_cdf))


def test_the_maximum_is_the_skew_normal_likelihood(data):
    X, y = data
    r = skewreg.fit(X, y)
    k = X.shape[1]
    beta, sigma, gamma1 = r.estimates[:k + 1], r.estimates[k + 1], r.estimates[k + 2]
    # The likelihood's normal integral is AS 66 (Hill 1973), whose tail areas
    # differ from erfc's in about the tenth digit: the sums agree to 1e-8.
    best = log_likelihood(X, y, beta, sigma, gamma1)
    assert r.log_likelihood == pytest.approx(best, rel=1e-8)
    omega, lam, xi = cp_to_dp(sigma, gamma1)
    assert r.direct[k + 1] == pytest.approx(omega, rel=1e-12)
    assert r.direct[k + 2] == pytest.approx(lam, rel=1e-9)
    assert r.direct[0] == pytest.approx(beta[0] + xi, rel=1e-12)
    # A maximum: moving any parameter a little lowers the likelihood.
    for j in range(k + 3):
        for step in (-1e-4, 1e-4):
            p = r.estimates.copy()
            p[j] += step * max(1.0, abs(p[j]))
            assert log_likelihood(X, y, p[:k + 1], p[k + 1], p[k + 2]) < best
    pred = r.predict(X)
    np.testing.assert_allclose(pred, beta[0] + X @ beta[1:], rtol=1e-13, atol=1e-13)
    res = r.residuals(X, y)
    np.testing.assert_allclose(res["residual"], y - pred, rtol=1e-12, atol=1e-12)


def data_with(where, value, X, y):
    X, y = X.copy(), y.copy()
    (X if where == "X" else y)[(5, 1) if where == "X" else 7] = value
    return X, y


BAD_INPUTS = [
    ("nan in X", lambda X, y: data_with("X", np.nan, X, y), "X[5, 1] is not a finite number (nan)"),
    ("inf in X", lambda X, y: data_with("X", np.inf, X, y), "X[5, 1] is not a finite number (inf)"),
    ("-inf in y", lambda X, y: data_with("y", -np.inf, X, y), "y[7] is not a finite number (-inf)"),
    ("X 1-D", lambda X, y: (X[:, 0], y), "X must be a 2-D array"),
    ("X 3-D", lambda X, y: (X[:, :, None], y), "X must be a 2-D array"),
    ("rows differ", lambda X, y: (X[:-1], y), "X has 299 rows but y has 300 values"),
    ("y 2-D", lambda X, y: (X, y[:, None]), "y must be a 1-D array"),
    ("no records", lambda X, y: (X[:0], y[:0]), "at least 1 record"),
    ("too few records", lambda X, y: (X[:5], y[:5]), "records, fewer than"),
    ("text in X", lambda X, y: (X.astype(str), y), "X must hold numbers"),
    ("exact fit", lambda X, y: (X, 1.0 + X @ np.array([1.0, 2.0, 3.0])), "exact"),
]


@pytest.mark.parametrize("label,make,message", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_inputs_raise_invalid_data(data, label, make, message):
    X, y = make(*data)
    with pytest.raises(skewreg.InvalidData) as e:
        skewreg.fit(X, y)
    assert message in str(e.value)
    assert isinstance(e.value, ValueError) and isinstance(e.value, skewreg.Error)
    assert e.value.status in ("invalid_data", "exact_fit", "start_not_finite")


BAD_OPTIONS = [
    ({"level": 1.0}, "level must lie strictly between 0 and 1"),
    ({"level": float("nan")}, "level must lie strictly between 0 and 1"),
    ({"max_evaluations": 0}, "max_evaluations must be 1 or more, not 0"),
    ({"max_iterations": 0}, "max_iterations must be 1 or more, not 0"),
    ({"threads": 0}, "threads must be 1 or more, not 0"),
    ({"names": ["a"]}, "names holds 1 names for 3 covariates"),
]


@pytest.mark.parametrize("options,message", BAD_OPTIONS)
def test_bad_options_raise_invalid_data(data, options, message):
    with pytest.raises(skewreg.InvalidData, match=message):
        skewreg.fit(*data, **options)


def test_table_failures_raise_input_error(tmp_path):
    with pytest.raises(skewreg.InputError, match="cannot open"):
        skewreg.read_table(str(tmp_path / "none.csv"))
    with pytest.raises(skewreg.InputError, match="line 3"):
        skewreg.fit_table(text="a,y\n1,2\n1,x2\n", formula="a ~ y")


def test_warnings_tell_what_the_exit_status_tells(data):
    X, y = data
    with pytest.warns(skewreg.ConvergenceWarning, match="No convergence"):
        r = skewreg.fit(X, y, max_iterations=1)
    assert not r.converged and r.verdict.startswith("not converged")
    with pytest.warns(skewreg.AliasedWarning, match="x4"):
        r = skewreg.fit(np.column_stack([X, X[:, 0] + X[:, 1]]), y)
    assert r.aliased.tolist() == [False] * 4 + [True, False, False]
    assert math.isnan(r.estimates[4])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        skewreg.fit(X, y)
    assert issubclass(skewreg.BoundaryWarning, skewreg.FitWarning)
    assert issubclass(skewreg.FitWarning, UserWarning)


def test_two_threads_fit_at_once_as_one_after_the_other():
    rng = np.random.default_rng(3)
    sets = []
    for s in range(2):
        n = 40000
        X = rng.normal(size=(n, 2))
        y = 1.0 + X @ np.array([0.5, -1.0 + s]) + skew_normal_errors(rng, n, 1.0, 2.0 + 3 * s)
        sets.append((X, y))
    alone = [numbers(skewreg.fit(X, y)) for X, y in sets]
    together = [None, None]
    barrier = threading.Barrier(2)

    def work(i):
        barrier.wait()
        together[i] = numbers(skewreg.fit(*sets[i]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(alone, together):
        same(a, b)


def test_boundary_verdict_is_a_warning():
    # Exponential errors: skewness 2, far beyond the skew-normal's largest,
    # so the likelihood rises towards the half-normal limit with no interior
    # maximum on the way (Gamma(2) errors leave one just below the limit).
    rng = np.random.default_rng(17)
    n = 400
    x = rng.uniform(0.0, 5.0, n)
    y = 2.0 + 0.5 * x + rng.exponential(size=n)
    with pytest.warns(skewreg.BoundaryWarning, match="half-normal limit gamma1 = 0.995271746431") as w:
        r = skewreg.fit(x.reshape(-1, 1), y)
    c = r.skewness_check
    # The limit is computed exactly: no convergence warning, as the batch
    # command's exit status 5 (not 1).
    assert c.at_limit and r.reported_converged
    assert not any(issubclass(m.category, skewreg.ConvergenceWarning) for m in w)
    assert c.verdict == "boundary" and c.supremum_gamma1 == 0.995271746431
    # The result is the point the check chose, here the limit itself.
    assert c.supremum_log_likelihood == r.log_likelihood
    assert c.profile_log_likelihood[-1] == c.supremum_log_likelihood
    assert c.reported.log_likelihood == c.supremum_log_likelihood
    assert "Supremum on the boundary" in r.plot_svg()
    # The point at the limit has no standard errors: NA in its summary, null in its JSON.
    assert c.reported.at_limit if hasattr(c.reported, "at_limit") else c.at_limit
    assert "NA" in c.reported.summary()
    assert c.reported.to_dict()["standard_errors"]["sigma"] is None


def test_result_methods(data):
    X, y = data
    r = skewreg.fit(X, y)
    text = repr(r)
    assert "converged" in text and "gamma1" in text and "skewness check" in text
    c = r.skewness_check
    assert c.verdict == "interior" and not c.refitted and c.reported.params.equals(r.params)
    assert c.supremum_log_likelihood == r.log_likelihood
    assert c.interval[0] < r.params["gamma1"] < c.interval[1]
    assert np.all(np.diff(c.profile_gamma1) > 0)
    assert np.all(c.profile_log_likelihood <= r.log_likelihood + 1e-6)
    assert skewreg.fit(X, y, check=False).skewness_check is None
    svg = r.plot_svg()
    assert svg.startswith("<?xml") or svg.startswith("<svg")
    assert svg.rstrip().endswith("</svg>")
    res = r.residuals()
    assert len(res["fitted"]) == len(y)
    same(np.asarray(res["residual"]), np.asarray(r.residuals(X, y)["residual"]))
    # New records: their own residuals, as many as given.
    part = r.residuals(X[:10], y[:10])
    same(np.asarray(part["quantile"]), np.asarray(res["quantile"])[:10])
    assert r.design.shape == (len(y), X.shape[1] + 2)
    with pytest.raises(skewreg.InvalidData, match="the fit has 3 covariates"):
        r.predict(X[:, :2])


def test_import_from_the_command_line():
    code = ("import skewreg, numpy as np; "
            "x = np.loadtxt(%r); r = skewreg.fit(x[:, :1], x[:, 1]); "
            "print(r.converged, round(r.params['gamma1'], 6))" % SAMPLE)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "0.757623"]


def test_threads_do_not_change_the_result():
    # Above the threshold of threads (50 000 records) the fit sums in blocks
    # on a pool; every thread count gives the same bits.
    rng = np.random.default_rng(5)
    n = 60000
    x = rng.normal(size=(n, 2))
    y = 1.0 + x @ np.array([0.5, -0.25]) + rng.gamma(3.0, size=n)
    one = skewreg.fit(x, y, check=False, threads=1)
    for t in (None, 2, 4):
        assert skewreg.fit(x, y, check=False, threads=t).to_json() == one.to_json()
    with pytest.raises(ValueError):
        skewreg.fit(x, y, threads=0)
