# Models without an intercept (y ~ x - 1): the fit against an independent
# maximization of the skew-normal likelihood written here (scipy's skewnorm
# in the direct parameters, converted to the centred ones), the observed
# information and the robust covariance against numerical derivatives of
# that likelihood, the location shift, the predictions and residuals, the
# same fit from fit_frame, the batch command and its profile intervals, and
# the skewness check reported as not made.
import json
import math
import subprocess

import numpy as np
import pytest

from conftest import batch, batch_json, program, skew_normal_errors, skewreg

pd = pytest.importorskip("pandas")
scipy_optimize = pytest.importorskip("scipy.optimize")
scipy_stats = pytest.importorskip("scipy.stats")

B = math.sqrt(2.0 / math.pi)

# The two maximizations agree to this relative precision (each stops at a
# gradient near zero; the likelihood is flat to second order there).
FIT_RTOL = 1e-6
# Standard errors from numerical second differences of the likelihood.
SE_RTOL = 1e-4


@pytest.fixture(scope="module")
def frame():
    """150 records of y = 1.5 x1 - 0.7 x2 + e, e skew-normal of mean 0."""
    rng = np.random.default_rng(20261225)
    n = 150
    x1 = rng.uniform(1.0, 5.0, n)
    x2 = rng.normal(0.0, 1.0, n)
    lam = 2.5
    e = skew_normal_errors(rng, n, 0.8, lam)
    e -= 0.8 * B * lam / math.sqrt(1.0 + lam * lam)
    return pd.DataFrame({"x1": x1, "x2": x2, "y": 1.5 * x1 - 0.7 * x2 + e})


def design(df):
    return df[["x1", "x2"]].to_numpy(), df["y"].to_numpy()


def direct_of_centred(cp):
    """(beta, omega, lambda, shift) of the centred (beta, sigma, gamma1):
    the standard conversion, the errors of mean 0."""
    beta, sigma, g = cp[:-2], cp[-2], cp[-1]
    c = (2.0 * abs(g) / (4.0 - math.pi)) ** (1.0 / 3.0) * np.sign(g)
    mu = c / math.sqrt(1.0 + c * c)  # E(Z) = b·delta
    delta = mu / B
    omega = sigma / math.sqrt(1.0 - mu * mu)
    lam = delta / math.sqrt(1.0 - delta * delta)
    return beta, omega, lam, -omega * mu


def record_log_likelihoods(cp, X, y):
    beta, omega, lam, shift = direct_of_centred(cp)
    return scipy_stats.skewnorm.logpdf(y, lam, loc=X @ beta + shift, scale=omega)


@pytest.fixture(scope="module")
def independent(frame):
    """The maximum of the likelihood in the direct parameters (beta, log
    omega, lambda), location x·beta − omega·delta·sqrt(2/pi), converted to
    the centred ones."""
    X, y = design(frame)

    def nll(t):
        beta, omega, lam = t[:2], math.exp(t[2]), t[3]
        delta = lam / math.sqrt(1.0 + lam * lam)
        return -scipy_stats.skewnorm.logpdf(y, lam, loc=X @ beta - omega * delta * B,
                                            scale=omega).sum()

    beta0 = np.linalg.lstsq(X, y, rcond=None)[0]
    r = scipy_optimize.minimize(nll, np.r_[beta0, math.log(0.8), 1.0], method="Nelder-Mead",
                                options=dict(xatol=1e-10, fatol=1e-12, maxiter=40000,
                                             maxfev=40000))
    r = scipy_optimize.minimize(nll, r.x, method="BFGS", options=dict(gtol=1e-9))
    beta, omega, lam = r.x[:2], math.exp(r.x[2]), r.x[3]
    delta = lam / math.sqrt(1.0 + lam * lam)
    mu = B * delta
    sigma = omega * math.sqrt(1.0 - mu * mu)
    gamma1 = (4.0 - math.pi) / 2.0 * mu ** 3 / (1.0 - mu * mu) ** 1.5
    return dict(cp=np.r_[beta, sigma, gamma1], omega=omega, lam=lam, shift=-omega * mu,
                llf=-r.fun)


@pytest.fixture(scope="module")
def fitted(frame):
    # The skewness check of such a model is not made, and the fit says so.
    with pytest.warns(skewreg.UncheckedWarning, match="no intercept"):
        return skewreg.fit_formula("y ~ x1 + x2 - 1", frame)


def test_fit_is_the_independent_maximum(fitted, independent):
    assert fitted.parameter_names == ["x1", "x2", "sigma", "gamma1"]
    assert not fitted.intercept
    assert fitted.converged
    np.testing.assert_allclose(fitted.estimates, independent["cp"], rtol=FIT_RTOL)
    assert fitted.log_likelihood == pytest.approx(independent["llf"], rel=1e-10)
    # The direct parameters: locations are the coefficients, the shift on
    # its own.
    np.testing.assert_array_equal(fitted.direct[:2], fitted.estimates[:2])
    assert fitted.direct[2] == pytest.approx(independent["omega"], rel=FIT_RTOL)
    assert fitted.direct[3] == pytest.approx(independent["lam"], rel=1e-5)
    assert fitted.location_shift == pytest.approx(independent["shift"], rel=FIT_RTOL)
    assert fitted.df_model == 2
    assert fitted.df_resid == 150 - 4


def numerical_hessian(f, x, h):
    k = len(x)
    out = np.zeros((k, k))
    for i in range(k):
        for j in range(k):
            ei, ej = np.eye(k)[i] * h[i], np.eye(k)[j] * h[j]
            out[i, j] = (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) + f(x - ei - ej)) / (
                4.0 * h[i] * h[j])
    return out


def test_information_and_robust_covariance_are_the_likelihoods(frame, fitted):
    X, y = design(frame)
    cp = np.asarray(fitted.estimates)
    h = 1e-4 * np.maximum(np.abs(cp), 0.1)
    info = -numerical_hessian(lambda t: record_log_likelihoods(t, X, y).sum(), cp, h)
    np.testing.assert_allclose(fitted.information, info, rtol=SE_RTOL, atol=SE_RTOL * 10)
    assert fitted.information_type == "observed"
    np.testing.assert_allclose(fitted.standard_errors, np.sqrt(np.diag(np.linalg.inv(info))),
                               rtol=SE_RTOL)
    # HC0: H⁻¹ (Σ s sᵀ) H⁻¹ with per-record scores by central differences.
    scores = np.empty((len(y), 4))
    for j in range(4):
        e = np.eye(4)[j] * h[j]
        scores[:, j] = (record_log_likelihoods(cp + e, X, y) -
                        record_log_likelihoods(cp - e, X, y)) / (2.0 * h[j])
    bread = np.linalg.inv(info)
    want = bread @ (scores.T @ scores) @ bread
    robust = skewreg.fit_formula("y ~ x1 + x2 - 1", frame, cov_type="robust", check=False)
    np.testing.assert_allclose(robust.covariance, want, rtol=1e-3)


def test_predictions_and_residuals_without_the_constant(frame, fitted):
    X, y = design(frame)
    beta = np.asarray(fitted.estimates[:2])
    np.testing.assert_allclose(fitted.fittedvalues.to_numpy(), X @ beta, rtol=1e-14)
    np.testing.assert_allclose(fitted.resid.to_numpy(), y - X @ beta, rtol=1e-12, atol=1e-14)
    # Quantile residuals under the fitted law: location x·beta + shift.
    omega, lam = fitted.direct[2], fitted.direct[3]
    u = scipy_stats.skewnorm.cdf(y, lam, loc=X @ beta + fitted.location_shift, scale=omega)
    np.testing.assert_allclose(fitted.resid_quantile.to_numpy(), scipy_stats.norm.ppf(u),
                               rtol=1e-7, atol=1e-9)
    # The records fitted, handed over as a new frame, give the same values.
    again = fitted.residuals(frame)
    np.testing.assert_allclose(again["quantile"].to_numpy(), fitted.resid_quantile.to_numpy(),
                               rtol=1e-14, atol=0)
    new = pd.DataFrame({"x1": [1.0, 2.5], "x2": [0.0, -1.0]})
    mean = fitted.predict(new)
    np.testing.assert_allclose(np.asarray(mean), new.to_numpy() @ beta, rtol=1e-14)
    # The errors have mean 0 whatever the shift.
    assert scipy_stats.skewnorm.mean(lam, loc=fitted.location_shift, scale=omega) == \
        pytest.approx(0.0, abs=1e-12)


def test_fit_frame_without_intercept_is_the_formula_fit(frame, fitted):
    by_frame = skewreg.fit_frame(frame, "y", ["x1", "x2"], intercept=False, check=False)
    assert by_frame.parameter_names == fitted.parameter_names
    np.testing.assert_array_equal(by_frame.estimates, fitted.estimates)
    with_constant = skewreg.fit_frame(frame, "y", ["x1", "x2"])
    assert with_constant.parameter_names[0] == "(Intercept)"
    assert with_constant.intercept and math.isnan(with_constant.location_shift)


def test_arrays_and_the_estimator_without_intercept(frame, fitted):
    X, y = design(frame)
    by_arrays = skewreg.fit(X, y, names=["x1", "x2"], intercept=False, check=False)
    assert by_arrays.parameter_names == fitted.parameter_names
    np.testing.assert_array_equal(by_arrays.estimates, fitted.estimates)
    with pytest.raises(skewreg.InvalidData, match="needs a covariate"):
        skewreg.fit(None, y, intercept=False)
    est = skewreg.SkewNormalRegressor(check=False, fit_intercept=False).fit(X, y)
    assert est.intercept_ == 0.0
    np.testing.assert_array_equal(est.coef_, np.asarray(fitted.estimates)[:2])
    np.testing.assert_allclose(est.predict(X), X @ est.coef_, rtol=1e-15)


def test_skewness_check_is_not_made(fitted):
    c = fitted.skewness_check
    assert c.verdict == "unchecked"
    assert "(no intercept)" in c.reason


@pytest.mark.parametrize("formula", ["y ~ x1 + x2 - 1", "y ~ 0 + x1 + x2", "y ~ x1 + x2 + 0"])
def test_batch_fits_it_and_exits_unchecked(tmp_path, frame, fitted, formula):
    path = tmp_path / "f.csv"
    frame.to_csv(path, index=False, float_format="%.17g")
    run = subprocess.run([program(), "--format", "json", formula, str(path)], capture_output=True,
                         text=True)
    assert run.returncode == 6, run.stderr
    assert "no intercept" in run.stderr
    j = json.loads(run.stdout)
    assert j["parameter_names"] == ["x1", "x2", "sigma", "gamma1"]
    assert j["terms"] == ["x1", "x2"] and j["intercept"] is False
    assert j["skewness_check"]["verdict"] == "unchecked"
    assert "(no intercept)" in j["skewness_check"]["reason"]
    assert j["direct"]["location_shift"] == pytest.approx(fitted.location_shift, rel=1e-12)
    assert j["direct_standard_errors"]["location_shift"] > 0.0
    assert list(j["estimates"]["coefficients"].values()) == pytest.approx(
        list(fitted.estimates[:2]), rel=1e-12)
    # Without the check there is nothing unchecked: exit 0, no verdict.
    j = batch_json(["--no-check", formula, str(path)])
    assert "skewness_check" not in j
    summary = subprocess.run([program(), "--no-check", formula, str(path)], capture_output=True,
                             text=True).stdout
    assert "Intercept:  none (the model has no intercept" in summary
    assert "\nlocation shift " in summary


def test_batch_profile_intervals_are_the_likelihoods(tmp_path, frame, fitted):
    """The profile interval of x1: at each end, the maximum of the likelihood
    with x1 held there, found here by scipy, lies 1.92 below the top."""
    path = tmp_path / "f.csv"
    frame.to_csv(path, index=False, float_format="%.17g")
    j = batch_json(["--no-check", "--intervals", "profile", "y ~ x1 + x2 - 1", str(path)])
    ci = j["confidence_intervals"]
    lo, hi = ci["lower"]["coefficients"]["x1"], ci["upper"]["coefficients"]["x1"]
    X, y = design(frame)
    top = fitted.log_likelihood
    for end in (lo, hi):
        def nll(t):
            cp = np.r_[end, t[0], math.exp(t[1]), math.tanh(t[2]) * 0.99]
            return -record_log_likelihoods(cp, X, y).sum()
        g = fitted.estimates[3]
        t0 = [fitted.estimates[1], math.log(fitted.estimates[2]), math.atanh(g / 0.99)]
        r = scipy_optimize.minimize(nll, t0, method="Nelder-Mead",
                                    options=dict(xatol=1e-10, fatol=1e-12, maxiter=20000))
        assert 2.0 * (top + r.fun) == pytest.approx(scipy_stats.chi2.ppf(0.95, 1), abs=1e-4)


def test_batch_predictive_quantiles_sit_about_the_shift(tmp_path, frame, fitted):
    """--predict: the mean x·beta and the quantiles of the skew-normal of
    location x·beta + shift, scale omega and shape lambda."""
    path, new, out = tmp_path / "f.csv", tmp_path / "new.csv", tmp_path / "p.csv"
    frame.to_csv(path, index=False, float_format="%.17g")
    frame.head(5).to_csv(new, index=False, float_format="%.17g")
    batch(["--no-check", "--predict", str(new), "--predictions", str(out), "y ~ x1 + x2 - 1",
           str(path)])
    p = pd.read_csv(out)
    X, _ = design(frame.head(5))
    mean = X @ np.asarray(fitted.estimates[:2])
    np.testing.assert_allclose(p["mean"], mean, rtol=1e-12)
    omega, lam = fitted.direct[2], fitted.direct[3]
    for prob in (0.025, 0.5, 0.975):
        want = scipy_stats.skewnorm.ppf(prob, lam, loc=mean + fitted.location_shift, scale=omega)
        np.testing.assert_allclose(p["quantile_%g" % prob], want, rtol=1e-9)
