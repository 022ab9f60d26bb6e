# Case weights from Python: a weighted fit against an independent weighted
# maximization of the skew-normal likelihood (scipy), integer weights
# against the frame with its rows repeated, weights as a column and as an
# array alike, the batch command's --weights, the refusals, and a pickled
# weighted result.
import json
import math
import pickle

import numpy as np
import pytest

from conftest import batch_json, skew_normal_errors, skewreg

pd = pytest.importorskip("pandas")


def frame(seed, n):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(n)
    b = rng.uniform(0, 3, n)
    y = 1.0 + 2.0 * a - 0.5 * b + skew_normal_errors(rng, n, 1.5, 4.0)
    return pd.DataFrame({"a": a, "b": b, "y": y})


def centred_of_direct(xi, omega, lam):
    """Direct (location coefficients, omega, lambda) to centred (beta,
    sigma, gamma1): the mean of the errors moves into the constant."""
    delta = lam / math.sqrt(1.0 + lam * lam)
    mu = math.sqrt(2.0 / math.pi) * delta
    beta = np.array(xi, dtype=float)
    beta[0] += omega * mu
    sigma = omega * math.sqrt(1.0 - mu * mu)
    gamma1 = (4.0 - math.pi) / 2.0 * mu ** 3 / (1.0 - mu * mu) ** 1.5
    return np.concatenate([beta, [sigma, gamma1]])


def test_weighted_fit_matches_an_independent_weighted_maximization():
    stats = pytest.importorskip("scipy.stats")
    optimize = pytest.importorskip("scipy.optimize")
    df = frame(20261225, 300)
    rng = np.random.default_rng(7)
    w = rng.uniform(0.2, 3.0, len(df))
    X = np.column_stack([np.ones(len(df)), df["a"], df["b"]])
    y = df["y"].to_numpy()

    def minus_log_likelihood(theta):
        xi, log_omega, lam = theta[:3], theta[3], theta[4]
        return -np.sum(w * stats.skewnorm.logpdf(y, lam, loc=X @ xi, scale=math.exp(log_omega)))

    # From weighted least squares, a shape of 1.
    sw = np.sqrt(w)
    ls, *_ = np.linalg.lstsq(X * sw[:, None], y * sw, rcond=None)
    start = np.concatenate([ls, [math.log(np.std(y - X @ ls)), 1.0]])
    best = optimize.minimize(minus_log_likelihood, start, method="BFGS",
                             options={"gtol": 1e-9, "maxiter": 10000})
    best = optimize.minimize(minus_log_likelihood, best.x, method="Nelder-Mead",
                             options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 40000,
                                      "maxfev": 40000})
    expected = centred_of_direct(best.x[:3], math.exp(best.x[3]), best.x[4])

    r = skewreg.fit(df[["a", "b"]], df["y"], weights=w, check=False)
    assert r.weights == "weights"
    assert r.weight_sum == pytest.approx(w.sum(), rel=1e-12)
    np.testing.assert_allclose(r.estimates, expected, rtol=2e-4, atol=2e-4)
    assert r.log_likelihood == pytest.approx(-best.fun, abs=1e-5)
    assert r.log_likelihood >= -best.fun - 1e-7  # no lower than the independent maximum


def test_integer_weights_equal_the_repeated_rows():
    df = frame(11, 120)
    df["w"] = [(i * 7 + 3) % 4 for i in range(len(df))]
    repeated = df.loc[df.index.repeat(df["w"])].drop(columns=["w"]).reset_index(drop=True)
    for cov_type in ("observed", "robust"):
        weighted = skewreg.fit_formula("y ~ a + np.log(b)", df, weights="w", cov_type=cov_type)
        plain = skewreg.fit_formula("y ~ a + np.log(b)", repeated, cov_type=cov_type)
        np.testing.assert_allclose(weighted.estimates, plain.estimates, rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(weighted.standard_errors, plain.standard_errors, rtol=1e-6)
        assert weighted.log_likelihood == pytest.approx(plain.log_likelihood, rel=1e-10)
        assert weighted.aic == pytest.approx(plain.aic, rel=1e-10)
    zeros = int((df["w"] == 0).sum())
    assert weighted.records == len(df) - zeros
    assert weighted.records_dropped == zeros
    assert weighted.records_zero_weight == zeros
    assert weighted.degrees_of_freedom == weighted.records - 5
    assert json.loads(weighted.to_json())["weights"] == "w"
    assert json.loads(plain.to_json())["weights"] is None
    assert "Weights:    w" in weighted.summary()
    # The rows of weight 0 are left out of the series as dropped rows are.
    assert list(weighted.resid.index) == list(df.index[df["w"] > 0])


def test_a_column_and_an_array_give_the_same_fit():
    df = frame(12, 90)
    w = np.linspace(0.5, 2.5, len(df))
    by_array = skewreg.fit_frame(df, "y", weights=w)
    df["w"] = w
    # The weights' column is not a covariate of the defaults, nor of ".".
    by_column = skewreg.fit_frame(df, "y", weights="w")
    by_formula = skewreg.fit_formula("y ~ .", df, weights="w")
    assert by_column.parameter_names == by_array.parameter_names == by_formula.parameter_names
    np.testing.assert_array_equal(by_column.estimates, by_array.estimates)
    np.testing.assert_array_equal(by_formula.estimates, by_array.estimates)


def test_the_batch_command_fits_the_same(tmp_path):
    df = frame(13, 80)
    df["w"] = [1 + (i % 3) for i in range(len(df))]
    path = tmp_path / "w.csv"
    df.to_csv(path, index=False)
    cli = batch_json(["--weights", "w", "y ~ a + b", str(path)])
    py = skewreg.fit_formula("y ~ a + b", df, weights="w")
    table = skewreg.fit_table(str(path), formula="y ~ a + b", weights="w")
    assert json.loads(table.to_json())["estimates"] == cli["estimates"]
    assert cli["weights"] == "w"
    assert cli["parameter_names"] == py.parameter_names
    np.testing.assert_allclose(
        list(cli["estimates"]["coefficients"].values())
        + [cli["estimates"]["sigma"], cli["estimates"]["gamma1"]],
        py.estimates, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("weights, missing, message", [
    ([1.0] * 9 + [-2.0], "error", "record 10 (index 9): the weight -2.0 is negative"),
    ([1.0] * 4 + [math.nan] + [1.0] * 5, "error", "record 5 (index 4): the weight is missing"),
    ([1.0] * 4 + [math.inf] + [1.0] * 5, "error", "the weight inf is not finite"),
    ([1.0] * 9, "error", "weights hold 9 values for a frame of 10 records"),
    ([0.0] * 10, "error", "every record has weight 0"),
])
def test_refused_weights(weights, missing, message):
    df = frame(14, 10)
    with pytest.raises(skewreg.InvalidData, match=message.replace("(", r"\(").replace(")", r"\)")):
        skewreg.fit_frame(df, "y", weights=weights, missing=missing)


@pytest.mark.filterwarnings("ignore::skewreg.BoundaryWarning")
def test_a_missing_weight_drops_its_record_with_drop():
    df = frame(15, 40)
    w = np.ones(len(df))
    w[3] = math.nan
    with pytest.warns(skewreg.DroppedRecordsWarning, match="1 record with a missing value"):
        r = skewreg.fit_frame(df, "y", weights=w, missing="drop")
    plain = skewreg.fit_frame(df.drop(index=3), "y")
    assert r.records == 39 and r.records_dropped == 1 and r.records_zero_weight == 0
    np.testing.assert_allclose(r.estimates, plain.estimates, rtol=1e-7, atol=1e-8)


def test_array_weights_of_the_wrong_length_or_kind():
    df = frame(16, 30)
    with pytest.raises(skewreg.InvalidData, match="weights: 29 values, not one for each of the 30"):
        skewreg.fit(df[["a"]], df["y"], weights=np.ones(29))
    with pytest.raises(skewreg.InvalidData, match="the weight of record 2 is -1, below 0"):
        skewreg.fit(df[["a"]], df["y"], weights=[1, -1] + [1] * 28)


@pytest.mark.filterwarnings("ignore::skewreg.BoundaryWarning")
def test_a_pickled_weighted_result_keeps_its_weights():
    df = frame(17, 60)
    r = skewreg.fit_frame(df, "y", weights=np.linspace(1, 2, len(df)), cov_type="robust")
    back = pickle.loads(pickle.dumps(r))
    assert back.to_json() == r.to_json()
    assert back.summary() == r.summary()
    np.testing.assert_array_equal(back.conf_int(method="profile").to_numpy(),
                                  r.conf_int(method="profile").to_numpy())


def test_the_residual_frame_carries_the_weights_as_the_file_does():
    df = frame(31, 60)
    w = np.tile([1.0, 0.0, 2.5], 20)
    res = skewreg.fit(df[["a", "b"]].to_numpy(), df["y"].to_numpy(), weights=w).residuals()
    assert list(res.columns) == ["fitted", "residual", "standardized", "quantile", "weights"]
    np.testing.assert_array_equal(res["weights"].to_numpy(), w)
    plain = skewreg.fit(df[["a", "b"]].to_numpy(), df["y"].to_numpy()).residuals()
    assert list(plain.columns) == ["fitted", "residual", "standardized", "quantile"]
