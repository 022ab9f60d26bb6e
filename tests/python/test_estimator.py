# skewreg.SkewNormalRegressor: scikit-learn's own check_estimator, and the
# estimator's numbers against the fit's and against least squares.
import pickle
import warnings

import numpy as np
import pytest

from conftest import skew_normal_errors, skewreg

try:
    import sklearn  # noqa: F401
    from sklearn.utils.estimator_checks import check_estimator
except ImportError:
    pytest.skip("scikit-learn is not installed (Debian: python3-sklearn): the estimator's "
                "tests are skipped", allow_module_level=True)


def test_passes_check_estimator():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_estimator(skewreg.SkewNormalRegressor())


def test_numbers_are_the_fit_and_predictions_the_means():
    rng = np.random.default_rng(8)
    X = rng.normal(size=(150, 2))
    y = 1 + X @ [0.5, -1.0] + skew_normal_errors(rng, 150, 1.0, 3.0)
    est = skewreg.SkewNormalRegressor(n_jobs=2).fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", skewreg.FitWarning)
        r = skewreg.fit(X, y)
    assert est.intercept_ == r.params["(Intercept)"]
    assert est.coef_.tolist() == r.params[["x1", "x2"]].tolist()
    assert (est.sigma_, est.gamma1_) == (r.params["sigma"], r.params["gamma1"])
    np.testing.assert_allclose(est.predict(X), r.fittedvalues, rtol=1e-12)
    assert pickle.loads(pickle.dumps(est)).predict(X[:3]).tolist() == est.predict(X[:3]).tolist()
    assert est.get_params() == {"check": True, "max_evaluations": 200, "max_iterations": 150,
                                "n_jobs": 2, "fit_intercept": True, "method": "ml"}


def test_an_exact_fit_keeps_least_squares():
    X = np.random.default_rng(2).normal(size=(12, 2))
    y = 3 + X @ [1.0, -2.0]
    with pytest.warns(skewreg.FitWarning, match="least squares"):
        est = skewreg.SkewNormalRegressor().fit(X, y)
    np.testing.assert_allclose(est.predict(X), y, rtol=1e-12)
    assert est.sigma_ == 0.0 and np.isnan(est.gamma1_)


@pytest.mark.parametrize("n_jobs, message", [(0, "n_jobs == 0"), (1.5, "integer")])
def test_n_jobs_is_checked(n_jobs, message):
    X = np.random.default_rng(1).normal(size=(30, 1))
    with pytest.raises((ValueError, TypeError), match=message):
        skewreg.SkewNormalRegressor(n_jobs=n_jobs).fit(X, X[:, 0] ** 2)


def test_sample_weights_fit_as_repeated_samples():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(80, 2))
    y = 1 + X @ [0.5, -1.0] + skew_normal_errors(rng, 80, 1.0, 3.0)
    w = rng.integers(0, 4, size=80)
    weighted = skewreg.SkewNormalRegressor(check=False).fit(X, y, sample_weight=w)
    rows = np.repeat(np.arange(80), w)
    repeated = skewreg.SkewNormalRegressor(check=False).fit(X[rows], y[rows])
    for name in ("coef_", "intercept_", "sigma_", "gamma1_"):
        np.testing.assert_allclose(getattr(weighted, name), getattr(repeated, name),
                                   rtol=1e-7, atol=1e-9, err_msg=name)
    with pytest.raises(skewreg.InvalidData, match="weight"):
        skewreg.SkewNormalRegressor().fit(X, y, sample_weight=-np.ones(80))
