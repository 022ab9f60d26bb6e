# Ctrl-C during a fit, the check, the residuals or the plot: KeyboardInterrupt
# within half a second of SIGINT, and no thread left running afterwards.
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import skewreg  # noqa: F401  (skips when the module is not built)

# SIGINT is sent this long after the child says that the step has begun.
DELAY = {"fit": 0.05, "check": 0.5, "residuals": 0.05, "plot": 0.05}
LIMIT = 0.5  # seconds from SIGINT to KeyboardInterrupt

CHILD = r"""
import os, sys, threading, time, warnings
import numpy as np
import skewreg
warnings.simplefilter("ignore")
step = sys.argv[1]
n = 1_000_000
rng = np.random.default_rng(1)
X = rng.normal(size=(n, 1))
y = X[:, 0] + rng.gamma(2.0, size=n)
r = skewreg.fit(X, y, check=False, threads=1) if step in ("residuals", "plot") else None
print("ready", flush=True)
try:
    if step == "fit":
        skewreg.fit(X, y, check=False, threads=1)
    elif step == "check":
        skewreg.fit(X, y, threads=1)
    elif step == "residuals":
        r.residuals()
    else:
        r.plot_svg()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    # Threads of the process, Python's and the library's alike.
    print(threading.active_count(), len(os.listdir("/proc/self/task")), flush=True)
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to count threads")
@pytest.mark.parametrize("step", ["fit", "check", "residuals", "plot"])
def test_sigint_raises_keyboard_interrupt_within_half_a_second(step):
    child = subprocess.Popen([sys.executable, "-c", CHILD, step], stdout=subprocess.PIPE,
                             text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(DELAY[step])
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        answered = time.monotonic() - sent
        assert line == "interrupted", "the %s ended before SIGINT came" % step
        assert answered < LIMIT, "%.3f s from SIGINT to KeyboardInterrupt" % answered
        assert child.stdout.readline().split() == ["1", "1"]
    finally:
        child.kill()
        child.wait()
