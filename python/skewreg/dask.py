"""Fits on Dask collections: the records stay on the workers, only sums travel.

    import dask.dataframe as dd
    import skewreg.dask
    ddf = dd.read_parquet("claims/*.parquet")
    result = skewreg.dask.fit(ddf, formula="log(cost) ~ age + C(region)")
    print(result.summary())

The design of each partition is formed on its worker by the library's
formula engine, with the factors' levels agreed across all partitions
first (one pass), and kept there (``persist``). The minimizer runs here, in
the client's process; each evaluation of the likelihood is one task per
partition that returns that partition's sums (a few hundred bytes for a
model of a few columns), and the sums are added here in partition order,
so one division into partitions always gives the same bits. The result is
the in-memory module's ``FitResult``, with its summary, JSON and the
inference of the in-memory fit; ``resid``, ``fittedvalues`` and the other
residual columns are dask series on the partitions' own index.

Not yet on a cluster: the skewness check (a result asked for it reports it
unchecked), cluster-robust and profile intervals, case weights, the plot,
and designs whose columns the in-memory fit would centre, rescale or
reduce (a message says which); fit those in memory.

Importing skewreg never imports dask; this module needs python3-dask and,
for a cluster, python3-distributed.
"""

import numpy as np

import skewreg
from skewreg import _skewreg, InvalidData

__all__ = ["fit", "fit_array", "DaskFitResult"]

DASK_SOURCE = "dask frame"
DASK_ARRAY_SOURCE = "dask arrays"
# Rows taken from the first partitions to learn the frame's columns and
# coding before the levels pass.
SAMPLE_ROWS = 256


def _dask():
    try:
        import dask
        import dask.dataframe
    except ImportError:
        raise ImportError("skewreg.dask needs dask (Debian: python3-dask, and "
                          "python3-distributed for a cluster)") from None
    return dask


# ---- The tasks run on the workers -------------------------------------------

def _complete_rows(part, coding):
    """The rows of a pandas partition without a missing value in the columns
    the fit uses, as the formula engine judges them."""
    keep = np.ones(len(part), dtype=bool)
    names = [str(c) for c in part.columns]
    for c in coding["columns"]:
        v = skewreg._column(part.iloc[:, names.index(c)], c, coding["source"])
        keep &= ~(np.isnan(v) if isinstance(v, np.ndarray) else v[0] < 0)
    return keep


def _part_levels(part, coding, drop):
    """The levels of each factor present in a partition's records used."""
    if len(part) == 0:
        return {}
    if drop:
        part = part[_complete_rows(part, coding)]
    names = [str(c) for c in part.columns]
    found = {}
    for c in coding["levels"]:
        v = skewreg._column(part.iloc[:, names.index(c)], c, coding["source"])
        if isinstance(v, np.ndarray):
            found[c] = np.unique(v[~np.isnan(v)]).tolist()
        else:
            found[c] = [v[1][j] for j in np.unique(v[0][v[0] >= 0])]
    return found


def _part_design(part, coding, drop):
    """A partition's packed design (the constant, the covariates, the
    response less the offset), its index and its count of records dropped."""
    dropped = 0
    if drop and len(part):
        keep = _complete_rows(part, coding)
        dropped = int(len(part) - keep.sum())
        part = part[keep]
    k = len(coding["covariate_names"])
    if len(part) == 0:
        return np.zeros((0, k + 2), order="F"), part.index, dropped
    X, y, _ = skewreg._new_design(coding, part, True)
    return _skewreg._pack(X, y), part.index, dropped


def _array_design(x, y):
    x = np.asarray(x, dtype=np.float64)
    if x.ndim == 1:
        x = x[:, None]
    return _skewreg._pack(x, np.asarray(y, dtype=np.float64).ravel()), None, 0


def _shape(held):
    return held[0].shape[0], held[2]


def _sums(held, kind, point, at_zero, threads):
    return _skewreg._part_sums(kind, held[0], point, at_zero, threads)


def _residual_columns(held, fitted):
    design = held[0]
    k = design.shape[1] - 2
    columns = fitted.residuals(design[:, 1:k + 1], design[:, k + 1])
    import pandas as pd
    index = held[1] if held[1] is not None else pd.RangeIndex(design.shape[0])
    return pd.DataFrame({"fitted": columns["fitted"], "residual": columns["residuals"],
                         "standardized": columns["standardized"],
                         "quantile": columns["quantile"]}, index=index)


# ---- The host of the library's analysis -------------------------------------

class _Host:
    """The partitions' designs held on the workers, and the passes over them:
    each one task per partition, the sums added here in partition order."""

    def __init__(self, held, covariates, threads):
        self._held = held
        self._k = covariates
        self._threads = threads
        self.evaluations = 0

    def _run(self, kind, point=(), at_zero=False):
        dask = _dask()
        tasks = [dask.delayed(_sums, pure=True)(h, kind, list(point), bool(at_zero),
                                                  self._threads) for h in self._held]
        parts = dask.compute(*tasks)
        self.evaluations += 1
        return parts

    def _added(self, parts):
        total = np.array(parts[0], dtype=np.float64, copy=True)
        for s in parts[1:]:
            total += s  # element by element, in partition order
        return total

    def moments(self):
        parts = self._run("moments")
        m = self._k + 2  # the columns' largest magnitudes close the layout
        total = np.array(parts[0], dtype=np.float64, copy=True)
        for s in parts[1:]:
            total[:-m] += s[:-m]
            total[-m:] = np.maximum(total[-m:], s[-m:])
        return total.tolist()

    def residual_powers(self, beta):
        return self._added(self._run("residual_powers", beta)).tolist()

    def deviance(self, cp):
        return self._added(self._run("deviance", cp)).tolist()

    def derivatives(self, cp, at_zero):
        return self._added(self._run("derivatives", cp, at_zero)).tolist()

    def score_outer(self, cp):
        return self._added(self._run("score_outer", cp)).tolist()


class DaskFitResult(skewreg.FitResult):
    """A ``FitResult`` of records held in partitions: every number, the
    summary and the JSON as in memory; the residual columns as dask series
    (``resid``, ``fittedvalues``, ``resid_standardized``, ``resid_quantile``,
    ``residuals()`` a dask DataFrame), formed on the workers."""

    def __init__(self, fitted, source, coding, held, evaluations):
        super().__init__(fitted, source, coding)
        self._held = held
        #: Passes over the partitions the fit made (each one task a partition).
        self.passes = evaluations

    def _frame_of_residuals(self):
        dask = _dask()
        import dask.dataframe as dd
        import pandas as pd
        meta = pd.DataFrame({c: pd.Series(dtype=np.float64)
                             for c in ("fitted", "residual", "standardized", "quantile")})
        parts = [dask.delayed(_residual_columns)(h, self._fit) for h in self._held]
        return dd.from_delayed(parts, meta=meta)

    @property
    def fittedvalues(self):
        """Fitted means x·beta (a dask Series)."""
        return self._frame_of_residuals()["fitted"]

    @property
    def resid(self):
        """Residuals y - x·beta (a dask Series)."""
        return self._frame_of_residuals()["residual"]

    @property
    def resid_standardized(self):
        """Residuals divided by sigma (a dask Series)."""
        return self._frame_of_residuals()["standardized"]

    @property
    def resid_quantile(self):
        """Quantile residuals under the fitted distribution (a dask Series)."""
        return self._frame_of_residuals()["quantile"]

    def residuals(self, X=None, y=None):
        """The records fitted: a dask DataFrame (fitted, residual,
        standardized, quantile); new records as the in-memory result takes
        them."""
        if X is None and y is None:
            return self._frame_of_residuals()
        return super().residuals(X, y)

    def plot_svg(self):
        raise InvalidData("the plot needs the records in memory: fit them with skewreg.fit_formula")

    @property
    def design(self):
        """None: the design stays on the workers."""
        return None

    def __reduce__(self):
        return (skewreg._restore, (self._fit, self.source, self._coding, None, None))


# ---- The fits ------------------------------------------------------------------

def _options(max_evaluations, max_iterations, check, level, threads, weights):
    if weights is not None:
        raise InvalidData("skewreg.dask does not take case weights yet: fit in memory")
    max_evaluations, max_iterations, level, check, _ = skewreg._fit_options(
        max_evaluations, max_iterations, check, level, 1)
    threads = 1 if threads is None else skewreg._integer(threads, "threads", 1)
    return max_evaluations, max_iterations, level, check, threads


def _analyze(held, k, names, response, source, coding, options, cov_type, formula, terms,
             offset, missing):
    dask = _dask()
    max_evaluations, max_iterations, level, check, threads = options
    held = list(dask.persist(*held))
    shapes = dask.compute(*[dask.delayed(_shape)(h) for h in held])
    records = int(sum(s[0] for s in shapes))
    dropped = int(sum(s[1] for s in shapes))
    if records == 0:
        raise InvalidData("%s: holds no records" % source)
    host = _Host(held, k, threads)
    fitted = _skewreg._analyze_partitioned(
        host, records, list(names), response, max_evaluations, max_iterations, level, dropped,
        missing, check, skewreg._text(cov_type, "cov_type"), formula, list(terms), offset)
    result = DaskFitResult(fitted, source, coding, held, host.evaluations)
    skewreg._warn(result, stacklevel=4)
    return result


def fit(ddf, formula=None, *, response=None, covariates=None, missing="error", factors=None,
        reference=None, offset=None, level=0.95, check=True, max_evaluations=200,
        max_iterations=150, source=None, threads=None, cov_type="observed", weights=None):
    """Fits a dask DataFrame as ``skewreg.fit_formula`` (with ``formula``) or
    ``skewreg.fit_frame`` (with ``response`` and ``covariates``) fits a
    pandas one, with the records left on the workers.

    Parameters
    ----------
    ddf : dask.dataframe.DataFrame
        The data; the computation runs on the default scheduler (the
        ``distributed.Client`` made last, when there is one).
    formula, response, covariates, missing, factors, reference, offset, level, check, max_evaluations, max_iterations, source, cov_type
        As for ``skewreg.fit_formula`` and ``skewreg.fit_frame``; cov_type
        "observed", "robust" or "robust-hc1".
    threads : int, optional
        Threads each partition's task sums on (default 1: a worker runs as
        many tasks at once as it has threads).
    weights : None
        Case weights are not taken yet.

    Returns
    -------
    DaskFitResult
    """
    _dask()
    import pandas as pd
    options = _options(max_evaluations, max_iterations, check, level, threads, weights)
    name = DASK_SOURCE if source is None else str(source)
    if formula is None and response is None:
        raise InvalidData("skewreg.dask.fit needs a formula or a response")
    drop = missing == "drop"
    # The coding of a sample, then the levels of every partition, then the
    # coding of one record for each level seen anywhere.
    sample = ddf.head(SAMPLE_ROWS, npartitions=-1, compute=True)
    if len(sample) == 0:
        raise InvalidData("%s: holds no records" % name)
    d, coding, _ = skewreg._frame_design(sample, formula, response, covariates, missing,
                                         factors, reference, offset, name)
    dask = _dask()
    if coding["levels"]:
        found = dask.compute(*[dask.delayed(_part_levels)(p, coding, drop)
                               for p in ddf.to_delayed()])
        seen = {c: [] for c in coding["levels"]}
        for f in found:
            for c, levels in f.items():
                seen[c].extend(levels)
        seen = {c: list(dict.fromkeys(v)) for c, v in seen.items()}
        keep = _complete_rows(sample, coding) if drop else np.ones(len(sample), dtype=bool)
        first = sample[keep].iloc[[0]] if keep.any() else sample.iloc[[0]]
        width = max([len(v) for v in seen.values()] + [1])
        prototype = first.loc[first.index.repeat(width)].reset_index(drop=True)
        labels = [str(x) for x in prototype.columns]
        for c, levels in seen.items():
            if not levels:
                continue
            at = labels.index(c)
            column = [levels[i % len(levels)] for i in range(width)]
            prototype.isetitem(at, pd.Series(column, dtype=sample.iloc[:, at].dtype))
        d, coding, _ = skewreg._frame_design(prototype, formula, response, covariates, missing,
                                             factors, reference, offset, name)
    held = [dask.delayed(_part_design)(p, coding, drop) for p in ddf.to_delayed()]
    with_formula = bool(coding["formula"])
    return _analyze(held, len(coding["covariate_names"]), d["covariate_names"],
                    d["response_name"], name, coding, options, cov_type,
                    d["formula"] if with_formula else "", d["terms"] if with_formula else [],
                    d["offset_name"], missing)


def fit_array(X, y, *, names=None, response="y", level=0.95, check=True, max_evaluations=200,
              max_iterations=150, source=None, threads=None, cov_type="observed", weights=None):
    """Fits dask arrays X (n x k, chunked by rows only) and y (n, chunked as
    X's rows) as ``skewreg.fit`` fits numpy ones; each chunk of rows is a
    partition.

    Returns
    -------
    DaskFitResult
    """
    dask = _dask()
    import dask.array as da
    options = _options(max_evaluations, max_iterations, check, level, threads, weights)
    X = da.asarray(X)
    y = da.asarray(y)
    if X.ndim == 1:
        X = X[:, None]
    if X.ndim != 2 or y.ndim != 1 or X.shape[0] != y.shape[0]:
        raise InvalidData("X must be n x k and y hold n values")
    if len(X.chunks[1]) != 1:
        X = X.rechunk({1: -1})
    y = y.rechunk((X.chunks[0],))
    k = X.shape[1]
    names = ["x%d" % (j + 1) for j in range(k)] if names is None else \
        skewreg._covariate_names(names, k)
    xs = X.to_delayed().ravel()
    ys = y.to_delayed().ravel()
    held = [dask.delayed(_array_design)(a, b) for a, b in zip(xs, ys)]
    name = DASK_ARRAY_SOURCE if source is None else str(source)
    return _analyze(held, k, names, skewreg._text(response, "response"), name, None, options,
                    cov_type, "", [], "", "error")

