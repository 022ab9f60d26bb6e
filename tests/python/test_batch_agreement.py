# The module gives the batch command's numbers, bit for bit: its JSON
# object, its summary table, and every attribute of a result.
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
    assert r.params == dict(zip(names, flat(js["estimates"], names)))


@pytest.mark.parametrize("which,args", CASES)
def test_table_fit_is_the_batch_report(case, which, args):
    path = case(which)
    js = batch_json([*args, path])
    r = skewreg.fit_table(path, **options_of(args))
    assert r.to_json() == batch(["--format", "json", *args, path])
    assert r.to_dict() == js
    check_attributes(r, js)


@pytest.mark.parametrize("which,args", CASES)
def test_array_fit_is_the_batch_report(case, which, args):
    path = case(which)
    js = batch_json([*args, path])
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
    for j, key in enumerate(("fitted", "residuals", "standardized", "quantile")):
        same(np.asarray(res[key]), theirs[:, j])
