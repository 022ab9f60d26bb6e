# The results in statsmodels' vocabulary: series on the frame's index,
# predictions with and without new data, intervals at any level against an
# independent computation, and results that pickle, deep-copy and come
# back from a process pool as they were.
import copy
import json
import multiprocessing
import pickle
import warnings

import numpy as np
import pytest

from conftest import skew_normal_errors, skewreg

pd = pytest.importorskip("pandas")
stats = pytest.importorskip("scipy.stats")


@pytest.fixture(scope="module")
def frame():
    """120 records on the index r100, r103, ... with a missing response and a
    missing covariate."""
    rng = np.random.default_rng(3030)
    n = 120
    df = pd.DataFrame({
        "dose": rng.uniform(0, 4, n),
        "group": rng.choice(["a", "b", "c"], n),
    }, index=["r%d" % (100 + 3 * i) for i in range(n)])
    shift = df["group"].map({"a": 0.0, "b": 1.0, "c": -0.5}).to_numpy()
    df["y"] = 2 + 1.5 * df["dose"] + shift + skew_normal_errors(rng, n, 1.2, 2.0)
    df.loc["r109", "y"] = np.nan
    df.loc["r130", "dose"] = np.nan
    return df


def fitted(df):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", skewreg.FitWarning)
        return skewreg.fit_formula("y ~ dose + group", df, missing="drop")


def design_of(df):
    """The design the test builds itself: constant, dose, group b, group c."""
    g = df["group"]
    return np.column_stack([np.ones(len(df)), df["dose"], g == "b", g == "c"]).astype(float)


def test_series_align_with_the_frame_after_dropping(frame):
    r = fitted(frame)
    kept = frame.dropna()
    assert r.nobs == len(kept) == 118
    assert list(r.fittedvalues.index) == list(kept.index)
    beta = r.params[["(Intercept)", "dose", "group[T.b]", "group[T.c]"]].to_numpy()
    expect = design_of(kept) @ beta
    out = frame.copy()
    out["fitted"] = r.fittedvalues
    out["resid"] = r.resid
    assert out.loc[["r109", "r130"], ["fitted", "resid"]].isna().all().all()
    np.testing.assert_allclose(out.loc[kept.index, "fitted"], expect, rtol=1e-12)
    np.testing.assert_allclose(out.loc[kept.index, "resid"], kept["y"] - expect, rtol=1e-9,
                               atol=1e-12)
    table = r.residuals()
    assert list(table.columns) == ["fitted", "residual", "standardized", "quantile"]
    assert table.index.equals(kept.index)
    np.testing.assert_allclose(r.resid_standardized, r.resid / r.params["sigma"], rtol=1e-12)
    assert r.resid_quantile.index.equals(kept.index)


def test_predict_without_and_with_new_data(frame):
    r = fitted(frame)
    assert r.predict().equals(r.fittedvalues)
    new = pd.DataFrame({"dose": [0.5, 3.0, 1.0], "group": ["c", "a", "b"]}, index=[7, 3, 11])
    p = r.predict(new)
    assert isinstance(p, pd.Series) and list(p.index) == [7, 3, 11]
    beta = r.params[["(Intercept)", "dose", "group[T.b]", "group[T.c]"]].to_numpy()
    np.testing.assert_allclose(p.to_numpy(), design_of(new) @ beta, rtol=1e-13)
    q = r.predict(new, quantiles=[0.1, 0.9])
    assert list(q.index) == [7, 3, 11] and list(q.columns) == ["mean", "q0.1", "q0.9"]
    np.testing.assert_array_equal(q["mean"].to_numpy(), p.to_numpy())
    assert (q["q0.1"] < q["mean"]).all() and (q["mean"] < q["q0.9"]).all()

    rng = np.random.default_rng(5)
    X = rng.normal(size=(100, 2))
    y = X @ [1.0, -2.0] + skew_normal_errors(rng, 100, 1.0, 3.0)
    a = skewreg.fit(X, y, check=False)
    assert isinstance(a.predict(X[:5]), np.ndarray)
    np.testing.assert_allclose(a.predict(X[:5]), a.fittedvalues.to_numpy()[:5], rtol=1e-13)
    assert a.fittedvalues.index.equals(pd.RangeIndex(100))


def test_statsmodels_names_are_the_report(frame):
    r = fitted(frame)
    js = r.to_dict()
    assert r.llf == js["log_likelihood"] and r.aic == js["aic"] and r.bic == js["bic"]
    assert r.tvalues.equals(r.zvalues)
    assert (r.bse.to_numpy() == r.standard_errors).all()
    np.testing.assert_allclose(r.pvalues, 2 * stats.norm.sf(np.abs(r.params / r.bse)),
                               rtol=1e-10)
    assert r.df_model == 3 and r.df_resid == r.nobs - 6
    cov = r.cov_params()
    assert list(cov.index) == list(cov.columns) == r.parameter_names
    np.testing.assert_array_equal(cov.to_numpy(), r.covariance)
    s = r.summary()
    assert str(s) == r._fit.summary(r.source) and "<pre" in s._repr_html_()
    plot = r.plot()
    assert plot._repr_svg_().startswith("<svg") or "<svg" in plot.svg[:200]


@pytest.mark.parametrize("alpha", [0.05, 0.2])
def test_conf_int_against_the_report_and_the_covariance(frame, alpha):
    r = fitted(frame)
    ci = r.conf_int(alpha)
    assert list(ci.columns) == [0, 1] and list(ci.index) == r.parameter_names
    se = np.sqrt(np.diag(r.cov_params().to_numpy()))
    q = stats.norm.ppf(1 - alpha / 2)
    lo, hi = (r.params - q * se).to_numpy(), (r.params + q * se).to_numpy()
    # sigma's on the log scale, gamma1's on atanh(gamma1/L), transformed back.
    sigma, g, L = r.params["sigma"], r.params["gamma1"] / 0.995271746431, 0.995271746431
    lo[-2], hi[-2] = sigma * np.exp(-q * se[-2] / sigma), sigma * np.exp(q * se[-2] / sigma)
    h = q * se[-1] / (L * (1 - g * g))
    lo[-1], hi[-1] = L * np.tanh(np.arctanh(g) - h), L * np.tanh(np.arctanh(g) + h)
    np.testing.assert_allclose(ci[0], lo, rtol=1e-12)
    np.testing.assert_allclose(ci[1], hi, rtol=1e-12)
    # The report made at that level gives the same bounds.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", skewreg.FitWarning)
        at_level = skewreg.fit_formula("y ~ dose + group", frame, missing="drop",
                                       level=1 - alpha)
    report = at_level.to_dict()["confidence_intervals"]
    for side, column in (("lower", 0), ("upper", 1)):
        shown = [*report[side]["coefficients"].values(), report[side]["sigma"],
                 report[side]["gamma1"]]
        assert ci[column].tolist() == shown


def same_result(a, b):
    assert a.to_json() == b.to_json()
    assert str(a.summary()) == str(b.summary())
    assert a.params.equals(b.params)
    pd.testing.assert_frame_equal(a.residuals(), b.residuals())
    assert a.plot_svg() == b.plot_svg()
    assert (a.skewness_check is None) == (b.skewness_check is None)
    if a.skewness_check is not None and a.skewness_check.reported is not None:
        assert a.skewness_check.reported.to_json() == b.skewness_check.reported.to_json()


def results(frame):
    rng = np.random.default_rng(12)
    X = rng.normal(size=(80, 1))
    out = {"frame": fitted(frame)}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", skewreg.FitWarning)
        # Errors of one sign: the likelihood rises to the half-normal limit.
        out["limit"] = skewreg.fit(X, 1 + X[:, 0] + np.abs(rng.normal(size=80)))
        out["unchecked"] = skewreg.fit(X, X[:, 0] + rng.normal(size=80), check=False)
        y = 1 + 2 * X[:, 0] + skew_normal_errors(rng, 80, 1.0, 3.0)
        lines = ["x,y"] + ["%r,%r" % (a, b) for a, b in zip(X[:, 0], y)]
        lines[3] = "NA,1.5"  # the third record is dropped
        out["table"] = skewreg.fit_table(text="\n".join(lines) + "\n", missing="drop")
    return out


def test_a_table_result_is_indexed_by_the_records_read(frame):
    r = results(frame)["table"]
    assert r.records_dropped == 1
    assert list(r.resid.index) == [0, 1] + list(range(3, 80))


def test_pickle_deepcopy_and_dict_round_trips(frame):
    for name, r in results(frame).items():
        back = pickle.loads(pickle.dumps(r))
        same_result(r, back)
        assert back.resid.index.equals(r.resid.index), name
        same_result(r, copy.deepcopy(r))
        through_json = skewreg.FitResult.from_dict(json.loads(json.dumps(r.to_dict(state=True))))
        same_result(r, through_json)
        if r.skewness_check is not None:
            same_result(r.skewness_check.reported,
                        pickle.loads(pickle.dumps(r.skewness_check)).reported)
    new = pd.DataFrame({"dose": [1.0], "group": ["b"]}, index=["z"])
    r = results(frame)["frame"]
    assert pickle.loads(pickle.dumps(r)).predict(new).equals(r.predict(new))
    with pytest.raises(skewreg.InvalidData, match="state=True"):
        skewreg.FitResult.from_dict(r.to_dict())


def fit_in_worker(seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(100, 1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", skewreg.FitWarning)
        return skewreg.fit(X, X[:, 0] + skew_normal_errors(rng, 100, 1.0, 4.0), threads=1)


def test_results_come_back_from_a_process_pool():
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        theirs = pool.map(fit_in_worker, [1, 2])
    for seed, r in zip([1, 2], theirs):
        same_result(r, fit_in_worker(seed))


def test_a_statsmodels_fit_swaps_in(frame):
    """The same calls on statsmodels' least-squares fit of the frame give
    objects of the same kinds on the same indexes."""
    smf = pytest.importorskip("statsmodels.formula.api")
    ols = smf.ols("y ~ dose + group", frame, missing="drop").fit()
    r = fitted(frame)
    assert r.nobs == ols.nobs
    for name in ("params", "bse", "tvalues", "pvalues"):
        assert isinstance(getattr(r, name), type(getattr(ols, name))), name
    for name in ("fittedvalues", "resid"):
        assert getattr(r, name).index.equals(getattr(ols, name).index), name
    assert list(r.conf_int().columns) == list(ols.conf_int().columns)
    new = frame.iloc[:3]
    assert r.predict(new).index.equals(ols.predict(new).index)
    assert "sigma" in str(r.summary()) and "<pre" in r.summary()._repr_html_()
