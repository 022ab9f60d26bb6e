"""Designs of model formulas on real data against patsy's dmatrices.

For each formula in the table, on one of statsmodels' data sets written to
CSV by pandas: the design the table reader makes (through the test program
design_dump) has patsy's column names, in patsy's order (the constant named
"(Intercept)" here, "Intercept" there), and patsy's values; the fit from the
formula equals the fit of that design handed over as plain columns. Then
offsets against the fit of the response less the offset, and the messages
of formulas that cannot be fitted.

Run by ctest with SKEWREG and DESIGN_DUMP naming the programs.
"""

import json
import os
import subprocess

import numpy as np
import pandas as pd
import patsy
import pytest
import statsmodels.api as sm

SKEWREG = os.environ.get("SKEWREG")
DESIGN_DUMP = os.environ.get("DESIGN_DUMP")
pytestmark = pytest.mark.skipif(not SKEWREG or not DESIGN_DUMP, reason="SKEWREG and DESIGN_DUMP not set")

# Design values: the same arithmetic in the same order gives the same
# doubles; numpy's log, exp and power may differ from the C library's in
# the last place.
VALUE_RTOL = 1e-13
# Two fits of the same design values are the same computation.
FIT_RTOL = 1e-12


def load(name):
    d = getattr(sm.datasets, name).load_pandas().data.copy()
    # Whole-number columns as integers, written so and read back by pandas
    # as int64: their levels are named "2" (the "levels" rows try floats).
    for c in d.columns:
        if d[c].dtype.kind == "f" and np.all(d[c] == np.round(d[c])):
            d[c] = d[c].astype(np.int64)
    return d


DATA = {}

# Levels of numeric factors, written as a person writes them: g integers,
# h floats some written without a point, e floats in exponent form, m
# integers with a blank, r floats with a blank. pandas reads g as int64,
# h, e, m and r as float64, and patsy names their levels accordingly.
LEVELS_CSV = """y,g,h,e,m,r
1.2,1,1.5,1e-05,1,0.5
2.3,2,2,2.5E-5,2,1.5
3.1,3,2.5,1e16,3,
2.2,1,1.5,1e-05,,2.5
5.1,2,2,0.0001,2,0.25
3.3,3,2.5,1e16,3,1.25
4.4,1,1.5,2.5E-5,1,2.0
2.9,2,2,0.0001,2,0.75
3.7,3,2,1e-05,3,1.75
1.9,1,2.5,1e16,1,2.25
2.6,2,1.5,2.5E-5,2,1.0
4.8,3,2.5,0.0001,3,0.5
3.4,1,2,1e-05,1,1.5
2.1,2,1.5,1e16,2,2.75
5.6,3,2,2.5E-5,3,0.125
3.0,1,2.5,0.0001,1,1.625
"""


def data_file(tmp_path_factory, name):
    if name not in DATA:
        if name == "levels":
            path = tmp_path_factory.mktemp(name) / (name + ".csv")
            path.write_text(LEVELS_CSV)
            # patsy's frame is the one pandas reads from the file.
            DATA[name] = (pd.read_csv(path), str(path))
            return DATA[name]
        d = load(name)
        path = tmp_path_factory.mktemp(name) / (name + ".csv")
        d.to_csv(path, index=False)
        DATA[name] = (d, str(path))
    return DATA[name]


def run(args):
    p = subprocess.run(args, capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def dump(path, formula, *extra):
    code, out, err = run([DESIGN_DUMP, path, formula, *extra])
    assert code == 0, err
    lines = out.splitlines()
    names = lines[0].split(",") if "," in lines[0] else [lines[0]]
    # Names may hold commas (C(g, Treatment(...))): split by the count of
    # values instead.
    rows = [[float(v) for v in l.split(",")] for l in lines[1:] if not l.startswith("#")]
    meta = {l.split(",", 1)[0]: l.split(",", 1)[1] if "," in l else "" for l in lines if l.startswith("#")}
    return lines[0], np.array(rows), meta


def coefficients(report):
    """The coefficients of a JSON report in their order (NaN when aliased)."""
    return np.array([np.nan if v is None else v for v in report["estimates"]["coefficients"].values()],
                    dtype=float)


def fit(args):
    code, out, err = run([SKEWREG, "--format", "json", "--no-check", *args])
    assert code in (0, 1), err
    return json.loads(out)


FORMULAS = [
    ("grunfeld", "invest ~ value + capital + firm"),
    ("grunfeld", "invest ~ value * capital"),
    ("grunfeld", "np.log(invest) ~ np.log(value) + np.log(capital) + C(firm)"),
    ("grunfeld", "invest ~ value:firm + capital"),
    ("grunfeld", "invest ~ C(firm, Treatment(reference='IBM')) + value"),
    ("grunfeld", "invest ~ value + value + I(value ** 2) - capital"),
    ("grunfeld", "invest ~ (value + capital + firm) ** 2"),
    ("grunfeld", "invest ~ C(year) + value"),
    ("fair", "affairs ~ rate_marriage * age"),
    ("fair", "affairs ~ C(religious) + C(occupation) + educ"),
    ("fair", "affairs ~ C(occupation) * rate_marriage"),
    ("fair", "affairs ~ C(religious):C(rate_marriage) + yrs_married"),
    ("fair", "affairs ~ (age + yrs_married + educ) ** 2"),
    ("fair", "affairs ~ np.log1p(yrs_married) + np.sqrt(age) + I(age / 10) + np.exp(rate_marriage / 5)"),
    ("fair", "affairs ~ age / C(religious)"),
    ("engel", "foodexp ~ income + I(income ** 2)"),
    ("engel", "Q('foodexp') ~ Q('income') + np.log(Q('income'))"),
    ("engel", "np.log(foodexp) ~ np.log2(income) + np.abs(income - 1000)"),
    ("engel", "foodexp ~ I((income - 500) / 100) + I(-income ** 2 / 1000)"),
    ("stackloss", "STACKLOSS ~ AIRFLOW + WATERTEMP + ACIDCONC"),
    ("stackloss", "STACKLOSS ~ AIRFLOW * WATERTEMP - WATERTEMP"),
    ("stackloss", "STACKLOSS ~ np.log10(AIRFLOW) + I(WATERTEMP - ACIDCONC / 2) + 1"),
    ("stackloss", "STACKLOSS ~ C(WATERTEMP, Treatment(reference=20)) + AIRFLOW"),
    # Without an intercept: no constant column, and the first factor coded
    # by every level of it, as patsy codes it.
    ("grunfeld", "invest ~ value + capital - 1"),
    ("grunfeld", "invest ~ 0 + C(firm) + value"),
    ("fair", "affairs ~ C(religious) + educ - 1"),
    ("engel", "foodexp ~ income + I(income ** 2) + 0"),
    ("stackloss", "STACKLOSS ~ -1 + AIRFLOW + WATERTEMP + ACIDCONC"),
    # Levels named as patsy names them on the frame pandas reads: int64
    # (g) as 2, float64 (h) as 2.0 and 2.5, exponent forms as Python
    # writes them (1e-05, 2.5e-05, 1e+16); a reference written as an int.
    ("levels", "y ~ C(g) + C(h)"),
    ("levels", "y ~ C(e) + C(g):h"),
    ("levels", "y ~ C(h, Treatment(reference=2)) + C(g, Treatment(reference=2.0))"),
]


@pytest.mark.parametrize("dataset,formula", FORMULAS, ids=[f for _, f in FORMULAS])
def test_design_and_fit_equal_patsy(tmp_path_factory, dataset, formula):
    d, path = data_file(tmp_path_factory, dataset)
    y, x = patsy.dmatrices(formula, d, return_type="dataframe")
    want_names = ["(Intercept)" if c == "Intercept" else c for c in x.columns]
    header, values, meta = dump(path, formula)
    assert header == ",".join(want_names + [y.columns[0]])
    assert values.shape == (len(d), len(want_names) + 1)
    np.testing.assert_allclose(values[:, :-1], x.to_numpy(), rtol=VALUE_RTOL, atol=0)
    np.testing.assert_allclose(values[:, -1], y.to_numpy()[:, 0], rtol=VALUE_RTOL, atol=0)
    terms = meta["#terms"].split(",")
    intercept = "Intercept" in x.columns
    assert (terms[0] == "(Intercept)") == intercept

    # The fit from the formula is the fit of its design as plain columns.
    by_formula = fit([formula, path])
    assert by_formula["parameter_names"][:-2] == want_names
    assert by_formula["formula"] == formula
    assert ",".join(by_formula["terms"]) == meta["#terms"]
    assert by_formula.get("intercept", True) == intercept
    first = 1 if intercept else 0
    columns = ["c%d" % j for j in range(1, values.shape[1] - first)] + ["r"]
    plain = tmp_path_factory.mktemp("plain") / "design.csv"
    pd.DataFrame(values[:, first:], columns=columns).to_csv(plain, index=False,
                                                             float_format="%.17g")
    by_design = fit(["r ~ " + " + ".join(columns[:-1]) + ("" if intercept else " - 1"),
                     str(plain)])
    a = coefficients(by_formula)
    b = coefficients(by_design)
    np.testing.assert_allclose(a, b, rtol=FIT_RTOL, atol=0)
    for part in ("sigma", "gamma1"):
        assert by_formula["estimates"][part] == pytest.approx(by_design["estimates"][part], rel=FIT_RTOL)
    assert by_formula["log_likelihood"] == pytest.approx(by_design["log_likelihood"], rel=FIT_RTOL)


@pytest.mark.parametrize("how", ["formula", "option"])
def test_offset_fit_is_the_fit_of_the_response_less_it(tmp_path_factory, how):
    d, path = data_file(tmp_path_factory, "stackloss")
    less = d.assign(LESS=d.STACKLOSS - 0.25 * d.WATERTEMP)
    d2 = d.assign(OFF=0.25 * d.WATERTEMP)
    with_offset = tmp_path_factory.mktemp("offset") / "o.csv"
    d2.assign(LESS=less.LESS).to_csv(with_offset, index=False, float_format="%.17g")
    if how == "formula":
        got = fit(["STACKLOSS ~ AIRFLOW + ACIDCONC + offset(OFF)", str(with_offset)])
    else:
        got = fit(["--offset", "OFF", "STACKLOSS ~ AIRFLOW + ACIDCONC", str(with_offset)])
    want = fit(["LESS ~ AIRFLOW + ACIDCONC", str(with_offset)])
    np.testing.assert_allclose(coefficients(got), coefficients(want), rtol=FIT_RTOL, atol=0)
    assert got["parameter_names"] == want["parameter_names"]
    assert got["offset"] in ("offset(OFF)", "OFF")
    code, out, err = run([SKEWREG, "--format", "summary", "--no-check", "--offset", "OFF",
                          "STACKLOSS ~ AIRFLOW + ACIDCONC", str(with_offset)])
    assert "Offset:     OFF (coefficient 1)\n" in out
    # Fitted values hold the offset; residuals are those of the response.
    res = tmp_path_factory.mktemp("res") / "r.csv"
    fit(["--offset", "OFF", "--residuals", str(res), "STACKLOSS ~ AIRFLOW + ACIDCONC", str(with_offset)])
    r = pd.read_csv(res)
    np.testing.assert_allclose(r.fitted + r.residual, d.STACKLOSS, rtol=1e-12)


# With --missing drop: an integer column with a blank is float64 to pandas
# (m's levels 2.0), a blank in another column leaves an integer column
# int64 (g's levels 2), the records dropped being part of the inference.
DROP_FORMULAS = ["y ~ C(m) + C(g)", "y ~ C(g) + r", "y ~ C(m):r + C(e)"]


@pytest.mark.parametrize("formula", DROP_FORMULAS)
def test_levels_with_missing_values_dropped_are_patsys(tmp_path_factory, formula):
    d, path = data_file(tmp_path_factory, "levels")
    y, x = patsy.dmatrices(formula, d, return_type="dataframe")
    want_names = ["(Intercept)" if c == "Intercept" else c for c in x.columns]
    header, values, meta = dump(path, formula, "--missing", "drop")
    assert header == ",".join(want_names + [y.columns[0]])
    assert meta["#dropped"] == str(len(d) - len(x))
    np.testing.assert_allclose(values[:, :-1], x.to_numpy(), rtol=VALUE_RTOL, atol=0)
    got = fit(["--missing", "drop", formula, path])
    assert got["parameter_names"][:-2] == want_names


ERRORS = [
    # (formula, the parts the message must hold)
    ("invest ~ bs(value, 3)", ['"bs(value, 3)"', '"bs"', "not known"]),
    ("invest ~ np.logg(value)", ['"np.logg(value)"', "not known"]),
    ("invest ~ np.log(value + capital", ['"np.log(value + capital"', "not closed"]),
    ("invest ~ (value + capital", ['"(value + capital"', "not closed"]),
    ("invest ~ value + capital)", ['")"']),
    # The first value of 1000 or less is on line 62 (the header is line 1).
    ("invest ~ np.log(value - 1000)", ['line 62, column "value" = 417.5', '"np.log(value - 1000)"',
                                       "not positive"]),
    ("invest ~ np.sqrt(capital - 10)", ['line 2, column "capital" = 2.8', '"np.sqrt(capital - 10)"']),
    ("invest ~ np.log(firm)", ['"np.log(firm)"', 'column "firm"', "text"]),
]


@pytest.mark.parametrize("formula,parts", ERRORS, ids=[f for f, _ in ERRORS])
def test_errors_name_the_term(tmp_path_factory, formula, parts):
    d, path = data_file(tmp_path_factory, "grunfeld")
    assert d.index[d.value <= 1000][0] + 2 == 62 and d.value[60] == 417.5
    code, out, err = run([SKEWREG, "--format", "json", formula, path])
    assert code == 4, (out, err)
    assert err.count("\n") == 1
    for part in parts:
        assert part in err, err


def test_value_a_term_cannot_take_is_dropped_and_counted(tmp_path_factory):
    d, path = data_file(tmp_path_factory, "grunfeld")
    formula = "invest ~ np.log(value - 1000) + capital"
    got = fit(["--missing", "drop", formula, path])
    kept = d[d.value > 1000]
    assert got["records"] == len(kept)
    assert got["records_dropped"] == len(d) - len(kept)
    y, x = patsy.dmatrices(formula, kept, return_type="dataframe")
    header, values, meta = dump(path, formula, "--missing", "drop")
    assert meta["#dropped"] == str(len(d) - len(kept))
    np.testing.assert_allclose(values[:, :-1], x.to_numpy(), rtol=VALUE_RTOL, atol=0)


def r_poly(x, k):
    """R's poly(x, k) as its QR construction gives it, in numpy: the centred
    powers' QR, Q times R's diagonal, each column scaled to unit length."""
    xc = x - x.mean()
    q, r = np.linalg.qr(np.vander(xc, k + 1, increasing=True))
    z = q * np.diag(r)
    return (z / np.sqrt((z ** 2).sum(axis=0)))[:, 1:]


# poly() against numpy's QR; the records used are those kept (with
# --missing drop, a record dropped for another column is no part of the
# orthogonalization).
POLY = [
    ("y ~ poly(x, 3) + z", lambda d: np.column_stack([r_poly(d.x, 3), d.z]),
     ["poly(x, 3)1", "poly(x, 3)2", "poly(x, 3)3", "z"]),
    ("y ~ poly(np.log(x),2) + poly(x, 1):z",
     lambda d: np.column_stack([r_poly(np.log(d.x), 2), r_poly(d.x, 1)[:, 0] * d.z]),
     ["poly(np.log(x), 2)1", "poly(np.log(x), 2)2", "poly(x, 1)1:z"]),
]


@pytest.mark.parametrize("formula,want,names", POLY, ids=[p[0] for p in POLY])
def test_poly_is_rs_orthogonal_polynomials(tmp_path_factory, formula, want, names):
    rng = np.random.default_rng(21)
    n = 80
    d = pd.DataFrame({"x": rng.uniform(5, 40, n), "z": rng.normal(size=n)})
    d["y"] = 1 + 0.2 * d.x - 0.004 * d.x ** 2 + d.z + rng.gamma(2.0, size=n)
    d.loc[[4, 17], "z"] = np.nan
    path = tmp_path_factory.mktemp("poly") / "poly.csv"
    d.to_csv(path, index=False, float_format="%.17g")
    kept = d.dropna().reset_index(drop=True)
    header, values, meta = dump(str(path), formula, "--missing", "drop")
    assert header == ",".join(["(Intercept)"] + names + ["y"])
    assert meta["#dropped"] == "2"
    np.testing.assert_allclose(values[:, 1:-1], want(kept), rtol=0, atol=1e-12)
    # The fit is the fit of those columns.
    by_formula = fit(["--missing", "drop", formula, str(path)])
    assert by_formula["parameter_names"][:-2] == ["(Intercept)"] + names
    columns = ["c%d" % j for j in range(1, values.shape[1] - 1)]
    plain = tmp_path_factory.mktemp("polyplain") / "design.csv"
    pd.DataFrame(values[:, 1:], columns=columns + ["r"]).to_csv(plain, index=False,
                                                                float_format="%.17g")
    by_design = fit(["r ~ " + " + ".join(columns), str(plain)])
    np.testing.assert_allclose(coefficients(by_formula), coefficients(by_design), rtol=FIT_RTOL)
    # Predictions on new records are refused: poly's columns are the fit's records'.
    code, out, err = run([SKEWREG, "--no-check", "--missing", "drop", "--predict", str(path),
                          "--predictions", str(tmp_path_factory.mktemp("p") / "p.csv"),
                          formula, str(path)])
    assert code == 4 and "poly() columns are made from the fit's records" in err, err


@pytest.mark.parametrize("formula,part", [
    ("y ~ poly(x)", "a degree"),
    ("y ~ poly(x, 0)", "a degree"),
    ("y ~ poly(x, 2.5)", "a degree"),
    ("y ~ poly(x, 21)", "from 1 to 20"),
    ("y ~ poly(g, 3)", "needs more than 3 distinct values"),
    ("poly(y, 2) ~ x", "must be a number"),
])
def test_poly_errors_name_the_term(tmp_path_factory, formula, part):
    path = tmp_path_factory.mktemp("polyerr") / "e.csv"
    path.write_text("y,x,g\n" + "".join("%d.5,%d,%d\n" % (i, i * i % 7, i % 3) for i in range(12)))
    code, out, err = run([SKEWREG, "--format", "json", formula, str(path)])
    assert code == 4 and part in err, err
