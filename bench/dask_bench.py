#!/usr/bin/env python3
"""The fit on a Dask cluster against the in-memory evaluations of the same
records: a LocalCluster of 4 worker processes (one thread each) on this
machine, the records generated on the workers (never held by the client).

    PYTHONPATH=build/release/python /usr/bin/python3 bench/dask_bench.py [n] [--memory]

n records (default 2·10^7) of one covariate and skew-normal errors, as a
dask array chunked in 2^14-record multiples (so the designs need no re-cut),
fitted by skewreg.dask.fit_array. Prints the whole fit's time, the passes it
made, and for the evaluations at the fitted point (medians of 5): the time
of one deviance and one gradient/information evaluation on the cluster,
the bytes of sums the client received for each (the blocks' sums, and with
exact=False the partitions' totals), against the same
evaluations of the same records in one process on 4 threads (the
in-memory fit's blocked passes; --memory also generates the records on the
client for this, which needs n·24 bytes there: without it the in-memory
rate is measured on min(n, 2·10^7) records and scaled by records).
"""
import sys
import time

import numpy as np


def main():
    import dask
    import dask.array as da
    import distributed
    import skewreg
    import skewreg.dask
    from skewreg import _skewreg

    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    n = int(float(args[0])) if args else 20_000_000
    in_memory = "--memory" in sys.argv
    block = _skewreg.PART_BLOCK_RECORDS
    chunk = block * 128  # about 2·10^6 records a partition
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=50)
    client = distributed.Client(cluster)

    def generate(seed, rows):
        rng = np.random.default_rng(seed)
        x = rng.normal(size=rows)
        delta = 4.0 / np.sqrt(17.0)
        e = delta * np.abs(rng.normal(size=rows)) + np.sqrt(1 - delta ** 2) * rng.normal(size=rows)
        return np.column_stack([x, 1.0 + 2.0 * x + 0.8 * e])

    sizes = [chunk] * (n // chunk) + ([n % chunk] if n % chunk else [])
    parts = [da.from_delayed(dask.delayed(generate)(i, m), shape=(m, 2), dtype=np.float64)
             for i, m in enumerate(sizes)]
    xy = da.concatenate(parts)
    t = time.perf_counter()
    r = skewreg.dask.fit_array(xy[:, :1], xy[:, 1], check=False)
    fit_time = time.perf_counter() - t
    print("records %d in %d partitions on 4 workers x 1 thread" % (n, len(sizes)))
    print("fit (check not made on a cluster): %.2f s, %d passes, %d evaluations, "
          "%.0f KB of sums received in all" % (fit_time, r.passes, r.function_evaluations +
                                              r.gradient_evaluations, r.bytes_received / 1e3))
    host = skewreg.dask._Host(r._held, 1, 1, True)
    cp = list(r.estimates)
    width = 10 + 3 * 2 + 4

    def timed(f, repeats=5):
        # A new point each time: the scheduler may still hold the sums of a
        # point just evaluated.
        times = []
        for i in range(repeats):
            point = [v * (1.0 + 1e-13 * (i + 1)) for v in cp]
            t = time.perf_counter()
            f(point)
            times.append(time.perf_counter() - t)
        return float(np.median(times))

    received = {}
    for kind, w in (("deviance", 2), ("derivatives", width)):
        before = host.bytes_received
        cluster_time = timed(lambda point: host._evaluated(kind, w, point))
        received[kind] = (host.bytes_received - before) / 5
        print("cluster %-11s %.3f s a pass, %6.1f KB of sums" % (kind, cluster_time,
                                                              received[kind] / 1e3))
    totals = skewreg.dask._Host(r._held, 1, 1, False)
    for kind, w in (("deviance", 2), ("derivatives", width)):
        before = totals.bytes_received
        t = timed(lambda point: totals._evaluated(kind, w, point))
        print("cluster %-11s %.3f s a pass, %6.1f KB of sums with exact=False (partition totals)"
              % (kind, t, (totals.bytes_received - before) / 5 / 1e3))
    m = n if in_memory else min(n, 20_000_000)
    local = np.concatenate([generate(i, s) for i, s in enumerate(sizes)])[:m] if in_memory \
        else np.concatenate([generate(i, s) for i, s in
                             enumerate(sizes[:-(-m // chunk)])])[:m]
    design = _skewreg._pack(local[:, :1], local[:, 1])
    del local
    for kind in ("deviance", "derivatives"):
        t = timed(lambda point: _skewreg._part_sums(kind, design, point, threads=4))
        scaled = t * n / m
        print("in memory %-11s %.3f s a pass on 4 threads%s" % (
            kind, scaled, "" if m == n else " (%.3f s on %d records, scaled)" % (t, m)))
    client.close()
    cluster.close()


if __name__ == "__main__":
    main()
