# The fit on a Dask cluster (skewreg.dask) against the in-memory fit of the
# same records: a LocalCluster of 2 worker processes, the records sent to
# them once, each evaluation one task a partition.
import math
import os
import signal
import warnings

import numpy as np
import pytest

from conftest import skew_normal_errors

skewreg = pytest.importorskip("skewreg")
pd = pytest.importorskip("pandas")
dask = pytest.importorskip("dask", reason="python3-dask is not installed (.ci/deps installs it)")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip(
    "distributed", reason="python3-distributed is not installed (.ci/deps installs it)")

import skewreg.dask  # noqa: E402

N = 1_000_000


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=50)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def frame(n, seed=20261225):
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 1.0, n)
    g = rng.choice(["north", "south", "west"], n)
    y = 1.0 + 2.0 * x + 0.4 * (g == "south") - 0.3 * (g == "west") + \
        skew_normal_errors(rng, n, 1.2, 4.0)
    return pd.DataFrame({"y": y, "x": x, "g": g})


def quiet(f, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", skewreg.FitWarning)
        return f(*args, **kwargs)


def assert_agrees(a, b):
    """|a - b| <= 1e-10·max(|b|, SE) for every estimate, standard error and
    the log-likelihood (against its own magnitude)."""
    assert list(a.parameter_names) == list(b.parameter_names)
    scale = np.maximum(np.abs(b.estimates), b.standard_errors)
    assert np.all(np.abs(a.estimates - b.estimates) <= 1e-10 * scale), (a.estimates, b.estimates)
    assert np.all(np.abs(a.standard_errors - b.standard_errors) <= 1e-10 * b.standard_errors)
    assert abs(a.log_likelihood - b.log_likelihood) <= 1e-10 * abs(b.log_likelihood)
    assert a.information_type == b.information_type
    assert a.records == b.records and a.records_dropped == b.records_dropped


@pytest.fixture(scope="module")
def large():
    df = frame(N)
    return df, quiet(skewreg.fit_formula, "y ~ x + g", df, check=False)


@pytest.mark.parametrize("partitions", [1, 7, 64])
def test_agrees_with_the_in_memory_fit(client, large, partitions):
    df, memory = large
    ddf = dd.from_pandas(df, npartitions=partitions, sort=False)
    r = quiet(skewreg.dask.fit, ddf, "y ~ x + g", check=False)
    assert isinstance(r, skewreg.FitResult)
    assert_agrees(r, memory)
    assert r.converged
    # The same division gives the same bits.
    # Every division gives the in-memory bits.
    assert np.array_equal(r.estimates, memory.estimates)
    assert np.array_equal(r.covariance, memory.covariance)
    assert r.log_likelihood == memory.log_likelihood
    assert (r.iterations, r.function_evaluations) == (memory.iterations,
                                                     memory.function_evaluations)
    # Only sums travel: the blocks' sums of each evaluation, some 300 bytes
    # for each 2^14 records.
    blocks = -(-N // 16384)
    assert r.bytes_received <= r.passes * blocks * 8 * (10 + 3 * 4 + 16) + 64 * 1024


@pytest.mark.parametrize("partitions", [7, 64])
def test_partition_totals_agree_within_the_convergence_tolerance(client, large, partitions):
    df, memory = large
    ddf = dd.from_pandas(df, npartitions=partitions, sort=False)
    r = quiet(skewreg.dask.fit, ddf, "y ~ x + g", check=False, exact=False)
    # The partitions' own totals shift the sums by their rounding, and the
    # minimizer may stop an iteration sooner or later: the points then
    # agree within its convergence tolerance (the relative function
    # convergence test leaves some 1e-7 standard errors).
    assert np.all(np.abs(r.estimates - memory.estimates) <= 1e-5 * memory.standard_errors)
    assert abs(r.log_likelihood - memory.log_likelihood) <= 1e-10 * abs(memory.log_likelihood)
    again = quiet(skewreg.dask.fit, ddf, "y ~ x + g", check=False, exact=False)
    assert np.array_equal(again.estimates, r.estimates)  # the same division, the same bits
    assert r.bytes_received <= r.passes * partitions * 8 * (10 + 3 * 4 + 16 + 8)


def test_reports_residuals_summary_and_json_as_in_memory(client):
    df = frame(20000)
    memory = quiet(skewreg.fit_formula, "y ~ x + g", df, check=False)
    r = quiet(skewreg.dask.fit, dd.from_pandas(df, npartitions=5, sort=False), "y ~ x + g",
              check=False)
    resid = r.resid
    assert isinstance(resid, dd.Series)
    local = resid.compute()
    assert local.index.equals(memory.resid.index)
    np.testing.assert_allclose(local.values, memory.resid.values, rtol=0, atol=1e-12)
    quantile = r.resid_quantile.compute()
    np.testing.assert_allclose(quantile.values, memory.resid_quantile.values, atol=1e-9)
    j, m = r.to_dict(), memory.to_dict()
    assert j["parameter_names"] == m["parameter_names"]
    assert j["formula"] == m["formula"] == "y ~ x + g"
    text = r.summary()
    assert "Records:    20000 used" in text and "g[T.south]" in text


def test_refuses_weights_and_unoffered_designs(client):
    df = frame(2000)
    ddf = dd.from_pandas(df, npartitions=2, sort=False)
    with pytest.raises(skewreg.InvalidData, match="weights"):
        skewreg.dask.fit(ddf, "y ~ x", weights="x")


@pytest.fixture(scope="module")
def years_and_dollars():
    """A year column (1990..2020) and a response in dollars: the in-memory
    fit centres the year and the response and rescales the response."""
    df = frame(70000, seed=7)
    df["year"] = 1990 + np.arange(len(df)) % 31
    df["income"] = 52000.0 + 1800.0 * df["y"] + 350.0 * (df["year"] - 2005)
    formula = "income ~ year + x + g"
    return df, formula, quiet(skewreg.fit_formula, formula, df, check=False)


@pytest.mark.parametrize("partitions", [1, 7, 64])
def test_centred_and_rescaled_columns_agree_with_the_in_memory_fit(client, years_and_dollars,
                                                                   partitions):
    df, formula, memory = years_and_dollars
    r = quiet(skewreg.dask.fit, dd.from_pandas(df, npartitions=partitions, sort=False), formula,
              check=False)
    assert_agrees(r, memory)
    assert np.array_equal(r.estimates, memory.estimates)
    means, exponents = r._plan  # the partitions were centred and rescaled on the workers
    assert any(m != 0.0 for m in means) and exponents[-1] != 0
    np.testing.assert_allclose(r.resid.compute().values, memory.resid.values, rtol=0,
                               atol=1e-12 * np.max(np.abs(df["income"])))


def test_aliased_covariates_left_out_as_in_memory(client):
    df = frame(40000, seed=3)
    df["year"] = 1990 + np.arange(len(df)) % 31
    df["batch"] = 4.0  # constant: left out
    df["x2"] = 2.0 * df["x"]  # twice an earlier column: left out
    formula = "y ~ year + x + batch + x2 + g"
    memory = quiet(skewreg.fit_formula, formula, df, check=False)
    assert np.sum(memory.aliased) == 2
    r = quiet(skewreg.dask.fit, dd.from_pandas(df, npartitions=7, sort=False), formula,
              check=False)
    assert list(r.aliased) == list(memory.aliased)
    kept = ~np.asarray(memory.aliased)
    assert np.array_equal(r.estimates[kept], memory.estimates[kept])
    assert np.all(np.isnan(r.estimates[~kept]))
    assert r.log_likelihood == memory.log_likelihood
    np.testing.assert_allclose(r.resid.compute().values, memory.resid.values, rtol=0, atol=1e-9)


def test_asked_check_is_reported_unchecked(client):
    df = frame(5000)
    with pytest.warns(skewreg.UncheckedWarning, match="partitioned"):
        r = skewreg.dask.fit(dd.from_pandas(df, npartitions=3, sort=False), "y ~ x")
    assert r.skewness_check.verdict == "unchecked"


def test_levels_first_seen_in_late_partitions(client):
    df = frame(30000)
    # "east" only in the last rows, "alpha" only in the last but one
    # partition: the first partitions know neither.
    df.loc[df.index[-500:], "g"] = "east"
    df.loc[df.index[-6500:-6000], "g"] = "alpha"
    # A flag true only late, and a number as a factor whose level 7 comes last.
    df["late"] = np.arange(len(df)) > 25000
    df["k"] = np.arange(len(df)) % 3
    df.loc[df.index[-100:], "k"] = 7
    df["y"] += 0.2 * df["late"] + 0.1 * df["k"]
    formula = "y ~ x + g + late + C(k)"
    memory = quiet(skewreg.fit_formula, formula, df, check=False)
    r = quiet(skewreg.dask.fit, dd.from_pandas(df, npartitions=6, sort=False), formula,
              check=False)
    for name in ("g[T.east]", "g[T.north]", "late[T.True]", "C(k)[T.7]"):
        assert name in r.parameter_names
    assert_agrees(r, memory)


def test_missing_values_dropped_as_in_memory(client):
    df = frame(30000).astype({"g": object})
    df.loc[df.index[::97], "x"] = np.nan
    df.loc[df.index[5::101], "g"] = ""
    df.loc[df.index[7::211], "g"] = None
    memory = quiet(skewreg.fit_formula, "y ~ x + g", df, missing="drop", check=False)
    ddf = dd.from_pandas(df, npartitions=4, sort=False)
    with pytest.warns(skewreg.DroppedRecordsWarning):
        r = skewreg.dask.fit(ddf, "y ~ x + g", missing="drop", check=False)
    assert r.records_dropped == memory.records_dropped > 0
    assert_agrees(r, memory)
    assert r.resid.compute().index.equals(memory.resid.index)
    # Without missing="drop" a missing value is the in-memory fit's error,
    # also one that only a worker sees.
    late = frame(30000)
    late.loc[late.index[20000], "x"] = np.nan
    with pytest.raises(skewreg.InputError, match="missing value"):
        skewreg.dask.fit(dd.from_pandas(late, npartitions=4, sort=False), "y ~ x + g",
                         check=False)


def test_fit_array(client):
    da = pytest.importorskip("dask.array")
    df = frame(40000)
    X = np.column_stack([df.x.values, df.x.values ** 2])
    memory = quiet(skewreg.fit, X, df.y.values, check=False)
    r = quiet(skewreg.dask.fit_array, da.from_array(X, chunks=(7000, 2)),
              da.from_array(df.y.values, chunks=7000), check=False)
    assert_agrees(r, memory)


def test_a_killed_worker_is_recomputed_and_the_fit_completes(client, monkeypatch):
    df = frame(200000)
    ddf = dd.from_pandas(df, npartitions=8, sort=False)
    undisturbed = quiet(skewreg.dask.fit, ddf, "y ~ x + g", check=False)
    run = skewreg.dask._Host._run
    calls = []

    def killing(self, *args, **kwargs):
        calls.append(1)
        if len(calls) == 4:  # mid-fit: after the start and the first evaluations
            pids = client.run(os.getpid)
            os.kill(sorted(pids.values())[0], signal.SIGKILL)
        return run(self, *args, **kwargs)

    monkeypatch.setattr(skewreg.dask._Host, "_run", killing)
    r = quiet(skewreg.dask.fit, ddf, "y ~ x + g", check=False)
    assert len(calls) > 4
    assert np.array_equal(r.estimates, undisturbed.estimates)
    assert r.log_likelihood == undisturbed.log_likelihood
    assert math.isfinite(r.log_likelihood)


@pytest.mark.parametrize("cov_type", ["robust", "robust-hc1", "cluster"])
def test_robust_covariances_agree_with_the_in_memory_ones(client, cov_type):
    df = frame(40000)
    # Clusters of 13 consecutive records, many of them across two partitions.
    df["site"] = ["s%d" % (i // 13) for i in range(len(df))]
    groups = "site" if cov_type == "cluster" else None
    memory = quiet(skewreg.fit_formula, "y ~ x + g", df, check=False, cov_type=cov_type,
                   groups=groups)
    r = quiet(skewreg.dask.fit, dd.from_pandas(df, npartitions=6, sort=False), "y ~ x + g",
              check=False, cov_type=cov_type, groups=groups)
    assert r.covariance_type == memory.covariance_type == cov_type
    np.testing.assert_allclose(r.standard_errors, memory.standard_errors, rtol=1e-12, atol=0)
    np.testing.assert_allclose(r.covariance, memory.covariance, rtol=1e-10,
                               atol=1e-14 * np.max(np.abs(memory.covariance)))
    assert r.to_dict().get("clusters") == memory.to_dict().get("clusters")


@pytest.mark.parametrize("partitions", [1, 7, 64])
def test_a_model_without_an_intercept_agrees_with_the_in_memory_fit(client, partitions):
    df = frame(70000, seed=11)
    df["x"] += 3.0
    formula = "y ~ x + g - 1"
    memory = quiet(skewreg.fit_formula, formula, df)
    with pytest.warns(skewreg.UncheckedWarning, match="no intercept"):
        r = skewreg.dask.fit(dd.from_pandas(df, npartitions=partitions, sort=False), formula)
    assert "(Intercept)" not in r.parameter_names
    assert_agrees(r, memory)
    assert np.array_equal(r.estimates, memory.estimates)
    assert r.skewness_check.verdict == memory.skewness_check.verdict == "unchecked"
    np.testing.assert_allclose(r.resid.compute().values, memory.resid.values, rtol=0, atol=1e-12)


def test_fit_array_without_an_intercept(client):
    da = pytest.importorskip("dask.array")
    df = frame(40000)
    X = np.column_stack([df.x.values + 2.0, df.x.values ** 2])
    memory = quiet(skewreg.fit, X, df.y.values, check=False, intercept=False)
    r = quiet(skewreg.dask.fit_array, da.from_array(X, chunks=(7000, 2)),
              da.from_array(df.y.values, chunks=7000), check=False, intercept=False)
    assert_agrees(r, memory)


def test_empty_partitions_and_an_offset(client):
    df = frame(30000)
    df["exposure"] = np.linspace(0.0, 1.0, len(df))
    df["y"] += df["exposure"]
    formula = "y ~ x + g + offset(exposure)"
    ddf = dd.from_pandas(df, npartitions=8, sort=False)
    # Partitions 2 and 5 left empty.
    parts = ddf.to_delayed()
    for i in (2, 5):
        parts[i] = dask.delayed(lambda p: p.iloc[:0])(parts[i])
    ddf = dd.from_delayed(parts, meta=df.iloc[:0])
    kept = df.iloc[np.r_[0:7500, 11250:18750, 22500:30000]]
    memory = quiet(skewreg.fit_formula, formula, kept, check=False)
    r = quiet(skewreg.dask.fit, ddf, formula, check=False)
    assert_agrees(r, memory)
    assert np.array_equal(r.estimates, memory.estimates)
    fitted = r.fittedvalues.compute()
    np.testing.assert_allclose(fitted.values, memory.fittedvalues.values, rtol=0, atol=1e-12)
    assert fitted.index.equals(memory.fittedvalues.index)
