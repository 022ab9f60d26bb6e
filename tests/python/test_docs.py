# Every public function, class and method has a docstring in numpy style,
# and the type stubs declare every public name and result attribute.
import ast
import inspect
import os
import warnings

import numpy as np
import pytest

from conftest import skewreg

STUB = os.path.join(os.path.dirname(skewreg.__file__), "__init__.pyi")


def stub_names():
    tree = ast.parse(open(STUB, encoding="utf-8").read())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name if isinstance(n, ast.FunctionDef) else n.target.id
                                  for n in node.body
                                  if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
        if isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
    return top, members


def public(obj):
    return [n for n in dir(obj) if not n.startswith("_")]


def test_stubs_declare_every_public_name():
    assert os.path.exists(os.path.join(os.path.dirname(STUB), "py.typed"))
    top, members = stub_names()
    assert set(skewreg.__all__) | {"SkewNormalRegressor"} <= top
    rng = np.random.default_rng(1)
    X = rng.normal(size=(50, 1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = skewreg.fit(X, X[:, 0] + rng.gamma(2.0, size=50))
    assert set(public(r)) - members["FitResult"] == set()
    assert set(public(r.skewness_check)) - members["SkewnessCheck"] == set()


def documented():
    names = list(skewreg.__all__)
    try:
        skewreg.SkewNormalRegressor
        names.append("SkewNormalRegressor")
    except ImportError:
        pass  # scikit-learn is not installed
    for name in names:
        obj = getattr(skewreg, name)
        yield name, obj
        if inspect.isclass(obj):
            own = {m for c in obj.__mro__ if c.__module__.startswith("skewreg")
                   for m in vars(c) if not m.startswith("_")}
            for member in sorted(own):
                yield name + "." + member, getattr(obj, member)


@pytest.mark.parametrize("name, obj", list(documented()))
def test_docstrings(name, obj):
    doc = inspect.getdoc(obj)
    assert doc, name + " has no docstring"
    if inspect.isfunction(obj) or inspect.ismethod(obj):
        params = [p for p in inspect.signature(obj).parameters if p not in ("self", "cls")]
        if params:
            assert "Parameters\n----------" in doc, name + ": no numpy-style Parameters section"
