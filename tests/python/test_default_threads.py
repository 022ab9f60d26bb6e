# The module's fits run on every core the process may use unless told
# otherwise, as the command line does; threads=1 asks for one.
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import SAMPLE, skewreg


@pytest.fixture
def passed_threads(monkeypatch):
    """The thread counts the fits hand to the compiled module, in call order."""
    seen = []
    original = skewreg._skewreg._fit_design
    # The argument's place, from the compiled function's signature line.
    signature = original.__doc__.splitlines()[0]
    names = re.findall(r"(\w+): ", signature[signature.index("(") + 1:])
    place = names.index("threads")

    def spy(*args, **kwargs):
        seen.append(kwargs["threads"] if "threads" in kwargs else args[place])
        return original(*args, **kwargs)

    monkeypatch.setattr(skewreg._skewreg, "_fit_design", spy)
    return seen


@pytest.mark.parametrize("fitter", ["fit", "fit_frame", "fit_formula", "fit_table"])
def test_every_fit_defaults_to_the_cores_of_the_process(fitter, passed_threads):
    pd = pytest.importorskip("pandas")
    data = np.loadtxt(SAMPLE)
    df = pd.DataFrame({"x": data[:, 0], "y": data[:, 1]})
    calls = {
        "fit": lambda **o: skewreg.fit(data[:, :1], data[:, 1], check=False, **o),
        "fit_frame": lambda **o: skewreg.fit_frame(df, "y", ["x"], check=False, **o),
        "fit_formula": lambda **o: skewreg.fit_formula("y ~ x", df, check=False, **o),
        "fit_table": lambda **o: skewreg.fit_table(SAMPLE, check=False, **o),
    }
    default = calls[fitter]()
    one = calls[fitter](threads=1)
    assert passed_threads == [len(os.sched_getaffinity(0)), 1]
    assert default.to_json() == one.to_json()


def test_the_default_follows_the_affinity_mask():
    # A process confined to one core fits on one thread.
    code = ("import os, skewreg; cpu = min(os.sched_getaffinity(0)); "
            "os.sched_setaffinity(0, {cpu}); print(skewreg._default_threads())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["1"]
