"""Fits on Dask collections: the records stay on the workers, only sums travel.

    import dask.dataframe as dd
    import skewreg.dask
    ddf = dd.read_parquet("claims/*.parquet")
    result = skewreg.dask.fit(ddf, formula="log(cost) ~ age + C(region)")
    print(result.summary())

The design of each partition is formed on its worker by the library's
formula engine, with the factors' levels agreed across all partitions
first (one pass), and kept there (``persist``), re-cut once so that every
partition starts at a block of 2^14 records of the whole data. The
minimizer runs here, in the client's process; each evaluation of the
likelihood is one task per partition that returns the sums of its blocks,
and the sums are added here in block order, as the in-memory fit adds
them: any division into partitions gives the in-memory bits (``exact=False``
sends each partition's totals instead, a few hundred bytes, and agrees
within the minimizer's convergence tolerance). The result is the
in-memory module's ``FitResult``, with its summary, JSON and the inference
of the in-memory fit; ``resid``, ``fittedvalues`` and the other residual
columns are dask series on the partitions' own index.

Columns the in-memory fit centres, rescales or leaves out are transformed
as it does, decided here from sums, applied once on the workers (each
partition's design replaced by its transformed one) and turned back by the
library's own code; models without an intercept are fitted on designs
without the constant.

Not yet on a cluster: the skewness check (a result asked for it reports it
unchecked), profile intervals, case weights, the plot, and designs whose
covariates the in-memory fit would orthogonalize (nearly collinear ones;
a message says so); fit those in memory.

Importing skewreg never imports dask; this module needs python3-dask and,
for a cluster, python3-distributed.
"""

import re

import numpy as np

import skewreg
from skewreg import _skewreg, InvalidData

__all__ = ["fit", "fit_array", "DaskFitResult"]

DASK_SOURCE = "dask frame"
DASK_ARRAY_SOURCE = "dask arrays"
# The deviance's sums of a block.
DEVIANCE_SUMS = 2
# Rows taken from the first partitions to learn the frame's columns.
SAMPLE_ROWS = 1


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


def _part_levels(part, columns, numeric_factors, drop, source):
    """One record of a partition for each level of each factor (a column of
    text, flags or categories, or a number the formula codes as a factor)
    among its complete records: the first that holds it (a small frame)."""
    if len(part) == 0:
        return part
    names = [str(c) for c in part.columns]
    values = {c: skewreg._column(part.iloc[:, names.index(c)], c, source) for c in columns}
    keep = np.ones(len(part), dtype=bool)
    for v in values.values():
        keep &= ~(np.isnan(v) if isinstance(v, np.ndarray) else v[0] < 0)
    if not drop:
        keep[:] = True
    rows = set()
    for c, v in values.items():
        if isinstance(v, np.ndarray) and c not in numeric_factors:
            continue
        codes = np.where(keep, v if isinstance(v, np.ndarray) else v[0], np.nan)
        _, first = np.unique(codes[keep], return_index=True)
        rows.update(int(i) for i in np.flatnonzero(keep)[first])
    return part.iloc[sorted(rows)]


def _used_columns(labels, formula, response, covariates, factors, offset):
    """The columns a fit names, and those of numbers it codes as factors."""
    labels = [str(c) for c in labels]
    if formula:
        named, every_other, _, _ = _skewreg._formula_columns(formula)
        used = list(named)
        if every_other:
            used = [c for c in labels if c not in used] + used
        coded = set(re.findall(r"\bC\(\s*`?([^,`)]+?)`?\s*[,)]", formula))
    else:
        used = [str(response)] + ([str(c) for c in covariates] if covariates is not None
                                  else [c for c in labels if c != str(response)])
        coded = set()
    if offset is not None:
        used.append(str(offset))
    coded |= {str(f) for f in ([factors] if isinstance(factors, str) else factors or [])}
    return [c for c in dict.fromkeys(used) if c in labels], coded


def _packed(X, y, constant):
    """The packed design of X and y: [1 | X | y], or [X | y] without the
    constant."""
    if constant:
        return _skewreg._pack(X, y)
    return np.asfortranarray(np.column_stack([np.asarray(X, dtype=np.float64),
                                              np.asarray(y, dtype=np.float64)]))


def _part_design(part, coding, drop, groups, constant=True):
    """A partition's packed design (the constant, the covariates, the
    response less the offset), its index, its count of records dropped and
    its records' cluster labels (or None)."""
    dropped = 0
    if drop and len(part):
        keep = _complete_rows(part, coding)
        dropped = int(len(part) - keep.sum())
        part = part[keep]
    labels = None
    if groups is not None:
        labels = np.asarray(part[groups], dtype=object)
    k = len(coding["covariate_names"])
    if len(part) == 0:
        return (np.zeros((0, k + (2 if constant else 1)), order="F"), part.index, dropped, labels,
                None)
    X, y, offset = skewreg._new_design(coding, part, True)
    return _packed(X, y, constant), part.index, dropped, labels, offset


def _array_design(x, y, constant=True):
    x = np.asarray(x, dtype=np.float64)
    if x.ndim == 1:
        x = x[:, None]
    return _packed(x, np.asarray(y, dtype=np.float64).ravel(), constant), None, 0, None, None


def _shape(held):
    return held[0].shape[0], held[2]


def _sums(held, kind, point, at_zero, threads, per_block, constant):
    return _skewreg._part_sums(kind, held[0], point, at_zero, threads, per_block=per_block,
                               constant=constant)


def _rows(held, begin, end):
    index = held[1][begin:end] if held[1] is not None else None
    labels = held[3][begin:end] if held[3] is not None else None
    offset = held[4][begin:end] if held[4] is not None else None
    return np.asfortranarray(held[0][begin:end]), index, labels, offset


def _joined(pieces):
    design = np.asfortranarray(np.concatenate([p[0] for p in pieces]))
    index = None
    if pieces[0][1] is not None:
        index = pieces[0][1].append([p[1] for p in pieces[1:]]) if len(pieces) > 1 \
            else pieces[0][1]
    labels = None
    if pieces[0][2] is not None:
        labels = np.concatenate([p[2] for p in pieces])
    offset = None
    if any(p[3] is not None for p in pieces):
        offset = np.concatenate([p[3] if p[3] is not None else np.zeros(len(p[0]))
                                 for p in pieces])
    return design, index, 0, labels, offset


def _cluster_sums(held, point, constant):
    """A partition's clusters (their labels, in the order first seen) and
    their score sums."""
    labels = held[3]
    for i, v in enumerate(labels.tolist()):
        if v is None or (isinstance(v, float) and v != v):
            raise InvalidData("groups: a record (index %r) has no cluster label"
                              % (held[1][i] if held[1] is not None else i,))
    import pandas as pd
    codes, uniques = pd.factorize(pd.Series(labels, dtype=object), sort=False)
    found, sums = _skewreg._cluster_score_sums(held[0], point, codes.astype(np.int64),
                                               constant=constant)
    return [uniques[int(c)] for c in found], sums


def _continued(held, kind, point, before, constant):
    return _skewreg._part_sums(kind, held[0], point, before=[] if before is None else before,
                               constant=constant)


def _transformed(held, means, exponents, constant):
    """A partition's design with its columns centred and rescaled as the
    fit asks (the index, labels and offset as they were)."""
    return (_skewreg._transform_part(held[0], means, exponents, constant),) + tuple(held[1:])


def _kept(held, columns):
    """A partition's design of the columns named only."""
    return (np.asfortranarray(held[0][:, columns]),) + tuple(held[1:])


def _data_columns(design, plan, kept):
    """The whole design's columns from a transformed and reduced one: v =
    m + x·2^e (exact where the centring was, as for values within a factor
    2 of the mean), the columns left out zeros."""
    columns = list(range(design.shape[1])) if kept is None else kept
    if plan is not None:
        means, exponents = plan
        design = np.column_stack([np.ldexp(design[:, j], exponents[c]) + means[c]
                                  for j, c in enumerate(columns)])
    if kept is None:
        return design
    out = np.zeros((design.shape[0], kept[-1] + 1), order="F")
    out[:, kept] = design
    return out


def _residual_columns(held, fitted, plan=None, kept=None, constant=True):
    design = _data_columns(held[0], plan, kept)
    columns = fitted.residuals(design[:, (1 if constant else 0):-1], design[:, -1])
    if held[4] is not None:  # the mean holds the offset
        columns["fitted"] = columns["fitted"] + held[4]
    import pandas as pd
    index = held[1] if held[1] is not None else pd.RangeIndex(design.shape[0])
    return pd.DataFrame({"fitted": columns["fitted"], "residual": columns["residuals"],
                         "standardized": columns["standardized"],
                         "quantile": columns["quantile"]}, index=index)


# ---- The host of the library's analysis -------------------------------------

class _Host:
    """The partitions' designs held on the workers, and the passes over them:
    each one task per partition, the sums added here in partition order."""

    def __init__(self, held, covariates, threads, exact, constant=True):
        self._held = held
        self._k = covariates
        self.constant = constant
        self._threads = threads
        self._exact = exact
        # The columns' means taken off and scale exponents divided out, once
        # the fit asked for them (None: the data's own columns).
        self.plan = None
        # The columns the partitions kept, once covariates were left out.
        self.kept = None
        self.evaluations = 0
        self.bytes_received = 0

    def _run(self, kind, point=(), at_zero=False, per_block=False):
        dask = _dask()
        tasks = [dask.delayed(_sums, pure=True)(h, kind, list(point), bool(at_zero),
                                                  self._threads, per_block, self.constant)
                 for h in self._held]
        parts = dask.compute(*tasks)
        self.evaluations += 1
        self.bytes_received += sum(p.nbytes for p in parts)
        return parts

    def _added(self, parts):
        total = np.array(parts[0], dtype=np.float64, copy=True)
        for s in parts[1:]:
            total += s  # element by element, in partition order
        return total

    def _evaluated(self, kind, width, point, at_zero=False):
        if not self._exact:
            return self._added(self._run(kind, point, at_zero)).tolist()
        # Every partition starts at a block of the whole data: its blocks'
        # sums, folded here in order, are the in-memory fit's.
        parts = self._run(kind, point, at_zero, True)
        return _skewreg._fold_sums(np.concatenate(parts), width).tolist()

    def _in_turn(self, kind, point=()):
        """The start's passes: each partition's task continues the sums of
        the partitions before it (a chain of small messages, the records
        still read where they are), so that the start is the in-memory
        one bit for bit."""
        dask = _dask()
        total = None
        for h in self._held:
            total = dask.delayed(_continued, pure=True)(h, kind, list(point), total,
                                                        self.constant)
        self.evaluations += 1
        return np.asarray(dask.compute(total)[0], dtype=np.float64).tolist()

    def moments(self):
        return self._in_turn("moments")

    def residual_powers(self, beta):
        return self._in_turn("residual_powers", beta)

    def column_spreads(self, means):
        return self._in_turn("column_spreads", means)

    def transform(self, means, exponents):
        """Every partition's design centred and rescaled on its worker, kept
        there in place of the design it came from."""
        dask = _dask()
        self._held = list(dask.persist(*[dask.delayed(_transformed, pure=True)(
            h, list(means), list(exponents), self.constant) for h in self._held]))
        self.plan = (list(means), list(exponents))
        self.evaluations += 1

    def keep_columns(self, columns):
        """Every partition's design reduced to the columns named, on its
        worker."""
        dask = _dask()
        columns = [int(c) for c in columns]
        self._held = list(dask.persist(*[dask.delayed(_kept, pure=True)(h, columns)
                                         for h in self._held]))
        self._k = len(columns) - (2 if self.constant else 1)
        self.kept = columns
        self.evaluations += 1

    @property
    def held(self):
        return self._held

    def deviance(self, cp):
        return self._evaluated("deviance", DEVIANCE_SUMS, cp)

    def derivatives(self, cp, at_zero):
        p = self._k + (1 if self.constant else 0)
        return self._evaluated("derivatives", 10 + 3 * p + p * p, cp, at_zero)

    def score_outer(self, cp):
        return self._added(self._run("score_outer", cp)).tolist()

    def cluster_scores(self, cp):
        """Every cluster's score sums, a cluster's partitions added in
        partition order, the clusters in the order first seen."""
        dask = _dask()
        parts = dask.compute(*[dask.delayed(_cluster_sums, pure=True)(h, list(cp), self.constant)
                               for h in self._held])
        self.evaluations += 1
        totals = {}
        for labels, sums in parts:
            self.bytes_received += sums.nbytes
            for label, row in zip(labels, sums):
                if label in totals:
                    totals[label] = totals[label] + row
                else:
                    totals[label] = np.array(row, copy=True)
        if not totals:
            return []
        return np.concatenate(list(totals.values())).tolist()


class DaskFitResult(skewreg.FitResult):
    """A ``FitResult`` of records held in partitions: every number, the
    summary and the JSON as in memory; the residual columns as dask series
    (``resid``, ``fittedvalues``, ``resid_standardized``, ``resid_quantile``,
    ``residuals()`` a dask DataFrame), formed on the workers."""

    def __init__(self, fitted, source, coding, held, evaluations, bytes_received, plan=None,
                 kept=None, constant=True):
        super().__init__(fitted, source, coding)
        self._held = held
        self._plan = plan
        self._kept = kept
        self._constant = constant
        #: Passes over the partitions the fit made (each one task a partition).
        self.passes = evaluations
        #: Bytes of sums the client received from the evaluations' tasks.
        self.bytes_received = bytes_received

    def _frame_of_residuals(self):
        dask = _dask()
        import dask.dataframe as dd
        import pandas as pd
        meta = pd.DataFrame({c: pd.Series(dtype=np.float64)
                             for c in ("fitted", "residual", "standardized", "quantile")})
        parts = [dask.delayed(_residual_columns)(h, self._fit, self._plan, self._kept,
                                                 self._constant) for h in self._held]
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

def _options(max_evaluations, max_iterations, check, level, threads, weights, exact):
    if weights is not None:
        raise InvalidData("skewreg.dask does not take case weights yet: fit in memory")
    max_evaluations, max_iterations, level, check, _ = skewreg._fit_options(
        max_evaluations, max_iterations, check, level, 1)
    threads = 1 if threads is None else skewreg._integer(threads, "threads", 1)
    return max_evaluations, max_iterations, level, check, threads, skewreg._flag(exact, "exact")


def _aligned(held, sizes):
    """The designs re-cut so that every one starts at a block of the whole
    data (record 0, 2^14, 2·2^14, ... of the records fitted): at most one
    block's records move from each partition to the one before it."""
    dask = _dask()
    block = _skewreg.PART_BLOCK_RECORDS
    starts = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    if all(int(o) % block == 0 for o in starts[:-1]):
        return held  # every partition starts at a block already
    total = int(starts[-1])
    cuts = [min(total, -(-int(o) // block) * block) for o in starts]
    cuts[-1] = total
    out = []
    for j in range(len(held)):
        lo, hi = cuts[j], cuts[j + 1]
        if hi <= lo:
            continue
        pieces = []
        for r in range(len(held)):
            a, b = max(lo, int(starts[r])), min(hi, int(starts[r + 1]))
            if a < b:
                pieces.append(dask.delayed(_rows, pure=True)(held[r], a - int(starts[r]),
                                                             b - int(starts[r])))
        out.append(dask.delayed(_joined, pure=True)(pieces))
    return list(dask.persist(*out))


def _analyze(held, k, names, response, source, coding, options, cov_type, formula, terms,
             offset, missing, constant=True):
    dask = _dask()
    max_evaluations, max_iterations, level, check, threads, exact = options
    held = list(dask.persist(*held))
    shapes = dask.compute(*[dask.delayed(_shape)(h) for h in held])
    records = int(sum(s[0] for s in shapes))
    dropped = int(sum(s[1] for s in shapes))
    if records == 0:
        raise InvalidData("%s: holds no records" % source)
    if exact:
        held = _aligned(held, [s[0] for s in shapes])
    host = _Host(held, k, threads, exact, constant)
    fitted = _skewreg._analyze_partitioned(
        host, records, list(names), response, max_evaluations, max_iterations, level, dropped,
        missing, check, skewreg._text(cov_type, "cov_type"), formula, list(terms), offset,
        constant)
    del held  # the host's designs (transformed, when the fit asked) stand for them
    result = DaskFitResult(fitted, source, coding, host.held, host.evaluations,
                           host.bytes_received, host.plan, host.kept, constant)
    skewreg._warn(result, stacklevel=4)
    return result


def fit(ddf, formula=None, *, response=None, covariates=None, missing="error", factors=None,
        reference=None, offset=None, level=0.95, check=True, max_evaluations=200,
        max_iterations=150, source=None, threads=None, cov_type="observed", groups=None,
        weights=None, exact=True):
    """Fits a dask DataFrame as ``skewreg.fit_formula`` (with ``formula``) or
    ``skewreg.fit_frame`` (with ``response`` and ``covariates``) fits a
    pandas one, with the records left on the workers.

    Parameters
    ----------
    ddf : dask.dataframe.DataFrame
        The data; the computation runs on the default scheduler (the
        ``distributed.Client`` made last, when there is one).
    formula, response, covariates, missing, factors, reference, offset, level, check, max_evaluations, max_iterations, source, cov_type
        As for ``skewreg.fit_formula`` and ``skewreg.fit_frame``.
    groups : column label, optional
        For cov_type="cluster": the column of the records' cluster labels
        (of any kind); a cluster may span partitions.
    threads : int, optional
        Threads each partition's task sums on (default 1: a worker runs as
        many tasks at once as it has threads).
    weights : None
        Case weights are not taken yet.
    exact : bool, default True
        Give the in-memory fit's bits: the partitions' designs are re-cut
        once so that each starts at a block of 2^14 records of the whole
        data (at most one block's records move between neighbours), and
        each evaluation sends the sums of every block (8·(p² + 3p + 10)
        bytes a block for the derivatives, p the coefficients) to be added
        here in block order. False: each partition sends its own totals
        (a few hundred bytes), and the fit agrees with the in-memory one
        within the minimizer's convergence tolerance, not bit for bit.

    Returns
    -------
    DaskFitResult
    """
    _dask()
    import pandas as pd
    options = _options(max_evaluations, max_iterations, check, level, threads, weights, exact)
    name = DASK_SOURCE if source is None else str(source)
    if formula is None and response is None:
        raise InvalidData("skewreg.dask.fit needs a formula or a response")
    drop = missing == "drop"
    sample = ddf.head(SAMPLE_ROWS, npartitions=-1, compute=True)
    if len(sample) == 0:
        raise InvalidData("%s: holds no records" % name)
    # The coding of records that hold every level seen in any partition,
    # each partition's first record of a level standing for it, and of the
    # sample's first record.
    columns, coded = _used_columns(sample.columns, formula, response, covariates, factors, offset)
    dask = _dask()
    found = dask.compute(*[dask.delayed(_part_levels)(p, columns, coded, drop, name)
                           for p in ddf.to_delayed()])
    prototype = pd.concat([sample.iloc[:1]] + [f for f in found if len(f)])
    d, coding, _ = skewreg._frame_design(prototype, formula, response, covariates, missing,
                                         factors, reference, offset, name)
    if groups is not None:
        if skewreg._text(cov_type, "cov_type") != "cluster":
            raise InvalidData('groups go with cov_type="cluster" only')
        groups = skewreg._resolve(sample, groups, "groups", name)
    elif cov_type == "cluster":
        raise InvalidData('cov_type="cluster" needs groups, the column of the cluster labels')
    constant = bool(d["has_intercept"])
    held = [dask.delayed(_part_design)(p, coding, drop, groups, constant)
            for p in ddf.to_delayed()]
    with_formula = bool(coding["formula"])
    return _analyze(held, len(coding["covariate_names"]), d["covariate_names"],
                    d["response_name"], name, coding, options, cov_type,
                    d["formula"] if with_formula else "", d["terms"] if with_formula else [],
                    d["offset_name"], missing, constant)


def fit_array(X, y, *, names=None, response="y", level=0.95, check=True, max_evaluations=200,
              max_iterations=150, source=None, threads=None, cov_type="observed", weights=None,
              exact=True, intercept=True):
    """Fits dask arrays X (n x k, chunked by rows only) and y (n, chunked as
    X's rows) as ``skewreg.fit`` fits numpy ones (``intercept=False``: a
    model without one); each chunk of rows is a partition.

    Returns
    -------
    DaskFitResult
    """
    dask = _dask()
    import dask.array as da
    options = _options(max_evaluations, max_iterations, check, level, threads, weights, exact)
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
    constant = skewreg._flag(intercept, "intercept")
    held = [dask.delayed(_array_design)(a, b, constant) for a, b in zip(xs, ys)]
    name = DASK_ARRAY_SOURCE if source is None else str(source)
    return _analyze(held, k, names, skewreg._text(response, "response"), name, None, options,
                    cov_type, "", [], "", "error", constant)

