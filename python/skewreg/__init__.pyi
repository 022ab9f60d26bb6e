# Type stubs of the package skewreg, for editors and type checkers.
import os
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
import pandas as pd

__version__: str
ARRAYS_SOURCE: str
FRAME_SOURCE: str
MISSING_TEXTS: frozenset[str]
RESERVED_NAMES: Tuple[str, str, str]
MAX_FACTOR_LEVELS: int
RESIDUAL_COLUMNS: Tuple[str, str, str, str]
SEPARATORS: Tuple[str, ...]

_Path = Union[str, "os.PathLike[str]"]
_Real = Union[float, int, np.floating[Any], np.integer[Any]]

class Error(Exception):
    status: str
class InvalidData(Error, ValueError): ...
class InputError(Error, ValueError): ...
class FitError(Error, RuntimeError): ...
class NoStorage(Error, MemoryError): ...

class FitWarning(UserWarning): ...
class ConvergenceWarning(FitWarning): ...
class BoundaryWarning(FitWarning): ...
class UncheckedWarning(FitWarning): ...
class AliasedWarning(FitWarning): ...
class DroppedRecordsWarning(FitWarning): ...

class Summary(str):
    def as_text(self) -> str: ...
    def as_html(self) -> str: ...
    def _repr_html_(self) -> str: ...

class Plot:
    svg: str
    def __init__(self, svg: str) -> None: ...
    def _repr_svg_(self) -> str: ...
    def save(self, path: _Path) -> None: ...

class SkewnessCheck:
    status: str
    message: str
    reason: str
    verdict: str
    method: str
    supremum_log_likelihood: float
    supremum_gamma1: float
    refitted: bool
    profile_gamma1: npt.NDArray[np.float64]
    profile_log_likelihood: npt.NDArray[np.float64]
    level: float
    interval: Tuple[float, float]
    interval_pieces: List[Tuple[float, float]]
    at_limit: bool
    reported: Optional[FitResult]

class FitResult:
    source: str
    parameter_names: List[str]
    names: List[str]
    covariate_names: List[str]
    response_name: str
    estimates: npt.NDArray[np.float64]
    standard_errors: npt.NDArray[np.float64]
    information_type: str
    covariance: npt.NDArray[np.float64]
    information: npt.NDArray[np.float64]
    gradient: npt.NDArray[np.float64]
    start: npt.NDArray[np.float64]
    z: npt.NDArray[np.float64]
    p_values: npt.NDArray[np.float64]
    confidence_intervals: npt.NDArray[np.float64]
    level: float
    covariance_type: str
    interval_method: str
    direct: npt.NDArray[np.float64]
    direct_standard_errors: npt.NDArray[np.float64]
    intercept: bool
    location_shift: float
    location_shift_standard_error: float
    aliased: npt.NDArray[np.bool_]
    log_likelihood: float
    normal_log_likelihood: float
    method: str
    penalty: float
    penalized_log_likelihood: float
    normal_fit: bool
    gradient_sum_of_squares: float
    aic: float
    bic: float
    degrees_of_freedom: int
    estimated_parameters: int
    lr_test: Dict[str, float]
    wald_test_gamma1: Dict[str, float]
    converged: bool
    reported_converged: bool
    convergence: str
    code: int
    code_meaning: str
    iterations: int
    function_evaluations: int
    gradient_evaluations: int
    records: int
    covariates: int
    records_dropped: int
    weights: Optional[str]
    weight_sum: float
    records_zero_weight: int
    max_evaluations: int
    max_iterations: int
    skewness_check: Optional[SkewnessCheck]

    @property
    def params(self) -> pd.Series: ...
    @property
    def bse(self) -> pd.Series: ...
    @property
    def tvalues(self) -> pd.Series: ...
    @property
    def zvalues(self) -> pd.Series: ...
    @property
    def pvalues(self) -> pd.Series: ...
    @property
    def llf(self) -> float: ...
    @property
    def nobs(self) -> int: ...
    @property
    def df_model(self) -> int: ...
    @property
    def df_resid(self) -> int: ...
    @property
    def fittedvalues(self) -> pd.Series: ...
    @property
    def resid(self) -> pd.Series: ...
    @property
    def resid_standardized(self) -> pd.Series: ...
    @property
    def resid_quantile(self) -> pd.Series: ...
    @property
    def verdict(self) -> str: ...
    @property
    def design(self) -> npt.NDArray[np.float64]: ...
    def conf_int(self, alpha: float = ..., method: str = ...) -> pd.DataFrame: ...
    def cov_params(self) -> pd.DataFrame: ...
    def residuals(self, X: Any = ..., y: Any = ...) -> pd.DataFrame: ...
    def predict(self, exog: Any = ..., *, records: Optional[int] = ...,
                quantiles: Optional[Sequence[float]] = ...,
                X: Any = ...) -> Union[pd.Series, pd.DataFrame, npt.NDArray[np.float64]]: ...
    def summary(self) -> Summary: ...
    def to_json(self) -> str: ...
    def to_dict(self, state: bool = ...) -> Dict[str, Any]: ...
    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> FitResult: ...
    def plot(self) -> Plot: ...
    def plot_svg(self) -> str: ...

class Table:
    design: npt.NDArray[np.float64]
    X: npt.NDArray[np.float64]
    y: npt.NDArray[np.float64]
    names: List[str]
    response: str
    records_dropped: int
    dropped: npt.NDArray[np.int64]
    lines: npt.NDArray[np.int64]
    header: bool
    separator: str
    has_intercept: bool
    source: str
    def __iter__(self) -> Iterator[npt.NDArray[np.float64]]: ...

class SkewNormalRegressor:
    check: bool
    max_evaluations: int
    max_iterations: int
    n_jobs: Optional[int]
    fit_intercept: bool
    method: str
    coef_: npt.NDArray[np.float64]
    intercept_: float
    sigma_: float
    gamma1_: float
    result_: Optional[FitResult]
    n_features_in_: int
    feature_names_in_: npt.NDArray[Any]
    def __init__(self, check: bool = ..., max_evaluations: int = ..., max_iterations: int = ...,
                 n_jobs: Optional[int] = ..., fit_intercept: bool = ...,
                 method: str = ...) -> None: ...
    def fit(self, X: Any, y: Any, sample_weight: Any = ...) -> SkewNormalRegressor: ...
    def predict(self, X: Any) -> npt.NDArray[np.float64]: ...
    def score(self, X: Any, y: Any, sample_weight: Any = ...) -> float: ...
    def get_params(self, deep: bool = ...) -> Dict[str, Any]: ...
    def set_params(self, **params: Any) -> SkewNormalRegressor: ...

def fit(X: Any, y: Any, *, names: Optional[Sequence[str]] = ..., response: str = ...,
        max_evaluations: int = ..., max_iterations: int = ..., check: bool = ...,
        level: _Real = ..., source: Optional[str] = ..., threads: Optional[int] = ...,
        cov_type: str = ..., groups: Any = ...,
        progress: Optional[Callable[[str, float], None]] = ...,
        intercept: bool = ..., weights: Any = ..., method: str = ...) -> FitResult: ...
def fit_frame(df: pd.DataFrame, response: Any, covariates: Any = ..., *, missing: str = ...,
              factors: Optional[Sequence[Any]] = ..., reference: Optional[Mapping[Any, Any]] = ...,
              offset: Any = ...,
              level: _Real = ..., check: bool = ..., max_evaluations: int = ...,
              max_iterations: int = ..., source: Optional[str] = ...,
              threads: Optional[int] = ..., cov_type: str = ..., groups: Any = ...,
              progress: Optional[Callable[[str, float], None]] = ...,
              intercept: bool = ..., weights: Any = ..., method: str = ...) -> FitResult: ...
def fit_formula(formula: str, df: pd.DataFrame, *, missing: str = ...,
                factors: Optional[Sequence[Any]] = ..., reference: Optional[Mapping[Any, Any]] = ...,
                offset: Any = ...,
                level: _Real = ..., check: bool = ..., max_evaluations: int = ...,
                max_iterations: int = ..., source: Optional[str] = ...,
                threads: Optional[int] = ..., cov_type: str = ..., groups: Any = ...,
                progress: Optional[Callable[[str, float], None]] = ...,
                weights: Any = ..., method: str = ...) -> FitResult: ...
def read_table(path: Optional[_Path] = ..., *, text: Optional[str] = ...,
               formula: Optional[str] = ..., response: Optional[str] = ...,
               predictors: Optional[Sequence[str]] = ..., covariates: Optional[int] = ...,
               records: Optional[int] = ..., header: Optional[bool] = ..., sep: str = ...,
               missing: str = ..., factors: Optional[Sequence[str]] = ...,
               reference: Optional[Mapping[str, Any]] = ...) -> Table: ...
def fit_table(path: Optional[_Path] = ..., *, text: Optional[str] = ...,
              formula: Optional[str] = ..., response: Optional[str] = ...,
              predictors: Optional[Sequence[str]] = ..., covariates: Optional[int] = ...,
              records: Optional[int] = ..., header: Optional[bool] = ..., sep: str = ...,
              missing: str = ..., factors: Optional[Sequence[str]] = ...,
              reference: Optional[Mapping[str, Any]] = ..., level: _Real = ...,
              max_evaluations: int = ..., max_iterations: int = ..., check: bool = ...,
              source: Optional[str] = ..., threads: Optional[int] = ..., cov_type: str = ...,
              groups: Any = ..., weights: Optional[str] = ..., progress: Any = ...,
              method: str = ...) -> FitResult: ...
def parse_formula(formula: str) -> Tuple[str, List[Optional[str]]]: ...
