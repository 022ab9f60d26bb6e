# The library's formula engine through the module: a pandas frame handed
# over as columns gives patsy's design and names.
import numpy as np
import pytest

from conftest import skewreg

pd = pytest.importorskip("pandas")
patsy = pytest.importorskip("patsy")

_skewreg = pytest.importorskip("skewreg._skewreg")


@pytest.fixture
def frame():
    rng = np.random.default_rng(11)
    n = 50
    return pd.DataFrame({
        "y": rng.uniform(1, 9, n),
        "x": rng.uniform(1, 5, n),
        "z": rng.normal(size=n),
        "g": rng.choice(["p", "q", "r"], n),
        "flag": rng.choice([True, False], n),
        "n": rng.choice([1, 2, 3], n),
    })


def columns(df):
    return {c: (df[c].to_numpy() if df[c].dtype.kind in "fiu" else list(df[c])) for c in df.columns}


@pytest.mark.parametrize("formula", [
    "y ~ x + g",
    "np.log(y) ~ np.log(x) + I(z ** 2) + g:flag",
    "y ~ (x + g + flag) ** 2",
    "y ~ C(n) * x - x",
    "y ~ C(g, Treatment(reference='q')) + x:z",
])
def test_frame_columns_give_patsys_design(frame, formula):
    y, x = patsy.dmatrices(formula, frame, return_type="dataframe")
    d = _skewreg._formula_design(formula, columns(frame))
    assert ["(Intercept)"] + d["covariate_names"] == ["(Intercept)" if c == "Intercept" else c
                                                      for c in x.columns]
    assert d["response_name"] == y.columns[0]
    np.testing.assert_allclose(d["design"][:, :-1], x.to_numpy(), rtol=1e-13, atol=0)
    np.testing.assert_allclose(d["design"][:, -1], y.to_numpy()[:, 0], rtol=1e-13, atol=0)
    assert d["has_intercept"]


def test_missing_and_offsets(frame):
    f = frame.copy()
    f.loc[3, "x"] = np.nan
    f.loc[5, "g"] = None
    with pytest.raises(skewreg.Error, match="record 4"):
        _skewreg._formula_design("y ~ x + g", columns(f))
    d = _skewreg._formula_design("y ~ x + g + offset(z)", columns(f), drop=True)
    assert d["dropped"] == [3, 5]
    kept = f.drop(index=[3, 5])
    np.testing.assert_array_equal(d["offset"], kept.z.to_numpy())
    np.testing.assert_array_equal(d["design"][:, -1], (kept.y - kept.z).to_numpy())
    no = _skewreg._formula_design("y ~ 0 + g", columns(frame))
    assert not no["has_intercept"]
    assert no["covariate_names"] == ["g[p]", "g[q]", "g[r]"]


def random_formula(rnd, depth=0):
    """A formula's right side of sums, products, interactions, nesting,
    removals and powers over numeric columns, functions and factors."""
    atoms = ["x", "z", "g", "flag", "C(n)", "np.log(x)", "I(x ** 2)", "I(z * x)", "np.exp(z / 3)",
             "C(g, Treatment('r'))"]
    if depth > 2 or rnd.random() < 0.35:
        return rnd.choice(atoms)
    e = random_formula(rnd, depth + 1) + rnd.choice([" + ", " * ", ":", " - ", " / "]) + \
        random_formula(rnd, depth + 1)
    if rnd.random() < 0.3:
        e = "(" + e + ")"
    if rnd.random() < 0.1:
        e = "(" + e + ") ** 2"
    return e


def test_random_formulas_give_patsys_design(frame):
    import random
    rnd = random.Random(20261225)
    compared = 0
    for _ in range(200):
        formula = "y ~ " + random_formula(rnd) + rnd.choice(["", "", "", " - 1", " + 0", " + 1"])
        try:
            _, x = patsy.dmatrices(formula, frame, return_type="dataframe")
        except patsy.PatsyError:
            with pytest.raises(skewreg.Error):
                _skewreg._formula_design(formula, columns(frame))
            continue
        d = _skewreg._formula_design(formula, columns(frame))
        names = (["Intercept"] if d["has_intercept"] else []) + d["covariate_names"]
        assert names == list(x.columns), formula
        np.testing.assert_allclose(d["design"][:, :-1], x.to_numpy(), rtol=1e-13, atol=0, err_msg=formula)
        compared += 1
    assert compared > 150


# Only the names matter here: the fit's own warnings are left aside.
@pytest.mark.filterwarnings("ignore")
def test_table_read_with_a_formula_has_patsys_names(frame, tmp_path):
    path = tmp_path / "frame.csv"
    frame.to_csv(path, index=False)
    formula = "np.log(y) ~ np.log(x) * g + C(n) + flag"
    _, x = patsy.dmatrices(formula, frame, return_type="dataframe")
    r = skewreg.fit_table(str(path), formula=formula)
    assert r.parameter_names[:-2] == ["(Intercept)"] + list(x.columns[1:])
