"""Linear regression with skew-normal errors, fitted by maximum likelihood.

The Python face of the skewreg library: the fit of numpy arrays
(``fit``), of pandas data frames (``fit_frame``, ``fit_formula``) and of data
tables read as the batch command reads them (``read_table``, ``fit_table``),
each giving a ``FitResult`` with the numbers of the batch command's JSON
report, its summary table, residuals, predictions and diagnostic page.

    >>> import pandas as pd, skewreg
    >>> df = pd.read_csv("data.csv")
    >>> r = skewreg.fit_formula("y ~ dose + group", df, missing="drop")
    >>> print(r.summary())
    >>> r.params["gamma1"], r.bse, r.conf_int(alpha=0.1)
    >>> df["fitted"] = r.fittedvalues    # aligned on the frame's index

Results use statsmodels' names (``params``, ``bse``, ``tvalues``,
``pvalues``, ``conf_int()``, ``cov_params()``, ``llf``, ``nobs``,
``fittedvalues``, ``resid``, ``predict()``, ``summary()``) beside the batch
command's (``estimates``, ``standard_errors``, ...), pickle with
everything they hold, and ``skewreg.SkewNormalRegressor`` is the fit as a
scikit-learn regressor.

Parameters run beta(1), ..., beta(p), sigma, gamma1 (the centred
parametrization, beta(1) the constant term ``(Intercept)``); every vector of
a result is ordered as ``parameter_names``.

Failures raise ``skewreg.Error`` subclasses with the library's messages:
``InvalidData`` (also a ValueError: bad arguments, wrong shapes, values
that are not finite, too few records, an exact least-squares fit),
``InputError`` (also a ValueError: a table that cannot be read as asked),
``FitError`` (also a RuntimeError: the likelihood's own checks stopped the
fit) and ``NoStorage`` (also a MemoryError). What the batch command tells by
its exit status, and records or covariates left out, are warnings:
``ConvergenceWarning``, ``BoundaryWarning``, ``UncheckedWarning``,
``AliasedWarning`` and ``DroppedRecordsWarning``, all subclasses of
``FitWarning`` (a UserWarning).

Fits release the interpreter while they run, so several threads may fit at
once; each fit gives the result it gives alone. Ctrl-C stops a fit, its
check, its residuals or its plot within half a second (KeyboardInterrupt).
"""

import html
import json
import math
import numbers
import os
import warnings

import numpy as np

from . import _skewreg
from ._skewreg import Error, FitError, InputError, InvalidData, NoStorage

__all__ = [
    "fit", "fit_frame", "fit_formula", "fit_table", "read_table", "parse_formula",
    "FitResult", "SkewnessCheck", "Table", "Summary", "Plot",
    "Error", "InvalidData", "InputError", "FitError", "NoStorage",
    "FitWarning", "ConvergenceWarning", "BoundaryWarning", "UncheckedWarning", "AliasedWarning",
    "DroppedRecordsWarning",
]

__version__ = "1.0.0"


def __getattr__(name):
    # The scikit-learn estimator, loaded on first use: scikit-learn is not
    # needed for the rest of the module.
    if name == "SkewNormalRegressor":
        try:
            from ._estimator import SkewNormalRegressor
        except ImportError as e:
            raise ImportError("skewreg.SkewNormalRegressor needs scikit-learn (Debian: "
                              "python3-sklearn): %s" % e) from e
        globals()[name] = SkewNormalRegressor
        return SkewNormalRegressor
    raise AttributeError("module 'skewreg' has no attribute %r" % name)

# The data's source as a summary names it, by the way the data came.
ARRAYS_SOURCE = "Python arrays"
FRAME_SOURCE = "pandas DataFrame"

# The texts a data table takes for a missing value; in a text column of a
# frame they are missing values too, so that a frame and the table
# df.to_csv() writes of it give the same records.
MISSING_TEXTS = frozenset(["", "NA", "NaN", "nan", ".", "null", "NULL"])

# The names of the model's own parameters, which no covariate may take.
RESERVED_NAMES = (_skewreg.CONSTANT_NAME, "sigma", "gamma1")

MAX_FACTOR_LEVELS = _skewreg.MAX_FACTOR_LEVELS

# The ranges of the library's counts.
_INT32_MAX = 2**31 - 1
_INT64_MAX = 2**63 - 1


# ---- Arguments --------------------------------------------------------------
#
# Each argument is checked here, before the compiled part sees it, so that a
# wrong one raises TypeError (not the kind asked for) or InvalidData, a
# ValueError (a value out of range), with a message that names it.

def _type_name(value):
    return type(value).__name__


def _integer(value, name, low=1, high=_INT32_MAX):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral, np.integer)):
        raise TypeError("%s must be an integer, not %s" % (name, _type_name(value)))
    v = int(value)
    if v < low:
        raise InvalidData("%s must be %d or more, not %d" % (name, low, v))
    if v > high:
        raise InvalidData("%s must be at most %d, not %d" % (name, high, v))
    return v


def _real(value, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.floating,
                                                                     np.integer)):
        raise TypeError("%s must be a real number, not %s" % (name, _type_name(value)))
    return float(value)


def _flag(value, name):
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (numbers.Integral, np.integer)) and int(value) in (0, 1):
        return bool(value)
    raise TypeError("%s must be True or False, not %r" % (name, value))


def _text(value, name, optional=False):
    if value is None and optional:
        return None
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (name, _type_name(value)))
    return value


def _choice(value, name, allowed):
    if not isinstance(value, str):
        raise TypeError("%s must be one of %s, not %s" % (
            name, ", ".join('"%s"' % a for a in allowed), _type_name(value)))
    if value not in allowed:
        raise InvalidData("%s must be %s, not \"%s\"" % (
            name, " or ".join('"%s"' % a for a in allowed), value))
    return value


def _texts(value, name):
    """A list of names: one str, or an iterable of labels (each as its text)."""
    if value is None:
        return []
    if isinstance(value, str):
        return [value]
    try:
        return [str(v) for v in value]
    except TypeError:
        raise TypeError("%s must be a list of names, not %s" % (name, _type_name(value))) from None


def _covariate_names(names, k):
    """The k covariates' names as the reports give them, checked: no name
    twice, none of the model's own parameters."""
    if isinstance(names, str):
        raise TypeError("names must be a list of %d names, not a str" % k)
    try:
        names = list(names)
    except TypeError:
        raise TypeError("names must be a list of names, not %s" % _type_name(names)) from None
    names = [str(n) for n in names]
    if len(names) != k:
        raise InvalidData("names holds %d names for %d covariates" % (len(names), k))
    shown = [n if n else "x%d" % (j + 1) for j, n in enumerate(names)]
    for n in shown:
        if n in RESERVED_NAMES:
            raise InvalidData('names: "%s" is the name of the model\'s parameter "%s"; rename '
                              "the covariate" % (n, n))
        if shown.count(n) > 1:
            raise InvalidData('names: "%s" names %d covariates; every covariate needs a name '
                              "of its own" % (n, shown.count(n)))
    return names


def _default_threads():
    """Every core this process may run on, as the command line uses."""
    try:
        return max(len(os.sched_getaffinity(0)), 1)
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _fit_options(max_evaluations, max_iterations, check, level, threads):
    return (_integer(max_evaluations, "max_evaluations"),
            _integer(max_iterations, "max_iterations"),
            _real(level, "level"), _flag(check, "check"),
            _default_threads() if threads is None else _integer(threads, "threads"))


class FitWarning(UserWarning):
    """Something about a fit that its numbers alone do not tell."""


class ConvergenceWarning(FitWarning):
    """The minimizer did not converge (the batch command's exit status 1)."""


class BoundaryWarning(FitWarning):
    """The skewness check found the supremum at the half-normal limit (exit status 5)."""


class UncheckedWarning(FitWarning):
    """The skewness check could not be made: the fit is reported unchecked (exit status 6)."""


class AliasedWarning(FitWarning):
    """Covariates that are linear combinations of earlier columns were left out."""


class DroppedRecordsWarning(FitWarning):
    """Records with a missing value were dropped."""


# ---- Results --------------------------------------------------------------

class Summary(str):
    """The summary table of a fit: a ``str`` whose text is the batch
    command's ``--format summary`` table, shown as that table in a console
    and as preformatted text in a notebook.

    Methods
    -------
    as_text()
        The table as plain text.
    as_html()
        The table as an HTML ``<pre>`` block.
    """

    def as_text(self):
        """The table as plain text (``str(self)``)."""
        return str(self)

    def as_html(self):
        """The table as an HTML ``<pre>`` block, its text escaped."""
        return '<pre class="skewreg-summary">' + html.escape(str(self)) + "</pre>"

    def _repr_html_(self):
        return self.as_html()

    def __repr__(self):
        return str(self)

    def __reduce__(self):
        return (Summary, (str(self),))


class Plot:
    """The diagnostic page of a fit (residuals' histogram with the fitted
    densities, Q-Q plot of the quantile residuals, profile of gamma1,
    residuals against fitted values) as SVG, shown as the picture in a
    notebook.

    Attributes
    ----------
    svg : str
        The page's SVG text.
    """

    def __init__(self, svg):
        self.svg = svg

    def _repr_svg_(self):
        return self.svg

    def __str__(self):
        return self.svg

    def __repr__(self):
        return "<skewreg.Plot: SVG page of %d characters>" % len(self.svg)

    def __eq__(self, other):
        return isinstance(other, Plot) and other.svg == self.svg

    __hash__ = None

    def save(self, path):
        """Writes the page to ``path`` as an SVG file (UTF-8).

        Parameters
        ----------
        path : str or os.PathLike
            The file to write; it is replaced when it exists.
        """
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.svg)


# The residual kinds, by the names of the batch command's residual file.
RESIDUAL_COLUMNS = ("fitted", "residual", "standardized", "quantile")


def _pandas():
    try:
        import pandas as pd
    except ImportError:  # numpy arrays in place of Series and frames
        return None
    return pd


def _series(values, index, name=None):
    pd = _pandas()
    if pd is None:
        return np.asarray(values)
    return pd.Series(values, index=index, name=name, copy=True)


def _frame(columns, index, names=None):
    """A DataFrame of the arrays `columns` (a dict) on `index`, or the dict."""
    pd = _pandas()
    if pd is None:
        return columns
    return pd.DataFrame(columns, index=index, columns=names)


def _restore(fit, source, coding, rows, offset=None):
    return FitResult(fit, source, coding, rows, offset)


class FitResult:
    """One fit, in statsmodels' vocabulary and with the numbers of the batch
    command's JSON report.

    Parameters run over ``parameter_names`` (alias ``names``): "(Intercept)"
    (unless the formula removes it: ``y ~ x - 1``, ``y ~ 0 + x``), the
    covariates, "sigma", "gamma1". The point is the one every report
    shows: the one the skewness check chose (also
    ``skewness_check.reported``), or the fit's own when the check was not
    asked for or could not be made.

    Attributes
    ----------
    params : pandas.Series
        The estimates by parameter name (``estimates`` as an array).
    bse : pandas.Series
        Standard errors (``standard_errors``) from the observed information,
        or from the expected one where ``information_type`` says so.
    tvalues, zvalues : pandas.Series
        The Wald statistics estimate / standard error, standard normal
        (``z``); ``tvalues`` is statsmodels' name for likelihood models.
    pvalues : pandas.Series
        Two-sided p-values of the statistics (``p_values``).
    llf : float
        The log-likelihood at the point (``log_likelihood``).
    aic, bic : float
        Akaike's and Schwarz's criteria (with the supremum of the
        likelihood when the check found a higher one).
    nobs : int
        The records fitted (``records``).
    df_model : int
        Coefficients estimated besides the constant.
    df_resid : int
        nobs less every parameter estimated (``degrees_of_freedom``).
    fittedvalues, resid : pandas.Series
        Fitted means x·beta and residuals y - x·beta, on the index of the
        records fitted (a frame's own index; 0, 1, ... for arrays; the
        records' numbers among those read for a table), so that assigning
        one to the frame aligns and leaves dropped records NaN.
    resid_standardized, resid_quantile : pandas.Series
        Residuals divided by sigma, and quantile residuals
        Phi^-1(F(y)) under the fitted distribution; the same index.
    estimates, standard_errors, z, p_values, direct, direct_standard_errors,
    gradient, start, aliased : numpy.ndarray
        The report's vectors (``direct``: location(1:p), scale omega,
        shape lambda).
    intercept : bool
        Whether the model has an intercept.
    location_shift, location_shift_standard_error : float
        Without an intercept: the direct parameters' location shift
        -omega·delta·sqrt(2/pi), which no coefficient expresses (the
        direct locations then equal the coefficients), and its
        delta-method standard error; NaN with an intercept. The skewness
        check of such a model is not made (verdict "unchecked", reason "no
        intercept").
    covariance, information : numpy.ndarray
        Parameters x parameters: the covariance (of ``covariance_type``; its
        bread the inverse of the information that ``information_type``
        names) and the observed information. The standard errors, z,
        p-values and intervals follow the covariance.
    covariance_type : str
        "observed", "robust", "robust-hc1" or "cluster".
    information_type : str
        "observed", or "expected" where the covariance and the standard
        errors come from the expected (Fisher) information: |gamma1| below
        2.628·n^(-3/4), where the observed information of gamma1 follows the
        sample's fourth moment, or an observed information that is not
        positive definite.
    confidence_intervals : numpy.ndarray
        Parameters x 2, Wald intervals at ``level`` (``interval_method``
        "wald": sigma's on the log scale, gamma1's on
        atanh(gamma1/0.995271746431), inside the parameter space).
    log_likelihood, normal_log_likelihood, gradient_sum_of_squares : float
    method : str
        "ml" or "mple", the objective maximized.
    penalty, penalized_log_likelihood : float
        The shape penalty at the estimates (0 under "ml") and the
        log-likelihood less it; ``log_likelihood`` stays the log-likelihood.
    normal_fit : bool
        Under "mple": the estimates are the normal fit (gamma1 = 0), whose
        penalized log-likelihood is the highest.
    converged, reported_converged : bool
        Whether the minimization converged, and whether the point reported
        counts as converged (the half-normal limit and the normal fit of
        "mple" do).
    convergence, code_meaning : str
    code, iterations, function_evaluations, gradient_evaluations : int
    records, records_dropped, degrees_of_freedom, estimated_parameters : int
        With case weights, ``records`` counts those of positive weight.
    weights : str or None
        The case weights' name (their column, or "weights" for an array);
        None without weights.
    weight_sum : float
        The weights' sum (the records without weights).
    records_zero_weight : int
        Records of weight 0 (dropped before the fit, or given to it).
    lr_test, wald_test_gamma1 : dict
        The tests of gamma1 = 0: statistic, df, p_value.
    skewness_check : SkewnessCheck or None
        The check of the skewness (None when fitted with ``check=False``).
    source : str
        The data's name in the summary and the plot.

    Notes
    -----
    Results pickle and deep-copy with everything they hold (the numbers
    of the analysis and the design fitted): a result that comes back from
    a process pool gives the same numbers, summary, residuals and plot,
    without fitting again.
    """

    def __init__(self, fit, source, coding=None, rows=None, offset=None):
        self._fit = fit
        self.source = source
        self._coding = coding
        self._rows = rows
        self._offset = offset  # of the records fitted, or None
        self._residual_cache = None
        fields = fit.fields()
        check = fields.pop("check")
        for key, value in fields.items():
            setattr(self, key, value)
        self.names = self.parameter_names
        self.skewness_check = None if check is None else SkewnessCheck(check, source, coding, rows,
                                                                        offset)

    def __reduce__(self):
        return (_restore, (self._fit, self.source, self._coding, self._rows, self._offset))

    # -- statsmodels' names --------------------------------------------------

    @property
    def params(self):
        """The estimates by parameter name (a pandas Series)."""
        return _series(self.estimates, self.parameter_names)

    @property
    def bse(self):
        """The standard errors by parameter name (a pandas Series)."""
        return _series(self.standard_errors, self.parameter_names)

    @property
    def zvalues(self):
        """The Wald statistics estimate / standard error (a pandas Series)."""
        return _series(self.z, self.parameter_names)

    @property
    def tvalues(self):
        """The Wald statistics (statsmodels' name; the same as ``zvalues``)."""
        return self.zvalues

    @property
    def pvalues(self):
        """Two-sided p-values of the Wald statistics (a pandas Series)."""
        return _series(self.p_values, self.parameter_names)

    @property
    def llf(self):
        """The log-likelihood at the point reported."""
        return self.log_likelihood

    @property
    def nobs(self):
        """The number of records fitted."""
        return int(self.records)

    @property
    def df_model(self):
        """The coefficients estimated besides the constant."""
        coefficients = len(self.parameter_names) - 2
        return int(coefficients - int(np.sum(self.aliased[:coefficients]))
                   - (1 if self.intercept else 0))

    @property
    def df_resid(self):
        """The records less every parameter estimated."""
        return int(self.degrees_of_freedom)

    def conf_int(self, alpha=0.05, method="wald"):
        """Wald confidence intervals: estimate -/+ z(1 - alpha/2)·se for the
        coefficients; sigma's on the log scale and gamma1's on
        atanh(gamma1/0.995271746431), transformed back, so that no interval
        leaves the parameter space. The standard errors are those of
        ``covariance_type``.

        Parameters
        ----------
        alpha : float, default 0.05
            One less the confidence level, in (0, 1).
        method : {"wald", "profile"}, default "wald"
            How the intervals are formed: "profile" gives profile-likelihood
            intervals of every parameter (each end a root of the signed
            root of the likelihood ratio; NaN where that end's maximization
            reaches the half-normal limit).

        Returns
        -------
        pandas.DataFrame
            Columns 0 (lower) and 1 (upper), indexed by parameter name.
        """
        if method not in ("wald", "profile"):
            raise InvalidData('conf_int: method must be "wald" or "profile", not %r' % (method,))
        level = 1.0 - _real(alpha, "alpha")
        if not 0.0 < level < 1.0:
            raise InvalidData("alpha must lie in (0, 1), not %r" % (alpha,))
        if method == "profile":
            ci = self._fit.profile_intervals(level)
        else:
            ci = self._fit.intervals(level)
        return _frame({0: ci[:, 0], 1: ci[:, 1]}, self.parameter_names)

    def cov_params(self):
        """The estimates' covariance of ``covariance_type`` (default: the
        inverse of the observed information, of the expected one where
        ``information_type`` says so).

        Returns
        -------
        pandas.DataFrame
            Parameters x parameters, indexed by name on both sides.
        """
        pd = _pandas()
        if pd is None:
            return self.covariance.copy()
        return pd.DataFrame(self.covariance, index=self.parameter_names,
                            columns=self.parameter_names, copy=True)

    # -- residuals and predictions ---------------------------------------------

    def _row_index(self):
        if self._rows is not None:
            return self._rows
        pd = _pandas()
        # With case weights nobs counts the records of positive weight only;
        # the residuals are of every record fitted, one per weight.
        n = len(self._fit.weights()) or self.nobs
        return pd.RangeIndex(n) if pd is not None else None

    def _columns(self):
        if self._residual_cache is None:
            columns = self._fit.residuals(None, None)
            if self._offset is not None:  # the mean holds the offset
                columns["fitted"] = columns["fitted"] + self._offset
            self._residual_cache = {
                "fitted": columns["fitted"], "residual": columns["residuals"],
                "standardized": columns["standardized"], "quantile": columns["quantile"]}
            weights = self._fit.weights()
            if len(weights):  # as the residual file: the case weights last
                self._residual_cache["weights"] = weights
        return self._residual_cache

    @property
    def fittedvalues(self):
        """Fitted means x·beta of the records fitted (a pandas Series)."""
        return _series(self._columns()["fitted"], self._row_index(), "fitted")

    @property
    def resid(self):
        """Residuals y - x·beta of the records fitted (a pandas Series)."""
        return _series(self._columns()["residual"], self._row_index(), "residual")

    @property
    def resid_standardized(self):
        """Residuals divided by sigma (a pandas Series)."""
        return _series(self._columns()["standardized"], self._row_index(), "standardized")

    @property
    def resid_quantile(self):
        """Quantile residuals Phi^-1(F(y)) under the fitted distribution (a
        pandas Series; standard normal when the model is right)."""
        return _series(self._columns()["quantile"], self._row_index(), "quantile")

    def residuals(self, X=None, y=None):
        """Fitted means, residuals, standardized and quantile residuals.

        Parameters
        ----------
        X : array_like or pandas.DataFrame, optional
            Covariates of new records as the fit took them (an n x k array,
            or a frame holding the columns for a frame's fit). Default: the
            records fitted.
        y : array_like, optional
            The new records' responses (taken from a frame X when omitted).

        Returns
        -------
        pandas.DataFrame
            Columns fitted, residual, standardized, quantile (the batch
            command's residual file), on the index of the records fitted,
            or of the frame X; for the records fitted with case weights,
            a last column weights. A dict of arrays without pandas.
        """
        if X is None and y is None:
            columns = dict(self._columns())
            return _frame(columns, self._row_index(),
                          list(RESIDUAL_COLUMNS) + (["weights"] if "weights" in columns else []))
        index = None
        offset = None
        if X is not None and self._coding is not None and _is_frame(X):
            index = X.index
            X, own_y, offset = _new_design(self._coding, X, y is None)
            if y is None:
                y = own_y
            elif offset is not None:
                y = np.asarray(y, dtype=np.float64) - offset
        elif X is None and y is not None and self.covariates == 0:
            X = np.empty((len(np.asarray(y)), 0))
        if index is None and y is not None and hasattr(y, "index") and hasattr(y, "iloc"):
            index = y.index
        columns = self._fit.residuals(X, y)
        columns["residual"] = columns.pop("residuals")
        if offset is not None:
            columns["fitted"] = columns["fitted"] + offset
        if index is None:
            pd = _pandas()
            index = pd.RangeIndex(len(columns["fitted"])) if pd is not None else None
        return _frame(columns, index, list(RESIDUAL_COLUMNS))

    def predict(self, exog=None, *, records=None, quantiles=None, X=None):
        """The fitted means x·beta.

        Parameters
        ----------
        exog : array_like or pandas.DataFrame, optional
            Covariates of new records as the fit took them: an n x k array,
            or a frame holding the columns for a frame's fit. Default: the
            records fitted (``fittedvalues``).
        records : int, optional
            For a fit without covariates, how many new records.
        quantiles : sequence of float, optional
            Probabilities in (0, 1): the result is then a DataFrame (a dict
            of arrays without pandas) with the column "mean" and a column
            "q<p>" per probability, the quantiles of each new record's
            predictive distribution: its mean plus the quantiles of the
            fitted error distribution (skew-normal; half-normal at the
            limit). Plug-in: they ignore the estimation error of the
            parameters.
        X : optional
            The former name of ``exog``.

        Returns
        -------
        pandas.Series or numpy.ndarray
            A Series on the frame's index for a frame (and for no argument,
            the index of the records fitted); an array for an array.
        """
        if X is not None:
            if exog is not None:
                raise TypeError("predict takes exog or X, not both")
            exog = X
        if quantiles is not None:
            return self._predict_quantiles(exog, records, quantiles)
        if exog is None and records is None:
            return self.fittedvalues
        if exog is not None and self._coding is not None and _is_frame(exog):
            index = exog.index
            X, _, offset = _new_design(self._coding, exog, False)
            mean = self._fit.predict(X, -1)
            if offset is not None:
                mean = mean + offset
            return _series(mean, index, "predicted")
        index = exog.index if exog is not None and _is_frame(exog) else None
        if exog is None:
            exog = np.empty((_integer(records, "records", 0, _INT64_MAX), 0))
        n = -1 if records is None else _integer(records, "records", 0, _INT64_MAX)
        mean = self._fit.predict(exog, n)
        return mean if index is None else _series(mean, index, "predicted")

    def _predict_quantiles(self, exog, records, quantiles):
        """predict(quantiles=...): the frame of means and predictive quantiles."""
        probs = [_real(q, "quantiles") for q in quantiles]
        index = exog.index if exog is not None and _is_frame(exog) else None
        offset = None
        if exog is not None and self._coding is not None and _is_frame(exog):
            exog, _, offset = _new_design(self._coding, exog, False)
        if exog is None:
            if records is None:
                raise InvalidData("predict(quantiles=...) needs exog, or records for a fit "
                                  "without covariates")
            exog = np.empty((_integer(records, "records", 0, _INT64_MAX), 0))
        n = -1 if records is None else _integer(records, "records", 0, _INT64_MAX)
        d = self._fit.predict_quantiles(exog, n, probs)
        shift = 0.0 if offset is None else offset  # the mean holds the offset
        columns = {"mean": d["mean"] + shift}
        for q, v in zip(probs, d["quantiles"]):
            columns["q%s" % _skewreg._number_name(q)] = v + shift
        if index is None:
            pd = _pandas()
            index = pd.RangeIndex(len(d["mean"])) if pd is not None else None
        return _frame(columns, index, list(columns))

    # -- reports ---------------------------------------------------------------

    @property
    def verdict(self):
        """How the fit ended, in words: 'converged', 'normal fit' (the
        penalized method's closed-form estimate) or the minimizer's stop."""
        if getattr(self, "normal_fit", False):
            return "normal fit"
        return "converged" if self.converged else "not converged: " + self.code_meaning

    def summary(self):
        """The summary table of the batch command's ``--format summary``.

        Returns
        -------
        Summary
            A ``str`` of the table's text, with ``_repr_html_`` for notebooks.
        """
        return Summary(self._fit.summary(self.source))

    def to_json(self):
        """The batch command's ``--format json`` object, as text."""
        return self._fit.to_json()

    def to_dict(self, state=False):
        """The batch command's ``--format json`` object as a dict.

        Parameters
        ----------
        state : bool, default False
            Also give, under the key "state", everything the result holds
            (the analysis' numbers, the design fitted, the frame's coding and
            index) in plain lists and numbers, so that ``from_dict`` rebuilds
            the result; without it the dict is the report alone.

        Returns
        -------
        dict
            Values of the report that are not finite are None; those of the
            state are floats (NaN and infinities as such, which Python's
            json writes and reads).
        """
        d = json.loads(self.to_json())
        if state:
            analysis, design = self._fit.__getstate__()
            d["state"] = {
                "analysis": analysis,
                "design": np.asarray(design).T.tolist(),
                "source": self.source,
                "coding": self._coding,
                "rows": None if self._rows is None else list(self._rows),
                "offset": None if self._offset is None else self._offset.tolist(),
            }
        return d

    @classmethod
    def from_dict(cls, d):
        """The result that ``to_dict(state=True)`` gave.

        Parameters
        ----------
        d : dict
            A dict of ``to_dict(state=True)`` (after a trip through JSON too).

        Returns
        -------
        FitResult
            The same numbers, summary, residuals and plot; nothing is fitted.
        """
        if not isinstance(d, dict) or not isinstance(d.get("state"), dict):
            raise InvalidData("from_dict needs the dict of to_dict(state=True): the report "
                              "alone does not hold the fit's state")
        st = d["state"]
        if not isinstance(st.get("analysis"), dict):
            raise InvalidData("not the state of a skewreg result: no analysis")
        columns = st.get("design")
        design = np.asfortranarray(np.asarray(columns, dtype=np.float64).T)
        fit = _skewreg._Fit.__new__(_skewreg._Fit)
        fit.__setstate__((st.get("analysis"), design))
        rows = st.get("rows")
        if rows is not None:
            pd = _pandas()
            rows = pd.Index(rows) if pd is not None else None
        offset = st.get("offset")
        offset = None if offset is None else np.asarray(offset, dtype=np.float64)
        return cls(fit, str(st.get("source")), st.get("coding"), rows, offset)

    def plot(self):
        """The diagnostic page.

        Returns
        -------
        Plot
            With ``svg``, ``save(path)`` and ``_repr_svg_`` for notebooks.
        """
        return Plot(self.plot_svg())

    def plot_svg(self):
        """The diagnostic page (histogram, Q-Q plot, profile, residuals) as SVG text."""
        return self._fit.plot_svg(self.source)

    @property
    def design(self):
        """The packed design fitted: n x (k+2), the constant, the covariates, the response."""
        return self._fit.design

    def __repr__(self):
        width = max(len(n) for n in self.parameter_names)
        c = self.skewness_check
        lines = ["<skewreg.FitResult %s, %d records%s, skewness check: %s" % (
            self.verdict, self.records,
            ", %d dropped" % self.records_dropped if self.records_dropped else "",
            "not made" if c is None else c.verdict + (", refitted" if c.refitted else ""))]
        for name, est, se in zip(self.parameter_names, self.estimates, self.standard_errors):
            lines.append("  %-*s %14.6g  (se %.4g)" % (width, name, est, se))
        if getattr(self, "method", "ml") == "mple":
            lines.append("  log-likelihood %.10g, penalized %.10g%s>"
                         % (self.log_likelihood, self.penalized_log_likelihood,
                            " (the normal fit)" if self.normal_fit else ""))
        else:
            lines.append("  log-likelihood %.10g>" % self.log_likelihood)
        return "\n".join(lines)


class SkewnessCheck:
    """The check of a fit's skewness: the profile log-likelihood of gamma1
    over the whole admitted region, the verdict where the supremum lies and
    the profile-likelihood interval.

    Attributes
    ----------
    verdict : str
        "interior" (the supremum is an interior maximum), "boundary" (the
        likelihood rises towards gamma1 = ±0.995271746431, the half-normal
        limit; the batch command's exit status 5) or "unchecked" (the check
        could not be made; exit status 6, an UncheckedWarning).
    reason : str
        For "unchecked", the sentence the summary and the JSON report print;
        ``status`` and ``message`` are the library's failure.
    method : str
        The objective checked: "ml", the log-likelihood, or "mple", the
        penalized log-likelihood, whose profile, supremum and interval the
        check then holds (minus infinity at the two limits).
    supremum_log_likelihood, supremum_gamma1 : float
        The supremum of the log-likelihood (penalized under "mple") and
        where it lies.
    refitted : bool
        A higher interior maximum than the fit's was found and refitted.
    profile_gamma1, profile_log_likelihood : numpy.ndarray
        The profile by increasing gamma1 at the points where it was
        maximized, the half-normal limits at the ends. On large samples
        with an interior maximum, bounds of the profile stand for most of
        the grid, and the points are the limits, the fit and those
        maximized beside it.
    level : float
        Of the interval.
    interval : tuple of float
        The profile-likelihood interval of gamma1 (lower, upper);
        ``interval_pieces`` the pieces it joins.
    at_limit : bool
        The point chosen is the half-normal limit.
    reported : FitResult
        The point the check chose.
    """

    def __init__(self, fields, source, coding, rows=None, offset=None):
        self.status = fields["status"]
        self.message = fields["message"]
        self.reason = fields["reason"]
        self.verdict = fields["verdict"]
        self.reported = None
        self.refitted = False
        if self.verdict == "unchecked":
            return
        for key, value in fields.items():
            if key != "reported":
                setattr(self, key, value)
        self.reported = FitResult(fields["reported"], source, coding, rows, offset)

    def __repr__(self):
        if self.verdict == "unchecked":
            return "<skewreg.SkewnessCheck unchecked: %s>" % self.reason
        return ("<skewreg.SkewnessCheck %s, supremum %.10g at gamma1 = %.6g%s, %g%% interval "
                "[%.6g, %.6g]>" % (self.verdict, self.supremum_log_likelihood,
                                   self.supremum_gamma1, ", refitted" if self.refitted else "",
                                   100 * self.level, self.interval[0], self.interval[1]))


def _is_frame(obj):
    return hasattr(obj, "columns") and hasattr(obj, "iloc")


def _warn(result, stacklevel=3):
    # Records of weight 0 dropped before the fit are not missing values.
    missing = result.records_dropped - min(result.records_zero_weight, result.records_dropped)
    if missing:
        warnings.warn("%d record%s with a missing value dropped" % (
            missing, "" if missing == 1 else "s"),
            DroppedRecordsWarning, stacklevel=stacklevel)
    left_out = [n for n, a in zip(result.parameter_names, result.aliased) if a]
    if left_out:
        warnings.warn("aliased: %s left out of the fit (a linear combination of earlier columns)"
                      % ", ".join(left_out), AliasedWarning, stacklevel=stacklevel)
    if not result.reported_converged:
        warnings.warn("%s (%s, code %d)" % (result.convergence, result.code_meaning, result.code),
                      ConvergenceWarning, stacklevel=stacklevel)
    c = result.skewness_check
    if c is None:
        return
    if c.verdict == "unchecked":
        warnings.warn(c.reason, UncheckedWarning, stacklevel=stacklevel)
    elif c.verdict == "boundary":
        warnings.warn("boundary: the likelihood rises towards the half-normal limit gamma1 = %.12g "
                      "(log-likelihood %.10g there, %.10g at the fit); see skewness_check; "
                      "method=\"mple\" gives a finite estimate"
                      % (c.supremum_gamma1, c.supremum_log_likelihood, result.log_likelihood),
                      BoundaryWarning, stacklevel=stacklevel)
    elif c.refitted:
        warnings.warn("the skewness check found a higher maximum than the fit's (%s "
                      "%.10g at gamma1 = %.6g); see skewness_check.reported"
                      % ("penalized log-likelihood" if result.method == "mple" else
                         "log-likelihood", c.supremum_log_likelihood, c.supremum_gamma1), FitWarning,
                      stacklevel=stacklevel)


def _group_codes(groups):
    """Cluster labels (any values, one per record) as integer codes."""
    if groups is None:
        return None
    labels = np.asarray(groups, dtype=object).ravel()
    codes = np.empty(len(labels), dtype=np.int64)
    seen = {}
    for i, v in enumerate(labels.tolist()):
        if v is None or (isinstance(v, float) and v != v):
            raise InvalidData("groups: record %d has no cluster label" % (i + 1))
        codes[i] = seen.setdefault(v, len(seen))
    return codes


def _finish(fit_object, source, coding=None, rows=None, offset=None):
    result = FitResult(fit_object, source, coding, rows, offset)
    _warn(result, stacklevel=4)
    return result


# ---- Arrays ---------------------------------------------------------------

def _progress(progress):
    """The progress callback, checked: None or a callable."""
    if progress is not None and not callable(progress):
        raise TypeError("progress must be a function progress(stage, fraction) or None, not %s"
                        % _type_name(progress))
    return progress


def fit(X, y, *, names=None, response="y", max_evaluations=200, max_iterations=150,
        check=True, level=0.95, source=None, threads=None, cov_type="observed", groups=None,
        progress=None, intercept=True, weights=None, method="ml"):
    """Fits y = X·beta + e with skew-normal errors e.

    Parameters
    ----------
    X : array_like or None
        n x k real numbers, any memory order; None or shape (n, 0) for the
        constant alone. Copied once, into the library's packed design.
    y : array_like
        The n responses.
    names : sequence of str, optional
        The k covariates' names (default: the columns of a data frame X,
        else x1, ..., xk); no name twice, none of "(Intercept)", "sigma",
        "gamma1".
    response : str, default "y"
        The response's name in the reports.
    max_evaluations, max_iterations : int, default 200 and 150
        The minimizer's limits (1 or more).
    check : bool, default True
        Run the check of the skewness (``skewness_check``, BoundaryWarning).
    level : float, default 0.95
        Of the confidence intervals of the report, in (0, 1).
    source : str, optional
        The data's name in the summary and the plot.
    threads : int or None, default None
        Threads the fit may use; None: every core the process may run on
        (its affinity mask), as the command line uses. Results do not depend
        on it; pass 1 inside process pools.
    cov_type : {"observed", "robust", "robust-hc1", "cluster"}, default "observed"
        The covariance that the standard errors, z, p-values, intervals and
        the Wald test follow: the inverse observed information, the sandwich
        of the per-record scores (HC0), that times n/(n - q) (HC1), or the
        cluster-robust sandwich (scores summed within ``groups``, times
        G/(G - 1)·(n - 1)/(n - q)).
    groups : array_like, optional
        For cov_type="cluster": one cluster label (of any kind) per record.
    progress : callable, optional
        progress(stage, fraction), told each stage ("fit", "check") with the
        fraction of it done, from 0 to 1; an exception it raises is raised
        when the fit ends.
    intercept : bool, default True
        False fits the model without the constant term (y = X·beta + e, the
        errors' mean still 0), as a formula with ``- 1`` does; X must then
        have a column at least.
    weights : array_like, optional
        Case weights, one per record, each finite and 0 or more, not all 0:
        the likelihood, the start, the check and the inference are weighted
        sums, so integer weights fit as the records repeated that many
        times. Records of weight 0 take no part in the fit (their residuals
        are still given); ``records`` counts those of positive weight.
    method : {"ml", "mple"}, default "ml"
        "ml" maximizes the log-likelihood; "mple" the log-likelihood less
        the shape penalty 0.875913·log(1 + 0.856250·lambda²), whose estimate
        always lies inside the region (the normal fit, gamma1 = 0, where
        that is highest). ``method``, ``penalty`` and
        ``penalized_log_likelihood`` of the result report it.

    Returns
    -------
    FitResult

    Raises
    ------
    InvalidData
        Arrays of the wrong shape or kind (complex, text), values that are
        not finite, too few records, an exact least-squares fit, arguments
        out of range, weights that are negative, not finite, all 0 or not
        one per record.
    TypeError
        An argument of the wrong type.
    KeyboardInterrupt
        Ctrl-C, within half a second; the fit stops.
    """
    max_evaluations, max_iterations, level, check, threads = _fit_options(
        max_evaluations, max_iterations, check, level, threads)
    response = _text(response, "response")
    source = _text(source, "source", optional=True)
    if names is None and _is_frame(X):
        names = list(X.columns)
    if not isinstance(intercept, (bool, np.bool_)):
        raise TypeError("intercept must be True or False, not %s" % _type_name(intercept))
    design = _skewreg._pack(X, y)
    k = design.shape[1] - 2
    if not intercept:
        if k == 0:
            raise InvalidData("a model without an intercept needs a covariate at least")
        design = design[:, 1:]
    names = [] if names is None else _covariate_names(names, k)
    fitted = _skewreg._fit_design(design, names, response, max_evaluations, max_iterations,
                                  level, 0, "error", check, threads, _text(cov_type, "cov_type"),
                                  _group_codes(groups), _progress(progress), "", [], "",
                                  bool(intercept),
                                  weights=_weight_array(weights, design.shape[0]),
                                  weights_name="" if weights is None else "weights",
                                  method=_text(method, "method"))
    rows = None
    if hasattr(y, "index") and hasattr(y, "iloc"):
        rows = y.index
    elif _is_frame(X):
        rows = X.index
    return _finish(fitted, ARRAYS_SOURCE if source is None else source, rows=rows)


# ---- Tables read as the batch command reads them ----------------------------

class Table:
    """A data table as the batch command reads it.

    Attributes
    ----------
    X : numpy.ndarray
        n x k covariates, factors coded.
    y : numpy.ndarray
        The n responses.
    names : list of str
        The k covariates' names.
    response : str
        The response's name.
    records_dropped : int
        Records dropped for a missing value.
    dropped : numpy.ndarray
        Their 0-based numbers among the records read.
    lines : numpy.ndarray
        The 1-based line of every record read.
    header : bool
        Whether the table had a header line.
    separator : str
        The separator found or given.
    design : numpy.ndarray
        The packed design, n x (k+2): the constant, X, y (n x (k+1), X and
        y, for a formula without an intercept).
    has_intercept : bool
        Whether the design holds the constant.
    source : str
        The table's name.
    """

    def __init__(self, d, source):
        self.design = d["design"]
        self.has_intercept = d["has_intercept"]
        c = 1 if self.has_intercept else 0  # the first covariate's column
        k = self.design.shape[1] - 1 - c
        self.X = self.design[:, c:c + k]
        self.y = self.design[:, c + k]
        self.names = d["covariate_names"]
        self.response = d["response_name"]
        self.records_dropped = d["records_dropped"]
        self.dropped = np.asarray(d["dropped"], dtype=np.int64)
        self.lines = np.asarray(d["lines"], dtype=np.int64)
        self.header = d["header"]
        self.separator = d["separator"]
        self.source = source

    def __iter__(self):
        return iter((self.X, self.y))

    def __repr__(self):
        return "<skewreg.Table %d records x %d covariates, response %r>" % (
            self.X.shape[0], self.X.shape[1], self.response)


SEPARATORS = (",", ";", "tab", "\t", "blanks", " ", "auto", "")


def _read(path, text, source, formula, response, predictors, covariates, records, header,
          sep, missing, factors, reference, weights=None):
    formula = _text(formula, "formula", optional=True)
    response = _text(response, "response", optional=True)
    if formula is not None and (response is not None or predictors is not None):
        raise InvalidData("a formula goes neither with a response nor with predictors")
    if text is not None:
        text = _text(text, "text")
    if header is not None:
        header = _flag(header, "header")
    sep = _choice(sep, "sep", SEPARATORS)
    missing = _choice(missing, "missing", ("error", "drop"))
    if reference is not None and not hasattr(reference, "items"):
        raise TypeError("reference must be a dict {column: level}, not %s" % _type_name(reference))
    refs = [(str(k), str(v)) for k, v in (reference or {}).items()]
    return _skewreg._read_table(
        "" if path is None else _text(path, "path"), text, source, formula or "",
        "" if response is None else response,
        _texts(predictors, "predictors"),
        -1 if covariates is None else _integer(covariates, "covariates", 0),
        0 if records is None else _integer(records, "records", 1, _INT64_MAX), header, sep,
        missing, _texts(factors, "factors"), refs,
        "" if weights is None else _text(weights, "weights"))


def _table_rows(d):
    """The records fitted, numbered among the records read (0, 1, ...)."""
    pd = _pandas()
    if pd is None:
        return None
    read = len(d["lines"])
    if not d["records_dropped"]:
        return pd.RangeIndex(read)
    keep = np.ones(read, dtype=bool)
    keep[np.asarray(d["dropped"], dtype=np.int64)] = False
    return pd.Index(np.flatnonzero(keep))


def read_table(path=None, *, text=None, formula=None, response=None, predictors=None,
               covariates=None, records=None, header=None, sep="auto", missing="error",
               factors=None, reference=None):
    """Reads a data table as the batch command does, with its options.

    Parameters
    ----------
    path : str or os.PathLike, optional
        The file ("-" standard input); or give ``text``.
    text : str, optional
        The table itself, in memory.
    formula : str, optional
        "y ~ a + b" (not with ``response`` or ``predictors``).
    response : str, optional
        The response's column (name or 1-based number).
    predictors : sequence of str, optional
        The covariates' columns.
    covariates : int, optional
        Take the first K columns as covariates (0 or more).
    records : int, optional
        Read at most N records.
    header : bool or None, default None
        Whether the first line names the columns (None: detected).
    sep : {",", ";", "tab", "blanks", "auto"}, default "auto"
        The separator.
    missing : {"error", "drop"}, default "error"
        What a missing value does.
    factors : sequence of str, optional
        Numeric columns to code as factors.
    reference : dict, optional
        {column: level}: the reference level of a factor.

    Returns
    -------
    Table
        ``X, y = read_table(...)`` unpacks it.
    """
    if (path is None) == (text is None):
        raise InvalidData("read_table needs a path or a text, one of them")
    source = _text(path, "path") if text is None else "text"
    d = _read(path, text, source, formula, response, predictors, covariates, records,
              header, sep, missing, factors, reference)
    if d["records_dropped"]:
        warnings.warn("%d record%s with a missing value dropped" % (
            d["records_dropped"], "" if d["records_dropped"] == 1 else "s"),
            DroppedRecordsWarning, stacklevel=2)
    return Table(d, source)


def fit_table(path=None, *, text=None, formula=None, response=None, predictors=None,
              covariates=None, records=None, header=None, sep="auto", missing="error",
              factors=None, reference=None, level=0.95, max_evaluations=200,
              max_iterations=150, check=True, source=None, threads=None, cov_type="observed",
              groups=None, progress=None, weights=None, method="ml"):
    """The batch command's fit of a data table.

    Parameters
    ----------
    path, text, formula, response, predictors, covariates, records, header, sep, missing, factors, reference
        As for ``read_table``.
    level, max_evaluations, max_iterations, check, source, threads, cov_type, progress, method
        As for ``fit``.
    groups : array_like, optional
        For cov_type="cluster": one label per record used.
    weights : str, optional
        The column of case weights (the batch command's ``--weights``):
        records of weight 0 are dropped and counted.

    Returns
    -------
    FitResult
        The numbers of ``skewreg --format json`` on the same table; the
        series are indexed by the records' numbers among those read (0, 1,
        ...), dropped records left out.
    """
    if (path is None) == (text is None):
        raise InvalidData("fit_table needs a path or a text, one of them")
    max_evaluations, max_iterations, level, check, threads = _fit_options(
        max_evaluations, max_iterations, check, level, threads)
    source = _text(source, "source", optional=True)
    if text is None:
        path = _text(path, "path")
    name = (path if path != "-" else "standard input") if text is None else "text"
    d = _read(path, text, name, formula, response, predictors, covariates, records,
              header, sep, missing, factors, reference, weights)
    fitted = _skewreg._fit_design(d["design"], d["covariate_names"], d["response_name"],
                                  max_evaluations, max_iterations, level,
                                  int(d["records_dropped"]), missing, check, threads,
                                  _text(cov_type, "cov_type"), _group_codes(groups),
                                  _progress(progress), d["formula"], d["terms"], d["offset_name"],
                                  d["has_intercept"],
                                  weights=d["weights"], weights_name=d["weights_name"],
                                  records_zero_weight=int(d["records_zero_weight"]),
                                  method=_text(method, "method"))
    return _finish(fitted, name if source is None else source, rows=_table_rows(d),
                   offset=d["offset"])


def parse_formula(formula):
    """The parts of a model formula.

    Parameters
    ----------
    formula : str
        "y ~ a + b": the response, then the terms.

    Returns
    -------
    tuple
        (response, terms): the response's name and the terms' names as
        written, in order (patsy's names: "np.log(x)", "g:x"), without the
        intercept and the offsets, a term None standing for `.` (every
        other column). A term given twice is there once.
    """
    return _skewreg._parse_formula(_text(formula, "formula"))


# ---- Data frames ------------------------------------------------------------
#
# A frame is handed to the library's formula engine as columns, the one
# coding of the batch command's table reader: numbers as float64 arrays
# (read in place when the frame holds them so), anything else (text, bool,
# Categorical, objects) as level codes and the levels' texts, named as a
# data table writes them. The engine orders a factor's levels by the bytes
# of their texts, as the table reader does; a Categorical keeps its first
# category (among the records used) as the reference, the one choice of
# order the reader's rules leave open (--reference), unless a reference is
# given.

def _shown(name):
    return '"%s"' % name


def _level_name(value):
    """A factor level's name as a data table would write it."""
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return "True" if value else "False"
    if isinstance(value, (float, np.floating)):
        return repr(float(value))  # as patsy names a float level: 2.0, 1e-05
    return str(value)


def _is_number(v):
    return isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))


def _is_missing(v):
    import pandas as pd
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and math.isnan(v))


def _text_codes(values, levels):
    """Codes (int32, -1 missing) and level texts of values coded as `levels`
    (level texts that a data table reads as missing, and None, are -1; two
    values of one text share a level)."""
    names, remap = [], np.empty(len(levels) + 1, dtype=np.int32)
    remap[-1] = -1
    at = {}
    for j, lv in enumerate(levels):
        text = None if _is_missing(lv) else _level_name(lv)
        if text is None or text.strip() in MISSING_TEXTS:
            remap[j] = -1
            continue
        if text not in at:
            at[text] = len(names)
            names.append(text)
        remap[j] = at[text]
    return remap[np.asarray(values, dtype=np.int64)], names


def _column(s, name, source):
    """A frame's column as the engine takes it: a float64 array, or a pair
    (codes, levels) for a factor."""
    import pandas as pd
    dt = s.dtype
    if isinstance(dt, pd.CategoricalDtype):
        return _text_codes(s.cat.codes.to_numpy(), list(s.cat.categories))
    if pd.api.types.is_bool_dtype(dt):
        if isinstance(dt, pd.api.extensions.ExtensionDtype):
            v = s.to_numpy(dtype=np.float64, na_value=np.nan)
            codes = np.where(np.isnan(v), -1, v).astype(np.int32)
        else:
            codes = np.asarray(s, dtype=np.int32)
        return codes, ["False", "True"]
    if dt.kind == "c" or (dt == object and any(isinstance(v, (complex, np.complexfloating)) for v in s)):
        raise InvalidData("%s: column %s holds complex numbers; the model takes real numbers"
                          % (source, _shown(name)))
    if pd.api.types.is_numeric_dtype(dt):
        if isinstance(dt, pd.api.extensions.ExtensionDtype):
            return s.to_numpy(dtype=np.float64, na_value=np.nan)
        if dt.kind in "iu":
            return s.to_numpy()  # integers: their levels are named so (2, not 2.0)
        return np.asarray(s.to_numpy(), dtype=np.float64)  # a view of float64 values
    values = s.to_numpy()
    if dt == object:
        present = [v for v in values if not _is_missing(v)]
        if present and all(_is_number(v) for v in present):
            return np.array([math.nan if _is_missing(v) else float(v) for v in values],
                            dtype=np.float64)
    codes, uniques = pd.factorize(s, use_na_sentinel=True)
    return _text_codes(codes, list(uniques))


def _holds_integers(s):
    """Whether a frame's column holds integers as patsy sees them: an integer
    dtype (bool aside), or objects that are all ints."""
    import pandas as pd
    dt = s.dtype
    if pd.api.types.is_bool_dtype(dt) or isinstance(dt, pd.CategoricalDtype):
        return False
    if pd.api.types.is_integer_dtype(dt):
        return True
    if dt == object:
        present = [v for v in s.to_numpy() if not _is_missing(v)]
        return bool(present) and all(isinstance(v, (int, np.integer)) and
                                     not isinstance(v, (bool, np.bool_)) for v in present)
    return False


def _resolve(df, wanted, role, source):
    """The frame's column label that `wanted` names: a label, its text, or a
    1-based number."""
    labels = list(df.columns)
    if wanted in labels:
        return wanted
    text = [str(c) for c in labels]
    wanted = str(wanted)
    if text.count(wanted) > 1:
        raise InvalidData("%s: %s %s: %d columns are named so" % (
            source, role, _shown(wanted), text.count(wanted)))
    if wanted in text:
        return labels[text.index(wanted)]
    if wanted.isdigit() and 1 <= int(wanted) <= len(labels):
        return labels[int(wanted) - 1]
    shown = ", ".join(_shown(t) for t in text)
    if len(shown) > 200:
        shown = shown[:200] + ", ..."
    raise InvalidData("%s: %s %s: no column of that name; the columns are %s" % (
        source, role, _shown(wanted), shown))


def _engine_failure(e, source):
    """The engine's failure `e` in the module's words: placed on the frame,
    with the keyword that drops records."""
    message = str(e).replace("(--missing drop)", '(missing="drop")').replace(
        "--missing drop", 'missing="drop"')
    if not message.startswith(source):
        message = "%s: %s" % (source, message)
    return type(e)(message)


def _design_of(columns, coding, drop, label, source):
    try:
        return _skewreg._formula_design(
            coding["formula"], columns, coding["response"], coding["covariates"],
            coding["factors"], [tuple(r) for r in coding["references"]], coding["offset"],
            drop, coding["patsy_order"], label, coding.get("intercept", True),
            coding.get("integers", []))
    except Error as e:
        raise _engine_failure(e, source) from None


def _frame_design(df, formula, response, covariates, missing, factors, reference, offset,
                  source, intercept=True):
    """The design of a frame (the engine's dict) and its coding: what a new
    frame needs to be coded the same way."""
    import pandas as pd
    if not isinstance(df, pd.DataFrame):
        raise InvalidData("fit_frame needs a pandas DataFrame, not %s" % type(df).__name__)
    if missing not in ("error", "drop"):
        raise InvalidData('missing must be "error" or "drop", not "%s"' % missing)
    names = [str(c) for c in df.columns]
    if formula:
        try:
            named, every_other, response_column, removed = _skewreg._formula_columns(formula)
        except Error as e:
            raise _engine_failure(e, source) from None
        labels = []
        for c in named:
            if c not in names and c not in df.columns:
                raise InvalidData("%s: formula: no column %s in the frame" % (source, _shown(c)))
            labels.append(c)
        if every_other:
            labels = [str(c) for c in df.columns if str(c) not in labels] + labels
        resp, covs = "", []
    else:
        resp = _resolve(df, response, "response", source)
        if covariates is None:
            covs = [c for c in df.columns if c != resp]
        else:
            if isinstance(covariates, str):
                covariates = [covariates]
            covs = [_resolve(df, c, "predictor", source) for c in covariates]
        for c in [resp] + covs:
            if names.count(str(c)) > 1:
                raise InvalidData("%s: %d columns are named %s; the columns a fit uses need "
                                  "names of their own" % (source, names.count(str(c)),
                                                          _shown(str(c))))
        for c in covs:
            if c == resp:
                raise InvalidData("%s: column %s is the response and cannot be a covariate too"
                                  % (source, _shown(str(c))))
            if covs.count(c) > 1:
                raise InvalidData("%s: column %s is named more than once as a covariate"
                                  % (source, _shown(str(c))))
        labels = [str(c) for c in covs + [resp]]
        resp, covs = str(resp), [str(c) for c in covs]
    factors = [str(_resolve(df, f, "factor", source)) for f in (factors or [])]
    refs = [(str(_resolve(df, k, "reference", source)), _level_name(v))
            for k, v in (reference or {}).items()]
    if offset is not None:
        offset = str(_resolve(df, offset, "offset", source))
        labels.append(offset)
    wanted = []
    for c in labels:
        if c not in wanted:
            wanted.append(c)
    for c in wanted:
        if names.count(c) > 1:
            raise InvalidData("%s: %d columns are named %s; the columns a fit uses need names of "
                              "their own" % (source, names.count(c), _shown(c)))
    if len(df) == 0:
        raise InvalidData("%s: holds no records" % source)
    columns = {}
    for c in wanted:
        columns[c] = _column(df.iloc[:, names.index(c)], c, source)
    # A Categorical's first category among the records without a missing
    # value is its reference, unless one is given.
    complete = np.ones(len(df), dtype=bool)
    for c, v in columns.items():
        complete &= ~(np.isnan(v) if isinstance(v, np.ndarray) else v[0] < 0)
    for c in wanted:
        s = df.iloc[:, names.index(c)]
        if isinstance(s.dtype, pd.CategoricalDtype) and all(r[0] != c for r in refs):
            codes, levels = columns[c]
            present = np.unique(codes[complete & (codes >= 0)])
            if len(present):
                refs.append((c, levels[int(present[0])]))
    # Columns of integers (int64, Int64, or objects all ints): their levels
    # are named as integers, in new frames too.
    integers = [c for c in wanted if _holds_integers(df.iloc[:, names.index(c)])]
    coding = {"formula": formula or "", "response": resp, "covariates": covs, "integers": integers,
              "factors": factors, "references": refs, "offset": offset or "",
              "patsy_order": bool(formula), "columns": wanted, "source": source,
              "intercept": bool(intercept) if not formula else True}
    index = df.index
    d = _design_of(columns, coding, missing == "drop",
                   lambda i: "%s, record %d (index %r)" % (source, i + 1, index[int(i)]), source)
    if formula:
        d["formula"] = formula
    for c in d["covariate_names"]:
        if c in RESERVED_NAMES:
            raise InvalidData("%s: the design's column %s has the name of the model's parameter "
                              "%s; rename the column" % (source, _shown(c), _shown(c)))
    # What a new frame needs: the levels of each factor, and one record of
    # the fit's that every term can take, to complete the levels.
    keep = np.ones(len(df), dtype=bool)
    keep[d["dropped"]] = False
    first = int(np.argmax(keep))
    levels, prototype = {}, {}
    for c, v in columns.items():
        if isinstance(v, np.ndarray):
            prototype[c] = float(v[first])
            if c in d["categorical"]:
                levels[c] = np.unique(v[keep]).tolist()
        else:
            prototype[c] = v[1][v[0][first]]
            levels[c] = [v[1][j] for j in np.unique(v[0][keep])]
    coding["fitted_records_only"] = bool(d.get("fitted_records_only", False))
    coding.update(levels=levels, prototype=prototype, covariate_names=list(d["covariate_names"]),
                  response_column=resp if not formula else response_column)
    rows = index[keep] if len(d["dropped"]) else index
    return d, coding, rows


def _new_design(coding, df, need_y):
    """The covariates (n x k), the responses less the offset (or None) and
    the offset (or None) of a new frame, coded as the fit's frame was."""
    import pandas as pd
    if not isinstance(df, pd.DataFrame):
        raise InvalidData("a new frame must be a pandas DataFrame, not %s" % type(df).__name__)
    source = FRAME_SOURCE
    if coding.get("fitted_records_only"):
        raise InvalidData("%s: the formula's poly() columns are made from the fit's records as a "
                          "whole, so a new frame cannot be coded as the fit's; write the powers "
                          "with I(x ** 2) to predict" % source)
    names = [str(c) for c in df.columns]
    n = len(df)
    response = coding.get("response_column")
    columns = {}
    have_y = True
    for c in coding["columns"]:
        if c not in names:
            if c == response and not need_y:
                have_y = False
                continue
            if c == response:
                raise InvalidData("%s: the frame has no column %s, the response; pass y"
                                  % (source, _shown(c)))
            raise InvalidData("%s: the frame has no column %s, which the fit used"
                              % (source, _shown(c)))
        v = _column(df.iloc[:, names.index(c)], c, source)
        levels = coding["levels"].get(c)
        if isinstance(v, np.ndarray) and isinstance(coding["prototype"][c], str):
            raise InvalidData("%s: column %s holds numbers, where the fit had text"
                              % (source, _shown(c)))
        if isinstance(v, np.ndarray) and levels is not None and not isinstance(levels[0], str):
            unseen = ~(np.isnan(v) | np.isin(v, levels))
            if unseen.any():
                x = float(v[int(np.argmax(unseen))])
                raise InvalidData("%s: column %s has the level %s, which the fit did not see; "
                                      "the levels are %s" % (source, _shown(c), _shown(
                                          _skewreg._number_name(x)), ", ".join(
                                          _shown(_skewreg._number_name(l)) for l in levels)))
        elif not isinstance(v, np.ndarray):
            if levels is None:
                raise InvalidData("%s: column %s holds text, where the fit had numbers"
                                  % (source, _shown(c)))
            seen = set(levels)
            for lv in v[1]:
                if lv not in seen:
                    raise InvalidData("%s: column %s has the level %s, which the fit did not "
                                      "see; the levels are %s" % (source, _shown(c), _shown(lv),
                                                                 ", ".join(map(_shown, levels))))
        columns[c] = v
    # Records that hold every level of every factor, the fit's record
    # elsewhere, follow the new ones: the new design has the fit's columns.
    extra = max([len(l) for l in coding["levels"].values()] + [1])
    full = {}
    for c in coding["columns"]:
        proto = coding["prototype"][c]
        levels = coding["levels"].get(c)
        v = columns.get(c)
        if isinstance(proto, str):
            names_of = list(v[1]) if v is not None else []
            at = {lv: j for j, lv in enumerate(names_of)}
            for lv in levels:
                if lv not in at:
                    at[lv] = len(names_of)
                    names_of.append(lv)
            more = np.array([at[levels[r % len(levels)]] for r in range(extra)], dtype=np.int32)
            codes = v[0] if v is not None else np.full(n, at[proto], dtype=np.int32)
            full[c] = (np.concatenate([codes, more]), names_of)
        else:
            more = (np.array([levels[r % len(levels)] for r in range(extra)], dtype=np.float64)
                    if levels is not None else np.full(extra, proto))
            values = v if v is not None else np.full(n, proto)
            full[c] = np.concatenate([np.asarray(values, dtype=np.float64), more])
    d = _design_of(full, coding, False, lambda i: "%s, record %d (index %r)" % (
        source, i + 1, df.index[int(i)] if i < n else "completing"), source)
    if list(d["covariate_names"]) != coding["covariate_names"]:
        raise InvalidData("%s: the new frame's design has the columns %s, not the fit's %s"
                          % (source, ", ".join(d["covariate_names"]),
                             ", ".join(coding["covariate_names"])))
    design = d["design"]
    k = len(coding["covariate_names"])
    c = 1 if d["has_intercept"] else 0  # the first covariate's column
    X = design[:n, c:c + k]
    y = design[:n, c + k] if have_y else None
    off = None if d["offset"] is None else d["offset"][:n]
    return X, y, off


def _fit_of(d, coding, rows, dropped, missing, level, check, max_evaluations, max_iterations,
            source, threads, cov_type, groups, progress, weights=None, weights_name="",
            zero_weight=0, method="ml"):
    fitted = _skewreg._fit_design(d["design"], d["covariate_names"], d["response_name"],
                                  max_evaluations, max_iterations, level, dropped, missing,
                                  check, threads, _text(cov_type, "cov_type"),
                                  _group_codes(groups), _progress(progress),
                                  d["formula"] if coding["formula"] else "",
                                  d["terms"] if coding["formula"] else [], d["offset_name"],
                                  d["has_intercept"],
                                  weights=weights, weights_name=weights_name,
                                  records_zero_weight=zero_weight, method=_text(method, "method"))
    return _finish(fitted, source, coding, rows, d["offset"])


def _weight_array(weights, n):
    """Case weights as one float64 per record (None: none); the library
    judges their values."""
    if weights is None:
        return None
    if isinstance(weights, (str, bytes)):
        raise TypeError("weights of arrays must be numbers, one per record, not a column name")
    w = np.asarray(weights)
    if w.dtype.kind not in "biuf":
        raise InvalidData("weights must be real numbers, one per record")
    w = np.ascontiguousarray(w, dtype=np.float64).ravel()
    if len(w) != n:
        raise InvalidData("weights: %d values, not one for each of the %d records" % (len(w), n))
    return w


def _frame_weights(df, weights, missing, source):
    """The frame's case weights (a column label, or one number per row):
    (values per row, name, the frame the design reads, the rows whose weight
    is missing). A column of weights leaves the frame the design reads, so
    that `.` does not take it."""
    import pandas as pd
    if isinstance(weights, str) or (not hasattr(weights, "__len__")) or (
            not isinstance(weights, (np.ndarray, pd.Series, list, tuple))):
        label = _resolve(df, weights, "weights", source)
        v = _column(df[label] if not isinstance(df[label], pd.DataFrame) else df[label].iloc[:, 0],
                    str(label), source)
        if not isinstance(v, np.ndarray):
            raise InvalidData("%s: column %s is the weights and must hold numbers" % (
                source, _shown(str(label))))
        w, name, frame = np.array(v, dtype=np.float64), str(label), df.drop(columns=[label])
    else:
        w = np.asarray(weights, dtype=object).ravel()
        if len(w) != len(df):
            raise InvalidData("%s: weights hold %d values for a frame of %d records"
                              % (source, len(w), len(df)))
        w = np.array([math.nan if _is_missing(v) else v for v in w], dtype=np.float64)
        name, frame = "weights", df
    absent = np.isnan(w)
    if absent.any() and missing != "drop":
        i = int(np.argmax(absent))
        raise InvalidData("%s, record %d (index %r): the weight is missing; records with a "
                          'missing value are dropped with missing="drop"'
                          % (source, i + 1, df.index[i]))
    bad = ~absent & ~(np.isfinite(w) & (w >= 0))
    if bad.any():
        i = int(np.argmax(bad))
        raise InvalidData("%s, record %d (index %r): the weight %r is %s; weights are 0 or more"
                          % (source, i + 1, df.index[i], float(w[i]),
                             "negative" if np.isfinite(w[i]) else "not finite"))
    return w, name, frame, absent


def fit_frame(df, response, covariates=None, *, missing="error", factors=None, reference=None,
              offset=None, level=0.95, check=True, max_evaluations=200, max_iterations=150,
              source=None, threads=None, cov_type="observed", groups=None, progress=None,
              intercept=True, weights=None, method="ml"):
    """Fits the column ``response`` of a pandas DataFrame on ``covariates``.

    The frame's columns go to the library's formula engine, the batch
    command's coding: numeric columns enter as they are; text, bool and
    Categorical columns (and numeric columns listed in ``factors``) as
    treatment contrasts named ``COL[T.level]``, the levels in byte order of
    their text (those of a number in numeric order), the first level the
    reference unless ``reference`` names another; a Categorical's
    reference is its first category among the records used. The
    covariates keep the order given, as the batch command's ``-x`` does.

    Parameters
    ----------
    df : pandas.DataFrame
        The data; the columns the fit uses need names of their own.
    response : label, str or int
        The response's column: its label, its label's text, or its 1-based
        number.
    covariates : sequence of labels, optional
        The covariates in order; default every other column, in the frame's
        order.
    missing : {"error", "drop"}, default "error"
        Missing values (NaN, None, pd.NA, NaT and the texts "", NA, NaN, nan,
        ., null, NULL) raise InvalidData with "error"; with "drop" the
        records holding one are dropped, counted in ``records_dropped`` and
        told by a DroppedRecordsWarning; the result's series keep the
        frame's index, so they align with it.
    factors : sequence of labels, optional
        Numeric columns to code as factors.
    reference : dict, optional
        {column: level}: the reference level of a factor.
    offset : label, optional
        A column of numbers added to the mean with coefficient 1 (the batch
        command's ``--offset``).
    level, check, max_evaluations, max_iterations, source, threads, cov_type, progress
        As for ``fit``.
    groups : label or array_like, optional
        For cov_type="cluster": a column label, or one label per row of the
        frame (those of dropped rows are left out with them).
    intercept : bool, default True
        False fits the model without an intercept, as the formula
        ``response ~ covariates - 1`` does (see ``FitResult.location_shift``;
        the skewness check of such a model is not made).
    weights : label or array_like, optional
        Case weights: a column of numbers (not then a covariate, nor taken
        by ``.``), or one number per row; each 0 or more (the batch
        command's ``--weights``). A missing weight is a missing value; the
        rows of weight 0 are dropped, counted in ``records_dropped`` and
        ``records_zero_weight``. Integer weights fit as the rows repeated
        that many times.

    Returns
    -------
    FitResult

    Raises
    ------
    InvalidData
        A column that is not there or is named twice, a missing value with
        ``missing="error"``, complex numbers, a factor of one level, ...
    TypeError
        An argument of the wrong type.
    """
    if not isinstance(intercept, (bool, np.bool_)):
        raise TypeError("intercept must be True or False, not %s" % _type_name(intercept))
    return _fit_frame(df, None, response, covariates, missing, factors, reference, offset,
                      level, check, max_evaluations, max_iterations, source, threads, cov_type,
                      groups, progress, bool(intercept), weights, method)


def _fit_frame(df, formula, response, covariates, missing, factors, reference, offset, level,
               check, max_evaluations, max_iterations, source, threads, cov_type, groups,
               progress, intercept=True, weights=None, method="ml"):
    max_evaluations, max_iterations, level, check, threads = _fit_options(
        max_evaluations, max_iterations, check, level, threads)
    if not isinstance(missing, str):
        raise TypeError('missing must be "error" or "drop", not %s' % _type_name(missing))
    source = _text(source, "source", optional=True)
    for value, what in ((covariates, "covariates"), (factors, "factors")):
        if value is not None and not isinstance(value, str) and not hasattr(value, "__iter__"):
            raise TypeError("%s must be a column label or a list of them, not %s"
                            % (what, _type_name(value)))
    if isinstance(factors, str):
        factors = [factors]
    if reference is not None and not hasattr(reference, "items"):
        raise TypeError("reference must be a dict {column: level}, not %s" % _type_name(reference))
    name = FRAME_SOURCE if source is None else str(source)
    import pandas as pd
    if weights is not None and not isinstance(df, pd.DataFrame):
        raise InvalidData("fit_frame needs a pandas DataFrame, not %s" % type(df).__name__)
    if groups is not None:
        if isinstance(groups, str) or not hasattr(groups, "__len__"):
            groups = df[groups]
        labels = np.asarray(groups, dtype=object).ravel()
        if len(labels) != len(df):
            raise InvalidData("groups hold %d labels for a frame of %d records"
                              % (len(labels), len(df)))
        groups = labels
    w = None
    frame = df
    weights_name = ""
    zero = 0
    before = 0
    if weights is not None:
        # Rows of a missing weight leave before the design is made.
        w, weights_name, frame, absent = _frame_weights(df, weights, missing, name)
        if absent.any():
            frame = frame.loc[~absent]
            w = w[~absent]
            if groups is not None:
                groups = groups[~absent]
            before = int(absent.sum())
    d, coding, rows = _frame_design(frame, formula, response, covariates, missing, factors,
                                    reference, offset, name, intercept)
    if groups is not None and len(d["dropped"]):
        groups = np.delete(groups, d["dropped"])
    dropped = len(d["dropped"]) + before
    if w is not None:
        if len(d["dropped"]):
            w = np.delete(w, d["dropped"])
        positive = w > 0
        zero = int((~positive).sum())
        if zero == len(w):
            raise InvalidData("%s: every record has weight 0 (%s)" % (name, weights_name))
        if zero:
            # Rows of weight 0 are dropped as the batch command drops them.
            d = dict(d)
            d["design"] = np.asfortranarray(d["design"][positive])
            if d["offset"] is not None:
                d["offset"] = np.asarray(d["offset"])[positive]
            rows = rows[positive]
            w = w[positive]
            if groups is not None:
                groups = groups[positive]
            dropped += zero
    return _fit_of(d, coding, rows, dropped, missing, level, check, max_evaluations,
                   max_iterations, name, threads, cov_type, groups, progress, w, weights_name,
                   zero, method)


def fit_formula(formula, df, *, missing="error", factors=None, reference=None, offset=None,
                level=0.95, check=True, max_evaluations=200, max_iterations=150, source=None,
                threads=None, cov_type="observed", groups=None, progress=None, weights=None,
                method="ml"):
    """Fits a model formula on a pandas DataFrame, as the batch command fits
    it on the frame's table.

    Parameters
    ----------
    formula : str
        "y ~ a + b" in patsy's and R's grammar (the batch command's
        ``--help`` gives it): ``+``, ``-``, ``:``, ``*``, ``/``, ``(...)^2``,
        ``.`` for every column not named otherwise, backquotes or
        ``Q('name')``, functions of numbers (``np.log(x)``, ``log(x)``,
        ``sqrt``, ``exp``, ...), ``I(expr)``, ``C(x)`` and
        ``C(x, Treatment(reference='b'))``, ``offset(t)``. The parameter
        names are patsy's column names for the same formula, the constant
        named "(Intercept)".
    df : pandas.DataFrame
        The data.
    missing, factors, reference, offset, level, check, max_evaluations, max_iterations, source, threads, cov_type, groups, progress, weights, method
        As for ``fit_frame``.

    Returns
    -------
    FitResult
        With ``formula`` and ``terms`` in its JSON report, as the batch
        command's.
    """
    formula = _text(formula, "formula")
    return _fit_frame(df, formula, None, None, missing, factors, reference, offset, level,
                      check, max_evaluations, max_iterations, source, threads, cov_type, groups,
                      progress, weights=weights, method=method)
