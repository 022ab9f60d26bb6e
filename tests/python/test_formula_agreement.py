# Formulas on statsmodels' real data sets: the frame's fit by formula has
# patsy's design and names, fits as patsy's design fitted as arrays, and
# is the batch command's fit of the table the frame writes, bit for bit.
import json
import pickle
import warnings

import numpy as np
import pytest

from conftest import batch, same, skewreg

pd = pytest.importorskip("pandas")
patsy = pytest.importorskip("patsy")
sm = pytest.importorskip("statsmodels.api")


def dataset(name):
    df = getattr(sm.datasets, name).load_pandas().data
    if name == "grunfeld":
        df = df.assign(firm=df["firm"].astype(str))
    # Whole numbers as integers, so that levels are named 2 (held as
    # floats, patsy and the engine alike name them 2.0).
    if name == "fair":
        df = df.assign(religious=df["religious"].astype(int))
    if name == "stackloss":
        df = df.astype(int)
    return df


CASES = [
    ("grunfeld", "invest ~ value + capital"),
    ("grunfeld", "np.log(invest) ~ np.log(value) + C(firm)"),
    ("grunfeld", "invest ~ value * capital - capital"),
    ("fair", "rate_marriage ~ age * yrs_married + C(religious)"),
    ("engel", "foodexp ~ np.log(income) + I(income ** 2)"),
    ("stackloss", "STACKLOSS ~ (AIRFLOW + WATERTEMP + ACIDCONC) ** 2"),
    ("stackloss", "STACKLOSS ~ AIRFLOW + C(WATERTEMP, Treatment(reference=20))"),
]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name,formula", CASES, ids=["%s: %s" % c for c in CASES])
def test_formula_fit_is_patsys_design_and_the_batch_fit(tmp_path, name, formula):
    df = dataset(name)
    try:
        y, X = patsy.dmatrices(formula, df, return_type="dataframe")
    except patsy.PatsyError:
        pytest.fail("patsy refuses " + formula)
    r = skewreg.fit_formula(formula, df)
    assert r.parameter_names[:-2] == ["(Intercept)" if c == "Intercept" else c for c in X.columns]
    np.testing.assert_allclose(r.design[:, :-1], X.to_numpy(), rtol=1e-13, atol=0)
    np.testing.assert_allclose(r.design[:, -1], y.to_numpy()[:, 0], rtol=1e-13, atol=0)
    # patsy's design fitted as arrays: the same fit.
    a = skewreg.fit(X.to_numpy()[:, 1:], y.to_numpy()[:, 0], names=list(X.columns[1:]))
    np.testing.assert_allclose(a.estimates, r.estimates, rtol=1e-7, atol=1e-9)
    assert a.log_likelihood == pytest.approx(r.log_likelihood, rel=1e-12)
    # The batch command on the frame's table: the same report.
    path = tmp_path / (name + ".csv")
    df.to_csv(path, index=False)
    assert r.to_json() == batch(["--format", "json", formula, str(path)], expect=(0, 1, 5, 6))


@pytest.mark.filterwarnings("ignore")
def test_offset_fits_the_response_less_the_offset(tmp_path):
    df = dataset("stackloss")
    r = skewreg.fit_formula("STACKLOSS ~ AIRFLOW + offset(WATERTEMP)", df)
    less = skewreg.fit(df[["AIRFLOW"]].to_numpy(), (df["STACKLOSS"] - df["WATERTEMP"]).to_numpy(),
                       names=["AIRFLOW"])
    same(r.estimates, less.estimates)
    # The fitted mean holds the offset, on the frame's index.
    np.testing.assert_allclose(r.fittedvalues, less.fittedvalues + df["WATERTEMP"], rtol=1e-13)
    np.testing.assert_allclose(r.predict(df), r.fittedvalues, rtol=1e-13)
    path = tmp_path / "stackloss.csv"
    df.to_csv(path, index=False)
    assert r.to_json() == batch(["--format", "json", "STACKLOSS ~ AIRFLOW + offset(WATERTEMP)",
                                 str(path)], expect=(0, 1, 5, 6))
    # The batch command's residual file: fitted means with the offset.
    out = tmp_path / "res.csv"
    batch(["--residuals", str(out), "STACKLOSS ~ AIRFLOW + offset(WATERTEMP)", str(path)],
          expect=(0, 1, 5, 6))
    fitted = [float(line.split(",")[1]) for line in out.read_text().splitlines()[1:]]
    same(skewreg.fit_table(str(path), formula="STACKLOSS ~ AIRFLOW + offset(WATERTEMP)")
         .fittedvalues, fitted)
    np.testing.assert_allclose(r.fittedvalues, fitted, rtol=1e-15)
    o = skewreg.fit_frame(df, "STACKLOSS", ["AIRFLOW"], offset="WATERTEMP")
    same(o.estimates, less.estimates)
    assert o.to_json() == batch(["--format", "json", "-y", "STACKLOSS", "-x", "AIRFLOW",
                                 "--offset", "WATERTEMP", str(path)], expect=(0, 1, 5, 6))


@pytest.mark.filterwarnings("ignore")
def test_new_frames_are_coded_as_the_fits():
    df = dataset("grunfeld")
    r = skewreg.fit_formula("np.log(invest) ~ np.log(value) + C(firm) + offset(np.log(capital))", df)
    # A few records, one firm only, on their own index: the fit's columns.
    some = df.iloc[[7, 3, 90]]
    np.testing.assert_allclose(r.predict(some), r.fittedvalues.iloc[[7, 3, 90]], rtol=1e-13)
    assert list(r.predict(some).index) == list(some.index)
    q = r.predict(some, quantiles=[0.5])
    np.testing.assert_allclose(q["mean"], r.predict(some), rtol=1e-15)
    assert (q["q0.5"] != q["mean"]).all() and list(q.index) == list(some.index)
    res = r.residuals(some)
    np.testing.assert_allclose(res["residual"], r.resid.iloc[[7, 3, 90]], rtol=1e-12, atol=1e-15)
    # Without the response, predictions still; residuals need it.
    np.testing.assert_allclose(r.predict(some.drop(columns="invest")), r.predict(some), rtol=0)
    with pytest.raises(skewreg.InvalidData, match="the response"):
        r.residuals(some.drop(columns="invest"))
    with pytest.raises(skewreg.InvalidData, match="which the fit did not see"):
        r.predict(some.assign(firm="Nobody"))
    with pytest.raises(skewreg.InvalidData, match="which the fit used"):
        r.predict(some.drop(columns="capital"))
    # The coding survives pickling and a trip of the state through JSON.
    for back in (pickle.loads(pickle.dumps(r)),
                 skewreg.FitResult.from_dict(json.loads(json.dumps(r.to_dict(state=True))))):
        same(back.predict(some), r.predict(some))
        same(back.fittedvalues, r.fittedvalues)
        assert back.to_json() == r.to_json()


def test_missing_values_dropped_as_the_batch_command_drops_them(tmp_path):
    df = dataset("engel").copy()
    df.index = df.index * 10 + 5
    df.loc[df.index[3], "income"] = np.nan
    df.loc[df.index[7], "foodexp"] = None
    df["income"] = df["income"].astype("Float64")
    df.loc[df.index[9], "income"] = pd.NA
    df.loc[df.index[11], "income"] = -1.0  # log of a negative number: dropped too
    formula = "foodexp ~ np.log(income)"
    with pytest.raises(skewreg.Error, match=r"record 4 \(index 35\)"):
        skewreg.fit_formula(formula, df)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = skewreg.fit_formula(formula, df, missing="drop")
    assert r.records_dropped == 4
    kept = df.drop(index=df.index[[3, 7, 9, 11]])
    assert list(r.resid.index) == list(kept.index)
    np.testing.assert_allclose(r.fittedvalues + r.resid, kept["foodexp"].to_numpy(float), rtol=1e-12)
    path = tmp_path / "engel.csv"
    df.to_csv(path, index=False)
    assert r.to_json() == batch(["--format", "json", "--missing", "drop", formula, str(path)],
                                expect=(0, 1, 5, 6))


@pytest.mark.filterwarnings("ignore")
def test_pandas_dtypes_with_missing_values_are_the_tables(tmp_path):
    # string, nullable boolean, object numbers and nullable integers, each
    # with a missing value: the report of the table the frame writes.
    rng = np.random.default_rng(5)
    n = 120
    df = pd.DataFrame({"x": rng.normal(size=n),
                       "s": pd.array(rng.choice(["u", "v", "w"], n), dtype="string"),
                       "b": pd.array(rng.random(n) < 0.5, dtype="boolean"),
                       "o": pd.Series(rng.normal(size=n), dtype=object),
                       "i": pd.array(rng.integers(0, 5, n), dtype="Int64")})
    df["y"] = 1 + df["x"].to_numpy() + rng.gamma(2.0, size=n)
    df.loc[3, "s"], df.loc[4, "b"], df.loc[5, "o"], df.loc[6, "i"] = pd.NA, pd.NA, None, pd.NA
    path = tmp_path / "dtypes.csv"
    df.to_csv(path, index=False)
    # The table's integers with a blank are floats to pandas (and so to
    # the batch command): the frame's counterpart is Float64. The Int64
    # frame names its levels as integers.
    as_read = df.astype({"i": "Float64"})
    for formula in ("y ~ x + s + b + o + i", "y ~ s:b + C(i)"):
        r = skewreg.fit_formula(formula, as_read, missing="drop")
        assert r.records_dropped == (4 if "x" in formula else 3)
        assert r.to_json() == batch(["--format", "json", "--missing", "drop", formula, str(path)],
                                    expect=(0, 1, 5, 6))
    r = skewreg.fit_formula("y ~ s:b + C(i)", df, missing="drop")
    assert r.covariate_names[:4] == ["C(i)[T.1]", "C(i)[T.2]", "C(i)[T.3]", "C(i)[T.4]"]


# Numeric factors' levels on the frame pandas reads from a table: g int64
# (named 2), h float64 though written partly without a point (2.0), e in
# exponent form (1e-05, 1e+16), m integers with a blank (float64: 2.0).
LEVELS = """y,g,h,e,m
1.2,1,1.5,1e-05,1
2.3,2,2,2.5E-5,2
3.1,3,2.5,1e16,3
2.2,1,1.5,1e-05,
5.1,2,2,0.0001,2
3.3,3,2.5,1e16,3
4.4,1,1.5,2.5E-5,1
2.9,2,2,0.0001,2
3.7,3,2,1e-05,3
1.9,1,2.5,1e16,1
2.6,2,1.5,2.5E-5,2
4.8,3,2.5,0.0001,3
"""


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("formula", ["y ~ C(g) + C(h)", "y ~ C(e) + C(m)",
                                     "y ~ C(h, Treatment(reference=2)) + C(m):g"])
def test_numeric_levels_are_named_as_patsy_names_them(tmp_path, formula):
    path = tmp_path / "levels.csv"
    path.write_text(LEVELS)
    df = pd.read_csv(path)
    _, X = patsy.dmatrices(formula, df, return_type="dataframe")
    r = skewreg.fit_formula(formula, df, missing="drop")
    assert r.parameter_names[:-2] == ["(Intercept)" if c == "Intercept" else c for c in X.columns]
    assert r.to_json() == batch(["--format", "json", "--missing", "drop", formula, str(path)],
                                expect=(0, 1, 5, 6))
    # A new frame is coded as the fit's, whatever its dtypes.
    new = df.astype(float).loc[r.fittedvalues.index]
    np.testing.assert_allclose(r.predict(new), r.fittedvalues, rtol=1e-13)


@pytest.mark.filterwarnings("ignore")
def test_poly_from_a_frame_is_the_tables_and_refuses_new_frames(tmp_path):
    df = dataset("engel")
    formula = "foodexp ~ poly(income, 3)"
    r = skewreg.fit_formula(formula, df)
    assert r.parameter_names[:4] == ["(Intercept)", "poly(income, 3)1", "poly(income, 3)2",
                                     "poly(income, 3)3"]
    # R's construction in numpy: the centred powers' QR, Q times R's diagonal, unit columns.
    xc = df["income"].to_numpy() - df["income"].mean()
    q, rr = np.linalg.qr(np.vander(xc, 4, increasing=True))
    z = q * np.diag(rr)
    np.testing.assert_allclose(r.design[:, 1:4], (z / np.sqrt((z ** 2).sum(axis=0)))[:, 1:],
                               rtol=0, atol=1e-12)
    path = tmp_path / "engel.csv"
    df.to_csv(path, index=False)
    assert r.to_json() == batch(["--format", "json", formula, str(path)], expect=(0, 1, 5, 6))
    with pytest.raises(skewreg.InvalidData, match=r"poly\(\) columns are made from the fit's records"):
        r.predict(df.iloc[:5])
