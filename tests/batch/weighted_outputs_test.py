#!/usr/bin/env python3
"""The residual file and the plot of a weighted fit: weighted_outputs_test.py SKEWREG WORKDIR.

The residual file's `weights` column must hold each record's weight (empty
for a record of weight 0, which is dropped), and the histogram's bars must be
numpy's weighted density histogram of the residuals on the same bins. Exit 0
passed, 1 failed, 77 skipped (numpy missing).
"""
import csv
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

try:
    import numpy as np
except ImportError:
    sys.exit(77)

SVG = "{http://www.w3.org/2000/svg}"
BAR_FILL = "#d9d9d9"
WEIGHTS = [0.0, 1.0, 2.0, 3.0, 0.5, 1.25]


def data(path, n=300):
    rng = np.random.default_rng(11)
    x = rng.uniform(0.0, 10.0, n)
    y = 1.0 + 0.5 * x + rng.gamma(4.0, 0.5, n)
    w = np.array([WEIGHTS[i % len(WEIGHTS)] for i in range(n)])
    with open(path, "w") as f:
        f.write("y,x,w\n")
        for row in zip(y, x, w):
            f.write(",".join(repr(float(v)) for v in row) + "\n")
    return w


def axis_map(panel, horizontal):
    """The linear map from data to pixels of a panel's axis, fitted to its
    tick labels (their text and position)."""
    values, pixels = [], []
    for t in panel.iter(SVG + "text"):
        if t.get("class") or not re.fullmatch(r"-?[0-9.]+(e-?[0-9]+)?", (t.text or "")):
            continue
        anchor = t.get("text-anchor")
        if horizontal and anchor == "middle":
            values.append(float(t.text))
            pixels.append(float(t.get("x")))
        elif not horizontal and anchor == "end":
            values.append(float(t.text))
            pixels.append(float(t.get("y")) - 4.0)  # the label's baseline sits 4 px below its tick
    slope, intercept = np.polyfit(values, pixels, 1)
    return slope, intercept


def bars(panel):
    path = next(p for p in panel.iter(SVG + "path") if p.get("fill") == BAR_FILL)
    out = []
    for m in re.finditer(r"M(\S+) (\S+)V(\S+)H(\S+)V\S+Z", path.get("d")):
        left, base, top, right = (float(m.group(k)) for k in (1, 2, 3, 4))
        out.append((left, right, base - top))
    return out


def main():
    skewreg, workdir = sys.argv[1], sys.argv[2]
    os.makedirs(workdir, exist_ok=True)
    source = os.path.join(workdir, "weighted.csv")
    w = data(source)
    residual_file = os.path.join(workdir, "weighted_residuals.csv")
    plot_file = os.path.join(workdir, "weighted.svg")
    run = subprocess.run([skewreg, "y ~ x", source, "--weights", "w", "--no-check",
                          "--residuals", residual_file, "--plot", plot_file],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr

    with open(residual_file, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["line", "fitted", "residual", "standardized", "quantile", "weights"], rows[0]
    assert len(rows) == 1 + len(w)
    residuals, kept = [], []
    for i, row in enumerate(rows[1:]):
        assert row[0] == str(i + 2), row
        if w[i] == 0.0:
            assert row[1:] == [""] * 5, row
            continue
        assert float(row[5]) == w[i], (row, w[i])
        residuals.append(float(row[2]))
        kept.append(w[i])
    residuals, kept = np.array(residuals), np.array(kept)

    root = ET.parse(plot_file).getroot()
    header = next(t for t in root.iter(SVG + "text") if t.get("class") == "header")
    assert "weighted" in header.text, header.text
    panel = next(g for g in root.iter(SVG + "g") if g.get("id") == "histogram")
    sx, cx = axis_map(panel, True)
    sy, _ = axis_map(panel, False)
    drawn = bars(panel)
    # The bins span the residuals exactly in equal widths; the first and
    # the last hold the extremes, so they are drawn and give the count.
    lefts = np.array([(b[0] - cx) / sx for b in drawn])
    rights = np.array([(b[1] - cx) / sx for b in drawn])
    assert abs(lefts[0] - residuals.min()) < 0.2 / sx and abs(rights[-1] - residuals.max()) < 0.2 / sx
    count = int(round((rights[-1] - lefts[0]) / min(rights - lefts)))
    edges = np.linspace(residuals.min(), residuals.max(), count + 1)
    width = edges[1] - edges[0]
    density, _ = np.histogram(residuals, bins=edges, weights=kept, density=True)
    unweighted, _ = np.histogram(residuals, bins=edges, density=True)
    heights = {int(round(((b[0] - cx) / sx - edges[0]) / width)): b[2] / -sy for b in drawn}
    pixel = 0.1 / -sy  # the coordinates' rounding, in density units
    for k in range(count):
        got = heights.get(k, 0.0)
        assert abs(got - density[k]) <= 2 * pixel, (k, got, density[k])
    assert max(abs(density - unweighted)) > 10 * pixel, "the weights change nothing here"
    print(f"{count} bins, {len(drawn)} bars match numpy's weighted density")


if __name__ == "__main__":
    main()
