# Fits of pandas data frames: numeric and text columns, Categoricals,
# factors of numbers, references, missing values and formulas, each checked
# against the batch command on the table df.to_csv() writes of the frame,
# and the factor coding against a dummy coding written here.
import math

import numpy as np
import pytest

from conftest import batch, batch_json, same, skew_normal_errors, skewreg

pd = pytest.importorskip("pandas")


def csv_of(df, tmp_path, name="frame.csv"):
    path = tmp_path / name
    df.to_csv(path, index=False)
    return str(path)


def treatment_columns(values, levels, reference):
    """0/1 columns of every level but the reference, in level order."""
    values = np.asarray(values, dtype=object)
    return {lv: (values == lv).astype(float) for lv in levels if lv != reference}


AGREEMENT = [
    # (name, fit_frame keywords, batch arguments)
    ("text factor", {"response": "y"}, []),
    ("formula", {"formula": "y ~ group + x"}, ["y ~ group + x"]),
    ("formula with dot", {"formula": "y ~ ."}, ["y ~ ."]),
    ("columns listed", {"response": "y", "covariates": ["x", "group"]}, ["-y", "y", "-x", "x,group"]),
    ("reference", {"response": "y", "reference": {"group": "gamma"}}, ["--reference", "group=gamma"]),
    ("level", {"response": "y", "level": 0.8}, ["--level", "0.8"]),
]


@pytest.mark.parametrize("name,kw,args", AGREEMENT, ids=[c[0] for c in AGREEMENT])
def test_frame_fit_is_the_batch_fit_of_its_csv(tmp_path, factor_frame, name, kw, args):
    path = csv_of(factor_frame, tmp_path)
    kw = dict(kw)
    if "formula" in kw:
        r = skewreg.fit_formula(kw.pop("formula"), factor_frame, **kw)
    else:
        r = skewreg.fit_frame(factor_frame, **kw)
    assert r.to_json() == batch(["--format", "json", *args, path])
    theirs = batch(["--format", "summary", *args, path]).splitlines()
    mine = r.summary().splitlines()
    assert "Data:       pandas DataFrame" in mine
    assert [l for l in mine if not l.startswith("Data:")] == [l for l in theirs if not l.startswith("Data:")]


def test_text_factor_coding(factor_frame):
    r = skewreg.fit_frame(factor_frame, "y", ["group", "x"])
    assert r.parameter_names == ["(Intercept)", "group[T.beta]", "group[T.gamma]", "x", "sigma", "gamma1"]
    dummies = treatment_columns(factor_frame["group"], ["alpha", "beta", "gamma"], "alpha")
    same(r.design[:, 1], dummies["beta"])
    same(r.design[:, 2], dummies["gamma"])
    same(r.design[:, 3], factor_frame["x"].to_numpy())
    same(r.design[:, 4], factor_frame["y"].to_numpy())
    # The same design as arrays gives the same fit.
    a = skewreg.fit(r.design[:, 1:4], r.design[:, 4], names=r.covariate_names, response="y")
    same(a.estimates, r.estimates)


def test_byte_order_of_levels():
    rng = np.random.default_rng(5)
    n = 90
    g = np.array(["b", "B", "\u00e9", "a"] * (n // 4) + ["b", "a"])
    y = (g == "a") + skew_normal_errors(rng, n, 1.5, 3.0)
    r = skewreg.fit_frame(pd.DataFrame({"g": g, "y": y}), "y", check=False)
    # "B" (0x42) < "a" < "b" < "é" (0xc3 0xa9) as bytes.
    assert r.covariate_names == ["g[T.a]", "g[T.b]", "g[T.\u00e9]"]


def test_categorical_keeps_its_order(tmp_path, factor_frame):
    df = factor_frame.copy()
    df["group"] = pd.Categorical(df["group"], categories=["gamma", "alpha", "beta", "unused"])
    r = skewreg.fit_frame(df, "y")
    assert r.covariate_names == ["x", "group[T.alpha]", "group[T.beta]"]
    # The batch command with the same reference codes the same columns in
    # the same order (the other levels are in byte order here too).
    path = csv_of(factor_frame, tmp_path)
    assert r.to_dict() == batch_json(["--reference", "group=gamma", path])
    # Another first category: the reference; the other levels in byte order.
    df["group"] = pd.Categorical(factor_frame["group"], categories=["beta", "gamma", "alpha"])
    p = skewreg.fit_frame(df, "y")
    assert p.covariate_names == ["x", "group[T.alpha]", "group[T.gamma]"]
    assert p.to_dict() == batch_json(["--reference", "group=beta", path])


def test_numeric_factor_and_bool(tmp_path):
    rng = np.random.default_rng(9)
    n = 120
    df = pd.DataFrame({"dose": rng.choice([0.5, 2.0, 10.0], n), "flag": rng.random(n) < 0.4})
    df["y"] = 1 + df["dose"] * 0.3 + df["flag"] * 2.0 + skew_normal_errors(rng, n, 1.0, 4.0)
    r = skewreg.fit_frame(df, "y", factors=["dose"], reference={"dose": 2})
    assert r.covariate_names == ["dose[T.0.5]", "dose[T.10.0]", "flag[T.True]"]
    path = csv_of(df, tmp_path)
    assert r.to_dict() == batch_json(["--factor", "dose", "--reference", "dose=2", path])


def test_missing_values(tmp_path, factor_frame):
    df = factor_frame.copy().astype({"group": object})
    df.loc[3, "x"] = np.nan
    df.loc[10, "group"] = None
    df.loc[11, "group"] = "NA"
    df.loc[20, "y"] = pd.NA
    with pytest.raises(skewreg.InputError, match=r'record 4 \(index 3\), column "x": a missing value'):
        skewreg.fit_frame(df, "y")
    with pytest.warns(skewreg.DroppedRecordsWarning, match="4 records"):
        r = skewreg.fit_frame(df, "y", missing="drop")
    assert r.records_dropped == 4 and r.records == len(df) - 4
    path = csv_of(df, tmp_path)
    assert r.to_dict() == batch_json(["--missing", "drop", path])
    # Missing values in a column the model does not use do not count.
    with warnings_as_errors():
        skewreg.fit_frame(df.drop(index=[3, 10, 11, 20]).assign(note=None), "y", ["x", "group"])


class warnings_as_errors:
    def __enter__(self):
        import warnings
        self._c = warnings.catch_warnings()
        self._c.__enter__()
        warnings.simplefilter("error")

    def __exit__(self, *exc):
        return self._c.__exit__(*exc)


BAD_FRAMES = [
    ("unknown response", lambda df: skewreg.fit_frame(df, "z"), 'response "z": no column of that name'),
    ("response twice", lambda df: skewreg.fit_frame(df, "y", ["x", "y"]), "is the response and cannot"),
    ("covariate twice", lambda df: skewreg.fit_frame(df, "y", ["x", "x"]), "named more than once"),
    ("text response", lambda df: skewreg.fit_frame(df, "group"), 'the response "group" needs numbers'),
    ("single level", lambda df: skewreg.fit_frame(df.assign(group="a"), "y"), "a single level"),
    ("unknown reference", lambda df: skewreg.fit_frame(df, "y", reference={"group": "zeta"}),
     'no level "zeta" to take as the reference'),
    ("numeric reference", lambda df: skewreg.fit_frame(df, "y", reference={"x": 1}),
     "is numeric: a reference level needs it coded as a factor"),
    ("reserved name", lambda df: skewreg.fit_frame(df.rename(columns={"x": "sigma"}), "y"),
     "has the name of the model's parameter"),
    ("infinite value", lambda df: skewreg.fit_frame(df.assign(x=np.inf), "y"), "cannot take this value: a value that is not finite"),
    ("bad term", lambda df: skewreg.fit_formula("y ~ nosuch(x)", df), "nosuch"),
    ("bad missing", lambda df: skewreg.fit_frame(df, "y", missing="keep"), 'missing must be "error" or "drop"'),
    ("not a frame", lambda df: skewreg.fit_frame(df.to_numpy(), "y"), "needs a pandas DataFrame"),
    ("too few records", lambda df: skewreg.fit_frame(df.head(4), "y"), "fewer than"),
]


@pytest.mark.parametrize("label,call,message", BAD_FRAMES, ids=[c[0] for c in BAD_FRAMES])
def test_bad_frames_raise(factor_frame, label, call, message):
    with pytest.raises(skewreg.Error) as e:
        call(factor_frame)
    assert message in str(e.value)
    assert isinstance(e.value, ValueError)


def test_predict_and_residuals_of_a_frame(factor_frame):
    r = skewreg.fit_frame(factor_frame, "y")
    beta = r.estimates[: r.covariates + 1]
    expect = r.design[:, : r.covariates + 1] @ beta
    np.testing.assert_allclose(r.predict(factor_frame), expect, rtol=1e-13)
    new = pd.DataFrame({"x": [10.0, 12.0], "group": ["gamma", "alpha"]})
    np.testing.assert_allclose(r.predict(new), [beta[0] + 10 * beta[1] + beta[3],
                                                beta[0] + 12 * beta[1]], rtol=1e-13)
    res = r.residuals(factor_frame)
    same(res["residual"].to_numpy(), r.residuals()["residual"].to_numpy())
    with pytest.raises(skewreg.InvalidData, match='the level "delta", which the fit did not see'):
        r.predict(new.assign(group=["delta", "alpha"]))
