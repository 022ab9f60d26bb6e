# The progress callback: the stages in order, each from 0 to 1, the same
# numbers with and without it, and an exception it raises reaching the
# caller.
import numpy as np
import pytest

from conftest import same, skew_normal_errors, skewreg


def data():
    rng = np.random.default_rng(5)
    n = 200
    X = rng.normal(size=(n, 2))
    y = 1.0 + X @ np.array([0.5, -1.0]) + skew_normal_errors(rng, n, 1.0, 4.0)
    return X, y


@pytest.mark.parametrize("check, stages", [(True, ["fit", "check"]), (False, ["fit"])])
def test_stages_in_order(check, stages):
    X, y = data()
    told = []
    r = skewreg.fit(X, y, check=check, progress=lambda stage, fraction: told.append((stage, fraction)))
    assert [s for s, _ in told if _ == 0.0] == stages
    for stage in stages:
        fractions = [f for s, f in told if s == stage]
        assert fractions[0] == 0.0 and fractions[-1] == 1.0
        assert fractions == sorted(fractions)
    same(np.asarray(r.estimates), np.asarray(skewreg.fit(X, y, check=check).estimates))


def test_exception_reaches_the_caller():
    X, y = data()

    def stop(stage, fraction):
        raise KeyboardInterrupt("stop")

    with pytest.raises(KeyboardInterrupt):
        skewreg.fit(X, y, progress=stop)


def test_not_a_function_is_a_type_error():
    X, y = data()
    with pytest.raises(TypeError, match="progress must be a function"):
        skewreg.fit(X, y, progress=3)
