# The module gives the batch command's numbers, bit for bit: its JSON
# object, its summary table, and every attribute of a result.
import json
import math

import numpy as np
import pytest

from conftest import SAMPLE, batch, batch_json, flat, same, skewreg

CASES = [
    pytest.param("sample", [], id="sample.dat"),
    pytest.param("three", [], id="three covariates"),
    pytest.param("three", ["y ~ c + a"], id="three covariates, formula"),
    pytest.param("three", ["-x", "b", "--level", "0.9"], id="three covariates, predictors, level"),
]


@pytest.fixture
def case(request, three_covariates):
    def paths(which):
        return SAMPLE if which == "sample" else three_covariates
    return paths


def options_of(args):
    """fit_table's keywords for the batch arguments of CASES."""
    kw = {}
    args = list(args)
    while args:
        a = args.pop(0)
        if "~" in a:
            kw["formula"] = a
        elif a == "-x":
            kw["predictors"] = args.pop(0).split(",")
        elif a == "--level":
            kw["level"] = float(args.pop(0))
    return kw


def check_attributes(r, js):
    names = js["parameter_names"]
    assert r.parameter_names == names
    same(r.estimates, flat(js["estimates"], names))
    same(r.standard_errors, flat(js["standard_errors"], names))
    same(r.z, flat(js["z"], names))
    same(r.p_values, flat(js["p_values"], names))
    same(r.confidence_intervals[:, 0], flat(js["confidence_intervals"]["lower"], names))
    same(r.confidence_intervals[:, 1], flat(js["confidence_intervals"]["upper"], names))
    same(r.direct, flat(js["direct"], names))
    same(r.direct_standard_errors, flat(js["direct_standard_errors"], names))
    same(r.covariance, js["covariance"])
    same(r.information, js["information"])
    same(r.gradient, js["gradient"])
    same([r.log_likelihood, r.aic, r.bic, r.normal_log_likelihood, r.gradient_sum_of_squares],
         [js["log_likelihood"], js["aic"], js["bic"], js["normal_log_likelihood"],
          js["gradient_sum_of_squares"]])
    for mine, theirs in ((r.lr_test, js["lr_test"]), (r.wald_test_gamma1, js["wald_test_gamma1"])):
        same([mine["statistic"], mine["p_value"]], [theirs["statistic"], theirs["p_value"]])
        assert mine["df"] == theirs["df"]
    for key in ("code", "code_meaning", "converged", "convergence", "iterations",
                "function_evaluations", "gradient_evaluations", "records", "degrees_of_freedom"):
        assert getattr(r, key) == js[key], key
    assert r.params.to_dict() == dict(zip(names, flat(js["estimates"], names)))


# The batch command's JSON names the formula and its terms; the module's
# results do not carry them yet.
FORMULA_KEYS = ("formula", "terms")


def without_formula(js):
    return {k: v for k, v in js.items() if k not in FORMULA_KEYS}


def without_formula_lines(text):
    return "".join(l for l in text.splitlines(True)
                   if not any(l.startswith('  "%s": ' % k) for k in FORMULA_KEYS))


@pytest.mark.parametrize("which,args", CASES)
def test_table_fit_is_the_batch_report(case, which, args):
    path = case(which)
    js = without_formula(batch_json([*args, path]))
    r = skewreg.fit_table(path, **options_of(args))
    assert r.to_json() == without_formula_lines(batch(["--format", "json", *args, path]))
    assert r.to_dict() == js
    check_attributes(r, js)


@pytest.mark.parametrize("which,args", CASES)
def test_array_fit_is_the_batch_report(case, which, args):
    path = case(which)
    js = without_formula(batch_json([*args, path]))
    kw = options_of(args)
    level = kw.pop("level", 0.95)
    t = skewreg.read_table(path, **kw)
    r = skewreg.fit(t.X, t.y, names=t.names, response=t.response, level=level)
    check_attributes(r, js)
    assert r.to_dict() == js


@pytest.mark.parametrize("which,args", CASES)
def test_summary_is_the_batch_summary(case, which, args):
    path = case(which)
    kw = options_of(args)
    theirs = batch(["--format", "summary", *args, path]).splitlines()
    assert skewreg.fit_table(path, **kw).summary().splitlines() == theirs
    level = kw.pop("level", 0.95)
    t = skewreg.read_table(path, **kw)
    mine = skewreg.fit(t.X, t.y, names=t.names, response=t.response, level=level).summary()
    mine = mine.splitlines()
    assert [line for line in mine if not line.startswith("Data:")] == \
           [line for line in theirs if not line.startswith("Data:")]
    assert "Data:       Python arrays" in mine


def test_residuals_are_the_batch_residual_file(tmp_path, three_covariates):
    out = tmp_path / "res.csv"
    batch(["--residuals", str(out), three_covariates])
    rows = [line.split(",") for line in out.read_text().splitlines()[1:]]
    theirs = np.array([[float(v) for v in row[1:]] for row in rows])
    res = skewreg.fit_table(three_covariates).residuals()
    for j, key in enumerate(("fitted", "residual", "standardized", "quantile")):
        same(np.asarray(res[key]), theirs[:, j])


def test_read_table_gives_what_the_batch_command_uses():
    text = "dose,group,y\n1.5,a,2.0\nNA,b,3.5\n\n2.5,b,4.0\n3.0,a,NA\n4.0,c,5.5\n"
    with pytest.warns(skewreg.DroppedRecordsWarning, match="2 records"):
        t = skewreg.read_table(text=text, missing="drop", reference={"group": "b"})
    assert t.names == ["dose", "group[T.a]", "group[T.c]"] and t.response == "y"
    assert t.X.tolist() == [[1.5, 1.0, 0.0], [2.5, 0.0, 0.0], [4.0, 0.0, 1.0]]
    assert t.y.tolist() == [2.0, 4.0, 5.5]
    assert t.records_dropped == 2 and t.dropped.tolist() == [1, 3]
    assert t.lines.tolist() == [2, 3, 5, 6, 7]
    assert t.header and t.separator == ","
    X, y = t
    assert X is t.X and y is t.y


def test_unchecked_is_the_batch_report(monkeypatch, three_covariates):
    # A check that cannot be made (forced through the library's test seam):
    # the same fit, status, reason and numbers as the batch command's.
    failure = "a failure made for the test"
    monkeypatch.setenv("SKEWREG_TEST_CHECK_FAILURE", failure)
    theirs = batch(["--format", "json", three_covariates], expect=(6,))
    js = json.loads(theirs)
    with pytest.warns(skewreg.UncheckedWarning, match="could not be made") as warned:
        r = skewreg.fit_table(three_covariates)
    assert r.to_json() == theirs
    c = r.skewness_check
    assert (c.verdict, c.status, c.message) == ("unchecked", "invalid_data", failure)
    assert c.reason == js["skewness_check"]["reason"]
    assert str(warned[0].message) == c.reason
    assert "unchecked" in repr(r) and c.reason in repr(c)
    check_attributes(r, js)
    summary = batch(["--format", "summary", three_covariates], expect=(6,))
    assert r.summary().splitlines() == summary.splitlines()
    assert "Skewness:   unchecked: " + c.reason in summary
    monkeypatch.delenv("SKEWREG_TEST_CHECK_FAILURE")
    plain = skewreg.fit_table(three_covariates, check=False)
    same(r.estimates, plain.estimates)
    same(np.asarray(r.residuals()["quantile"]), np.asarray(plain.residuals()["quantile"]))
