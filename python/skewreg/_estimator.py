"""The skew-normal regression as a scikit-learn estimator (needs scikit-learn)."""

import os
import warnings

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

from . import FitWarning, InvalidData, fit as _fit


_NO_Y = "no_validation"


def _validate(estimator, X, y=_NO_Y, reset=True):
    """X (and y, when given: None is refused) checked and converted by
    scikit-learn's own rules, which also keep n_features_in_ and
    feature_names_in_."""
    kwargs = {"reset": reset, "dtype": np.float64}
    if not (isinstance(y, str) and y == _NO_Y):
        kwargs["y_numeric"] = True
    try:  # scikit-learn 1.6 and later
        from sklearn.utils.validation import validate_data
    except ImportError:
        return estimator._validate_data(X, y, **kwargs)
    return validate_data(estimator, X, y, **kwargs)


def _threads(n_jobs):
    """scikit-learn's n_jobs: None means 1, -1 every core the process may
    use, -2 all but one, ..."""
    if n_jobs is None:
        return 1
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, (int, np.integer)):
        raise TypeError("n_jobs must be an integer or None, not %s" % type(n_jobs).__name__)
    n_jobs = int(n_jobs)
    if n_jobs == 0:
        raise ValueError("n_jobs == 0 has no meaning: use None or 1 for one thread, -1 for "
                         "every core")
    if n_jobs > 0:
        return n_jobs
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, cores + 1 + n_jobs)


class SkewNormalRegressor(RegressorMixin, BaseEstimator):
    """Linear regression with skew-normal errors, fitted by maximum
    likelihood, as a scikit-learn regressor.

    The prediction is the fitted mean x·beta (the errors have mean zero in
    the centred parametrization), so ``score`` is the R² of the means.

    Parameters
    ----------
    check : bool, default True
        Run the check of the skewness, which may move the fit to a higher
        maximum of the likelihood or to the half-normal limit.
    max_evaluations : int, default 200
        The minimizer's limit of evaluations of the deviance.
    max_iterations : int, default 150
        The minimizer's limit of iterations.
    n_jobs : int or None, default None
        Threads of the fit: None means 1 (scikit-learn's convention), -1
        every core; results do not depend on it.
    fit_intercept : bool, default True
        Whether the model has a constant term; False fits y = X·coef_ + e
        (the errors' mean still 0) and sets ``intercept_`` to 0.0.
    method : {"ml", "mple"}, default "ml"
        Maximum likelihood, or maximum penalized likelihood (an estimate
        inside the region where the likelihood is highest on its boundary).

    Attributes
    ----------
    coef_ : numpy.ndarray of shape (n_features,)
        The covariates' coefficients; 0 for a covariate left out as a
        linear combination of earlier ones.
    intercept_ : float
        The constant term (0.0 with ``fit_intercept=False``).
    sigma_ : float
        The errors' standard deviation.
    gamma1_ : float
        The errors' skewness (NaN for an exact least-squares fit).
    result_ : skewreg.FitResult or None
        The whole fit (None for an exact least-squares fit).
    n_features_in_ : int
        The number of covariates seen in fit.
    feature_names_in_ : numpy.ndarray
        Their names, when X was a frame with text column names.

    Notes
    -----
    Data that the covariates reproduce exactly have no error distribution
    to fit: the estimator then keeps the least-squares coefficients, with
    ``sigma_`` 0 and ``gamma1_`` NaN, and warns (a FitWarning).
    """

    def __init__(self, check=True, max_evaluations=200, max_iterations=150, n_jobs=None,
                 fit_intercept=True, method="ml"):
        self.check = check
        self.method = method
        self.max_evaluations = max_evaluations
        self.max_iterations = max_iterations
        self.n_jobs = n_jobs
        self.fit_intercept = fit_intercept

    def fit(self, X, y, sample_weight=None):
        """Fits the model.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features)
        y : array_like of shape (n_samples,)
        sample_weight : array_like of shape (n_samples,), optional
            Case weights (each finite and 0 or more, not all 0): integer
            weights fit as the samples repeated that many times, and a
            weight of 0 as the sample left out.

        Returns
        -------
        self
        """
        if y is None:
            raise ValueError("SkewNormalRegressor requires y to be passed, but the target y is None")
        X, y = _validate(self, X, y, reset=True)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
        n, k = X.shape
        c = 1 if self.fit_intercept else 0  # the constant's parameter
        if n < k + c + 2:
            raise ValueError("a skew-normal regression on %d feature%s needs at least %d records "
                             "(n_samples = %d)" % (k, "" if k == 1 else "s", k + c + 2, n))
        names = ["x%d" % (j + 1) for j in range(k)]
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", FitWarning)
                r = _fit(X, y, names=names, check=self.check,
                         max_evaluations=self.max_evaluations,
                         max_iterations=self.max_iterations, threads=_threads(self.n_jobs),
                         intercept=bool(self.fit_intercept), weights=sample_weight,
                         method=self.method)
        except InvalidData as e:
            if getattr(e, "status", None) != "exact_fit":
                raise
            return self._least_squares(X, y, sample_weight, str(e))
        estimates = np.asarray(r.estimates, dtype=np.float64)
        coef = estimates[c:k + c].copy()
        coef[np.asarray(r.aliased[c:k + c], dtype=bool)] = 0.0
        self.coef_ = coef
        self.intercept_ = float(estimates[0]) if c else 0.0
        self.sigma_ = float(estimates[k + c])
        self.gamma1_ = float(estimates[k + c + 1])
        self.result_ = r
        return self

    def _least_squares(self, X, y, sample_weight, message):
        c = 1 if self.fit_intercept else 0
        design = np.column_stack([np.ones(len(y)), X]) if c else X
        if sample_weight is not None:
            root = np.sqrt(sample_weight)
            design, y = design * root[:, None], y * root
        beta = np.linalg.lstsq(design, y, rcond=None)[0]
        warnings.warn("%s; the coefficients are those of least squares" % message, FitWarning,
                      stacklevel=3)
        self.coef_ = beta[c:].copy()
        self.intercept_ = float(beta[0]) if c else 0.0
        self.sigma_ = 0.0
        self.gamma1_ = float("nan")
        self.result_ = None
        return self

    def predict(self, X):
        """The fitted means x·beta.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features)

        Returns
        -------
        numpy.ndarray of shape (n_samples,)
        """
        check_is_fitted(self, ["coef_", "intercept_"])
        X = _validate(self, X, reset=False)
        return X @ self.coef_ + self.intercept_

    def _more_tags(self):
        return {"poor_score": False, "requires_y": True}
