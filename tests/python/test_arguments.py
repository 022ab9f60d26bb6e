# Arguments the module refuses, each with its own message and the kind of
# exception Python users expect: TypeError for the wrong kind of argument,
# ValueError (InvalidData) for a value out of range.
import warnings

import numpy as np
import pytest

from conftest import skewreg

pd = pytest.importorskip("pandas")

rng = np.random.default_rng(6)
X = rng.normal(size=(30, 2))
Y = X @ [1.0, 2.0] + rng.gamma(2.0, size=30)
DF = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "y": Y})
TWICE = pd.concat([DF, DF[["a"]]], axis=1)  # two columns named "a"

CASES = [
    ("duplicate names", lambda: skewreg.fit(X, Y, names=["a", "a"]), skewreg.InvalidData,
     'names: "a" names 2 covariates'),
    ("a default name taken", lambda: skewreg.fit(X, Y, names=["x2", ""]), skewreg.InvalidData,
     'names: "x2" names 2 covariates'),
    ("reserved name", lambda: skewreg.fit(X, Y, names=["sigma", "b"]), skewreg.InvalidData,
     "name of the model's parameter \"sigma\""),
    ("names of the wrong count", lambda: skewreg.fit(X, Y, names=["a"]), skewreg.InvalidData,
     "names holds 1 names for 2 covariates"),
    ("names as one text", lambda: skewreg.fit(X, Y, names="ab"), TypeError,
     "names must be a list of 2 names, not a str"),
    ("complex X", lambda: skewreg.fit(X + 1j, Y), skewreg.InvalidData,
     "X holds complex numbers (complex128)"),
    ("complex y", lambda: skewreg.fit(X, Y.astype(complex)), skewreg.InvalidData,
     "y holds complex numbers"),
    ("text X", lambda: skewreg.fit(X.astype(str), Y), skewreg.InvalidData, "X must hold numbers"),
    ("dates y", lambda: skewreg.fit(X, np.arange(30).astype("datetime64[D]")),
     skewreg.InvalidData, "y must hold numbers, not datetime64"),
    ("complex frame column", lambda: skewreg.fit_frame(DF.assign(a=DF["a"] + 1j), "y"),
     skewreg.InvalidData, 'column "a" holds complex numbers'),
    ("duplicate frame columns", lambda: skewreg.fit_frame(TWICE, "y"), skewreg.InvalidData,
     '2 columns are named "a"'),
    ("duplicate formula columns", lambda: skewreg.fit_formula("y ~ a", TWICE),
     skewreg.InvalidData, '2 columns are named "a"'),
    ("evaluations too many", lambda: skewreg.fit(X, Y, max_evaluations=2**40),
     skewreg.InvalidData, "max_evaluations must be at most 2147483647, not 1099511627776"),
    ("iterations below 1", lambda: skewreg.fit(X, Y, max_iterations=-2**40),
     skewreg.InvalidData, "max_iterations must be 1 or more"),
    ("threads not an integer", lambda: skewreg.fit(X, Y, threads=2.5), TypeError,
     "threads must be an integer, not float"),
    ("threads as text", lambda: skewreg.fit_frame(DF, "y", threads="4"), TypeError,
     "threads must be an integer, not str"),
    ("level as text", lambda: skewreg.fit(X, Y, level="0.9"), TypeError,
     "level must be a real number, not str"),
    ("check not a flag", lambda: skewreg.fit(X, Y, check="yes"), TypeError,
     "check must be True or False"),
    ("response not a text", lambda: skewreg.fit(X, Y, response=3), TypeError,
     "response must be a str, not int"),
    ("missing not a text", lambda: skewreg.fit_frame(DF, "y", missing=None), TypeError,
     'missing must be "error" or "drop", not NoneType'),
    ("missing of a table", lambda: skewreg.fit_table(text="a,y\n1,2\n", missing=1), TypeError,
     "missing must be one of"),
    ("sep unknown", lambda: skewreg.read_table(text="a,y\n1,2\n", sep="|"), skewreg.InvalidData,
     'sep must be'),
    ("header not a flag", lambda: skewreg.read_table(text="a,y\n1,2\n", header="yes"), TypeError,
     "header must be True or False"),
    ("records out of range", lambda: skewreg.read_table(text="a,y\n1,2\n", records=2**70),
     skewreg.InvalidData, "records must be at most"),
    ("reference not a dict", lambda: skewreg.fit_table(text="a,y\n1,2\n", reference=["a"]),
     TypeError, "reference must be a dict"),
    ("alpha out of range", lambda: skewreg.fit(X, Y, check=False).conf_int(1.5),
     skewreg.InvalidData, "alpha must lie in (0, 1)"),
    ("covariates not a list", lambda: skewreg.fit_frame(DF, "y", covariates=5), TypeError,
     "covariates must be a column label or a list of them, not int"),
    ("a new frame without a column", lambda: skewreg.fit_frame(DF, "y", check=False).predict(
        DF[["a", "y"]]), skewreg.InvalidData, 'the frame has no column "b", which the fit used'),
    ("predict records not an integer",
     lambda: skewreg.fit(None, Y, check=False).predict(records="3"), TypeError,
     "records must be an integer"),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_argument_errors(case):
    _, call, kind, message = case
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(kind) as raised:
            call()
    assert message in str(raised.value)
