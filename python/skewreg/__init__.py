"""Linear regression with skew-normal errors, fitted by maximum likelihood.

The Python face of the skewreg library: the fit of numpy arrays
(``fit``), of pandas data frames (``fit_frame``, ``fit_formula``) and of data
tables read as the batch command reads them (``read_table``, ``fit_table``),
each giving a ``FitResult`` with the numbers of the batch command's JSON
report, its summary table, residuals, predictions and diagnostic page.

    >>> import pandas as pd, skewreg
    >>> df = pd.read_csv("data.csv")
    >>> r = skewreg.fit_formula("y ~ dose + group", df)
    >>> print(r.summary())
    >>> r.params["gamma1"], r.standard_errors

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
once; each fit gives the result it gives alone.
"""

import json
import math
import warnings

import numpy as np

from . import _skewreg
from ._skewreg import Error, FitError, InputError, InvalidData, NoStorage

__all__ = [
    "fit", "fit_frame", "fit_formula", "fit_table", "read_table", "parse_formula",
    "FitResult", "SkewnessCheck", "Table",
    "Error", "InvalidData", "InputError", "FitError", "NoStorage",
    "FitWarning", "ConvergenceWarning", "BoundaryWarning", "UncheckedWarning", "AliasedWarning",
    "DroppedRecordsWarning",
]

__version__ = "1.0.0"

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

class FitResult:
    """One fit: the numbers of the batch command's JSON report as attributes.

    Vectors (numpy float64) run over ``parameter_names`` (alias ``names``):
    ``estimates``, ``standard_errors``, ``z``, ``p_values``, ``direct``
    (location(1:p), scale omega, shape lambda), ``direct_standard_errors``,
    ``aliased`` (bool), ``gradient``, ``start``; matrices ``covariance``,
    ``information`` (parameters x parameters) and ``confidence_intervals``
    (parameters x 2, at ``level``). ``params`` maps each parameter's name to
    its estimate. Scalars: ``log_likelihood``, ``aic``, ``bic``,
    ``normal_log_likelihood``, ``gradient_sum_of_squares``, ``converged``,
    ``convergence``, ``code``, ``code_meaning``, ``iterations``,
    ``function_evaluations``, ``gradient_evaluations``, ``records``,
    ``records_dropped``, ``degrees_of_freedom``; tests ``lr_test`` and
    ``wald_test_gamma1`` as dicts (statistic, df, p_value).
    ``reported_converged``: whether the point reported counts as converged
    (the batch command's exit status 1 when not): the minimization that ends
    there converged, or it is the half-normal limit, computed exactly.
    ``skewness_check`` is the ``SkewnessCheck`` of the fit (None when the
    fit was made with ``check=False``). The attributes are those of the
    point reported, as the JSON report gives them: the point the check
    chose (also ``skewness_check.reported``), or the fit's own when the
    check was not asked for or could not be made.
    """

    def __init__(self, fit, source, coding=None):
        self._fit = fit
        self.source = source
        self._coding = coding
        fields = fit.fields()
        check = fields.pop("check")
        for key, value in fields.items():
            setattr(self, key, value)
        self.names = self.parameter_names
        self.params = dict(zip(self.parameter_names, self.estimates.tolist()))
        self.skewness_check = None if check is None else SkewnessCheck(check, source, coding)

    @property
    def verdict(self):
        """How the fit ended, in words: 'converged' or the minimizer's stop."""
        return "converged" if self.converged else "not converged: " + self.code_meaning

    def summary(self):
        """The summary table of the batch command's --format summary."""
        return self._fit.summary(self.source)

    def to_json(self):
        """The batch command's --format json object, as text."""
        return self._fit.to_json()

    def to_dict(self):
        """The JSON object parsed (values that are not finite are None)."""
        return json.loads(self.to_json())

    def residuals(self, X=None, y=None):
        """Fitted means, residuals, standardized and quantile residuals.

        Without arguments, of the data fitted; else of covariates X (as the
        fit took them: an array, or a data frame for a frame's fit) and
        responses y. A pandas DataFrame when pandas is available, a dict of
        arrays otherwise.
        """
        if X is not None and self._coding is not None and _is_frame(X):
            if y is None:
                y = X[self._coding.response]
            X = self._coding.covariates(X)
        elif X is None and y is not None and self.covariates == 0:
            X = np.empty((len(np.asarray(y)), 0))
        columns = self._fit.residuals(X, y)
        return _frame_or_dict(columns)

    def predict(self, X=None, records=None):
        """The fitted means x·beta of new records: X as the fit took it
        (n x k array, or a data frame for a frame's fit); with no covariates,
        ``records`` says how many."""
        if X is not None and self._coding is not None and _is_frame(X):
            X = self._coding.covariates(X)
        if X is None:
            if records is None:
                raise InvalidData("predict needs X, or records for a fit without covariates")
            X = np.empty((int(records), 0))
        return self._fit.predict(X, -1 if records is None else int(records))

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
        lines.append("  log-likelihood %.10g>" % self.log_likelihood)
        return "\n".join(lines)


class SkewnessCheck:
    """The check of a fit's skewness: the profile log-likelihood of gamma1
    over the whole admitted region, the verdict where the supremum lies and
    the profile-likelihood interval.

    ``verdict``: "interior" (the supremum is an interior maximum),
    "boundary" (the likelihood rises towards gamma1 = ±0.995271746431, the
    half-normal limit; the batch command's exit status 5) or "unchecked"
    (the check could not be made: ``reason`` is the sentence the summary
    and the JSON report print, ``status`` and ``message`` the library's
    failure; exit status 6, an UncheckedWarning).
    ``supremum_log_likelihood``, ``supremum_gamma1``; ``refitted``: a higher
    interior maximum than the fit's was found and refitted;
    ``profile_gamma1``, ``profile_log_likelihood`` (arrays, increasing
    gamma1, the half-normal limits at both ends); ``level``, ``interval``
    (lower, upper) and ``interval_pieces``; ``at_limit``: the point chosen is
    the half-normal limit; ``reported``: that point as a FitResult.
    """

    def __init__(self, fields, source, coding):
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
        self.reported = FitResult(fields["reported"], source, coding)

    def __repr__(self):
        if self.verdict == "unchecked":
            return "<skewreg.SkewnessCheck unchecked: %s>" % self.reason
        return ("<skewreg.SkewnessCheck %s, supremum %.10g at gamma1 = %.6g%s, %g%% interval "
                "[%.6g, %.6g]>" % (self.verdict, self.supremum_log_likelihood,
                                   self.supremum_gamma1, ", refitted" if self.refitted else "",
                                   100 * self.level, self.interval[0], self.interval[1]))


def _frame_or_dict(columns):
    try:
        import pandas as pd
    except ImportError:
        return columns
    return pd.DataFrame(columns)


def _is_frame(obj):
    return hasattr(obj, "columns") and hasattr(obj, "iloc")


def _warn(result, stacklevel=3):
    if result.records_dropped:
        warnings.warn("%d record%s with a missing value dropped" % (
            result.records_dropped, "" if result.records_dropped == 1 else "s"),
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
                      "(log-likelihood %.10g there, %.10g at the fit); see skewness_check"
                      % (c.supremum_gamma1, c.supremum_log_likelihood, result.log_likelihood),
                      BoundaryWarning, stacklevel=stacklevel)
    elif c.refitted:
        warnings.warn("the skewness check found a higher maximum than the fit's (log-likelihood "
                      "%.10g at gamma1 = %.6g); see skewness_check.reported"
                      % (c.supremum_log_likelihood, c.supremum_gamma1), FitWarning,
                      stacklevel=stacklevel)


def _finish(fit_object, source, coding=None):
    result = FitResult(fit_object, source, coding)
    _warn(result, stacklevel=4)
    return result


# ---- Arrays ---------------------------------------------------------------

def fit(X, y, *, names=None, response="y", max_evaluations=200, max_iterations=150,
        check=True, level=0.95, source=None, threads=1):
    """Fits y = X·beta + e with skew-normal errors e.

    X: n x k numbers (any memory order; None or shape (n, 0) for the
    constant alone), y: n numbers. names: the k covariates' names (default:
    the columns of a data frame X, else x1, ..., xk); response: the
    response's name; level: of the confidence intervals; check: run the
    check of the skewness (``skewness_check``, BoundaryWarning); threads: how
    many threads the fit may use (default 1; results do not depend on it).
    The arrays are copied once, into the library's packed design.
    """
    if names is None and _is_frame(X):
        names = list(X.columns)
    names = [] if names is None else [str(n) for n in names]
    design = _skewreg._pack(X, y)
    fitted = _skewreg._fit_design(design, names, str(response), int(max_evaluations),
                                  int(max_iterations), float(level), 0, "error", bool(check),
                                  int(threads))
    return _finish(fitted, ARRAYS_SOURCE if source is None else str(source))


# ---- Tables read as the batch command reads them ----------------------------

class Table:
    """A data table as the batch command reads it: ``X`` (n x k covariates,
    factors coded), ``y`` (n responses), ``names`` (the k covariate names),
    ``response``, ``records_dropped``, ``dropped`` (0-based indices among the
    records read), ``lines`` (the 1-based line of every record read),
    ``header``, ``separator`` and the packed ``design`` (n x (k+2))."""

    def __init__(self, d, source):
        self.design = d["design"]
        k = self.design.shape[1] - 2
        self.X = self.design[:, 1:k + 1]
        self.y = self.design[:, k + 1]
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


def _read(path, text, source, formula, response, predictors, covariates, records, header,
          sep, missing, factors, reference):
    if formula is not None and (response is not None or predictors is not None):
        raise InvalidData("a formula goes neither with a response nor with predictors")
    if isinstance(predictors, str):
        predictors = [predictors]
    refs = [(str(k), str(v)) for k, v in (reference or {}).items()]
    return _skewreg._read_table(
        "" if path is None else str(path), text, source, formula or "",
        "" if response is None else str(response),
        [str(p) for p in (predictors or [])], -1 if covariates is None else int(covariates),
        0 if records is None else int(records), header, sep, missing,
        [str(f) for f in (factors or [])], refs)


def read_table(path=None, *, text=None, formula=None, response=None, predictors=None,
               covariates=None, records=None, header=None, sep="auto", missing="error",
               factors=None, reference=None):
    """Reads a data table (a file, or ``text`` in memory) as the batch command
    does, with its options: ``formula`` ("y ~ a + b"), ``response``,
    ``predictors`` (list), ``covariates`` (K), ``records`` (at most N),
    ``header`` (True/False/None: detected), ``sep`` (",", ";", "tab",
    "blanks", "auto"), ``missing`` ("error"/"drop"), ``factors`` (numeric
    columns to code as factors), ``reference`` ({column: level}).
    Gives a ``Table``; ``X, y = read_table(...)`` unpacks it."""
    if (path is None) == (text is None):
        raise InvalidData("read_table needs a path or a text, one of them")
    source = str(path) if text is None else "text"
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
              max_iterations=150, check=True, source=None, threads=1):
    """The batch command's fit of a data table: read_table's options, then
    the fit; the result's numbers are those of ``skewreg --format json``."""
    if (path is None) == (text is None):
        raise InvalidData("fit_table needs a path or a text, one of them")
    name = (str(path) if path != "-" else "standard input") if text is None else "text"
    d = _read(path, text, name, formula, response, predictors, covariates, records,
              header, sep, missing, factors, reference)
    fitted = _skewreg._fit_design(d["design"], d["covariate_names"], d["response_name"],
                                  int(max_evaluations), int(max_iterations), float(level),
                                  int(d["records_dropped"]), missing, bool(check), int(threads))
    return _finish(fitted, name if source is None else str(source))


def parse_formula(formula):
    """(response, terms) of a model formula; a term None stands for `.`."""
    return _skewreg._parse_formula(str(formula))


# ---- Data frames ------------------------------------------------------------

def _shown(name):
    return '"%s"' % name


def _level_name(value):
    """A factor level's name as a data table would write it."""
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return "True" if value else "False"
    if isinstance(value, (float, np.floating)):
        return _skewreg._number_name(float(value))
    return str(value)


def _byte_order(names):
    return sorted(names, key=lambda s: s.encode("utf-8", "surrogatepass"))


def _is_number(v):
    return isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))


class _Factor:
    """A covariate coded as treatment contrasts: its levels in order, the
    reference, and the names of its 0/1 columns."""

    def __init__(self, label, name, levels, reference):
        self.label, self.name, self.levels, self.reference = label, name, levels, reference
        self.index = {lv: i for i, lv in enumerate(levels)}
        self.column_names = ["%s[T.%s]" % (name, lv) for i, lv in enumerate(levels)
                             if i != reference]

    def columns(self, level_names, where):
        codes = np.fromiter((self.index.get(v, -1) for v in level_names), dtype=np.int64,
                            count=len(level_names))
        if (codes < 0).any():
            bad = level_names[int(np.argmax(codes < 0))]
            raise InvalidData("%s: column %s has the level %s, which the fit did not see; the "
                              "levels are %s" % (where, _shown(self.name), _shown(bad),
                                                 ", ".join(map(_shown, self.levels))))
        out = []
        for i in range(len(self.levels)):
            if i != self.reference:
                out.append((codes == i).astype(np.float64))
        return out


class _Coding:
    """How a frame's columns enter the design: each covariate as a number
    or as a factor, and the response."""

    def __init__(self, response, response_name, entries, source):
        self.response, self.response_name, self.entries, self.source = (
            response, response_name, entries, source)

    @property
    def names(self):
        out = []
        for e in self.entries:
            out.extend([e.name] if isinstance(e, _Number) else e.column_names)
        return out

    def covariates(self, df):
        """The design's covariate columns (n x k, column order) of a frame
        holding the same columns; a missing value is an error."""
        n = len(df)
        cols = []
        for e in self.entries:
            s = df[e.label]
            mask = _missing_mask(s)
            if mask.any():
                i = int(np.argmax(mask))
                raise InvalidData("%s: record %d, column %s: a missing value"
                                  % (FRAME_SOURCE, i + 1, _shown(e.name)))
            if isinstance(e, _Number):
                cols.append(_numbers(s, e.name, FRAME_SOURCE))
            else:
                cols.extend(e.columns(_level_names(s), FRAME_SOURCE))
        X = np.empty((n, len(cols)), order="F")
        for j, c in enumerate(cols):
            X[:, j] = c
        return X


class _Number:
    def __init__(self, label, name):
        self.label, self.name = label, name


def _missing_mask(s):
    import pandas as pd
    mask = np.asarray(pd.isna(s), dtype=bool)
    if s.dtype == object or pd.api.types.is_string_dtype(s.dtype):
        text = np.fromiter((isinstance(v, str) and v.strip() in MISSING_TEXTS for v in s),
                           dtype=bool, count=len(s))
        mask = mask | text
    return mask


def _numeric_column(s):
    """Whether a frame's column holds numbers (a text or bool column, or a
    Categorical, is a factor)."""
    import pandas as pd
    dt = s.dtype
    if isinstance(dt, pd.CategoricalDtype) or pd.api.types.is_bool_dtype(dt):
        return False
    if pd.api.types.is_numeric_dtype(dt):
        return True
    if dt == object:
        values = [v for v in s if not (v is None or v is pd.NA or
                                       (isinstance(v, float) and math.isnan(v)))]
        return bool(values) and all(_is_number(v) for v in values)
    return False


def _numbers(s, name, source):
    import pandas as pd
    if s.dtype == object:
        v = np.array([float(x) for x in s], dtype=np.float64)
    else:
        v = s.to_numpy(dtype=np.float64, na_value=np.nan) if isinstance(
            s.dtype, pd.api.extensions.ExtensionDtype) else np.asarray(s, dtype=np.float64)
    bad = ~np.isfinite(v)
    if bad.any():
        i = int(np.argmax(bad))
        raise InvalidData("%s: record %d, column %s: %s is not a finite number"
                          % (source, i + 1, _shown(name), _skewreg._number_name(v[i])))
    return v


def _level_names(s):
    import pandas as pd
    if isinstance(s.dtype, pd.CategoricalDtype):
        cats = [_level_name(c) for c in s.cat.categories]
        codes = np.asarray(s.cat.codes)
        return [cats[c] if c >= 0 else None for c in codes]
    return [_level_name(v) for v in s]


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


def _frame_design(df, response, covariates, missing, factors, reference, source):
    """The packed design of a frame, its coding and the records dropped."""
    import pandas as pd
    if not isinstance(df, pd.DataFrame):
        raise InvalidData("fit_frame needs a pandas DataFrame, not %s" % type(df).__name__)
    if missing not in ("error", "drop"):
        raise InvalidData('missing must be "error" or "drop", not "%s"' % missing)
    resp = _resolve(df, response, "response", source)
    if covariates is None:
        covs = [c for c in df.columns if c != resp]
    else:
        if isinstance(covariates, str):
            covariates = [covariates]
        covs = [_resolve(df, c, "predictor", source) for c in covariates]
    for c in covs:
        if c == resp:
            raise InvalidData("%s: column %s is the response and cannot be a covariate too"
                              % (source, _shown(str(c))))
        if covs.count(c) > 1:
            raise InvalidData("%s: column %s is named more than once as a covariate"
                              % (source, _shown(str(c))))
        if str(c) in RESERVED_NAMES:
            raise InvalidData("%s: column %s has the name of the model's parameter %s; rename "
                              "the column" % (source, _shown(str(c)), _shown(str(c))))
    as_factor = set()
    for f in factors or []:
        c = _resolve(df, f, "factor", source)
        if c not in covs:
            raise InvalidData("factor %s: column %s is not a covariate" % (_shown(str(f)), _shown(str(c))))
        as_factor.add(c)
    refs = {}
    for key, level in (reference or {}).items():
        c = _resolve(df, key, "reference", source)
        if c not in covs:
            raise InvalidData("reference %s: column %s is not a covariate"
                              % (_shown(str(key)), _shown(str(c))))
        refs[c] = level

    used = covs + [resp]
    mask = np.zeros(len(df), dtype=bool)
    for c in used:
        m = _missing_mask(df[c])
        if m.any() and missing == "error":
            i = int(np.argmax(m))
            raise InvalidData('%s: record %d (index %r), column %s: a missing value (pass '
                              'missing="drop" to drop records with one)'
                              % (source, i + 1, df.index[i], _shown(str(c))))
        mask |= m
    dropped = int(mask.sum())
    if dropped == len(df):
        if len(df) == 0:
            raise InvalidData("%s: holds no records" % source)
        raise InvalidData("%s: every one of the %d records has a missing value in a column the "
                          "model uses" % (source, len(df)))
    kept = df[~mask] if dropped else df

    rs = kept[resp]
    if not _numeric_column(rs):
        raise InvalidData("%s: column %s: the response must hold numbers, not %s"
                          % (source, _shown(str(resp)), rs.dtype))
    y = _numbers(rs, str(resp), source)

    entries, columns = [], []
    for j, c in enumerate(covs):
        s = kept[c]
        name = str(c)
        numeric = _numeric_column(s)
        if numeric and c not in as_factor:
            if c in refs:
                raise InvalidData("%s: column %s is numeric: a reference level needs it coded as "
                                  "a factor (list it among the factors)" % (source, _shown(name)))
            entries.append(_Number(c, name))
            columns.append(_numbers(s, name, source))
            continue
        if numeric:
            values = _numbers(s, name, source)
            distinct = np.unique(values)
            level_values = distinct.tolist()
            levels = [_skewreg._number_name(v) for v in level_values]
            names_of = [_skewreg._number_name(v) for v in values.tolist()]
        elif isinstance(s.dtype, pd.CategoricalDtype):
            names_of = _level_names(s)
            present = set(names_of)
            levels = [lv for lv in (_level_name(x) for x in s.cat.categories) if lv in present]
            level_values = None
        else:
            names_of = _level_names(s)
            levels = _byte_order(set(names_of))
            level_values = None
        if len(levels) > MAX_FACTOR_LEVELS:
            raise InvalidData("%s: column %s: a factor with more than %d levels"
                              % (source, _shown(name), MAX_FACTOR_LEVELS))
        ref = 0
        if c in refs:
            want = refs[c]
            at = -1
            if level_values is not None:
                try:
                    at = level_values.index(float(want))
                except (TypeError, ValueError):
                    at = -1
            elif _level_name(want) in levels:
                at = levels.index(_level_name(want))
            if at < 0:
                raise InvalidData("%s: column %s: no level %s to take as the reference; the "
                                  "levels are %s" % (source, _shown(name), _shown(str(want)),
                                                     ", ".join(map(_shown, levels))))
            ref = at
        if len(levels) < 2:
            raise InvalidData("%s: column %s is coded as a factor but has a single level %s in "
                              "the records used: a factor needs two levels or more"
                              % (source, _shown(name), _shown(levels[0] if levels else "")))
        f = _Factor(c, name, levels, ref)
        entries.append(f)
        columns.extend(f.columns(names_of, source))

    coding = _Coding(resp, str(resp), entries, source)
    names = coding.names
    if len(set(names)) != len(names):
        twice = next(n for n in names if names.count(n) > 1)
        raise InvalidData("%s: two covariates of the design are named %s; rename a column"
                          % (source, _shown(twice)))
    n, k = len(y), len(columns)
    design = np.empty((n, k + 2), order="F")
    design[:, 0] = 1.0
    for j, col in enumerate(columns):
        design[:, j + 1] = col
    design[:, k + 1] = y
    return design, coding, dropped


def fit_frame(df, response, covariates=None, *, missing="error", factors=None, reference=None,
              level=0.95, check=True, max_evaluations=200, max_iterations=150, source=None,
              threads=1):
    """Fits the column ``response`` of a pandas DataFrame on ``covariates``
    (labels; default every other column, in the frame's order).

    Numeric columns enter as they are; text, bool and Categorical columns
    (and numeric columns listed in ``factors``) as treatment contrasts named
    ``COL[T.level]``: the levels of a text column in byte order of their
    text, those of a number in numeric order, those of a Categorical in its
    own category order (levels absent from the records used left out), the
    first level the reference unless ``reference`` ({column: level}) names
    another. Missing values (NaN, None, pd.NA, NaT and the texts "", NA, NaN,
    nan, ., null, NULL) raise InvalidData with ``missing="error"``; with
    ``"drop"`` the records holding one are dropped, counted in
    ``records_dropped`` and told by a DroppedRecordsWarning.
    """
    name = FRAME_SOURCE if source is None else str(source)
    design, coding, dropped = _frame_design(df, response, covariates, missing, factors,
                                            reference, name)
    fitted = _skewreg._fit_design(design, coding.names, coding.response_name,
                                  int(max_evaluations), int(max_iterations), float(level),
                                  dropped, missing, bool(check), int(threads))
    return _finish(fitted, name, coding)


def fit_formula(formula, df, **options):
    """fit_frame by a formula "y ~ a + b": the response, then the covariates
    in the formula's order; "." stands for every column not named otherwise,
    backquotes quote a name (`age years`), 1 is the constant (always
    fitted). Any other term is an error naming it. Options as fit_frame's."""
    response, terms = parse_formula(formula)
    source = FRAME_SOURCE if options.get("source") is None else str(options["source"])
    resp = _resolve(df, response, "response", source)
    named = [resp]
    resolved = []
    for t in terms:
        if t is None:
            resolved.append(None)
        else:
            c = _resolve(df, t, "term", source)
            resolved.append(c)
            named.append(c)
    covs, dot_done = [], False
    for t in resolved:
        if t is not None:
            covs.append(t)
        elif not dot_done:
            dot_done = True
            covs.extend(c for c in df.columns if c not in named)
    return fit_frame(df, resp, covs, **options)
