"""End-to-end tests of the batch command: skewreg [options] DATAFILE.

Run as: cli_test.py SKEWREG SOURCE_DIR [unittest arguments, e.g. a class name]

The batch text report is compared with the dialogue's, the JSON object with
the text report, fits with 3 and 10 covariates with the model that generated
their data; then the defaults, the header names, usage errors and the exit
statuses.
"""

import json
import math
import os
import random
import re
import subprocess
import statistics
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

EXE = None
SOURCE = None

PROMPT_END = "Print details of iterations? (type 0 for NO, 1 for YES) "
CLOSING = "\nProgram completed\nPress Enter to Continue."
USAGE_FIRST = "usage: skewreg "

# A fit is judged against its generating model within this many standard errors.
STANDARD_ERRORS = 4.0
# Significant digits of the report's fields: G15.8 report lines, G13.6
# vectors, G25.15 list-directed reals.
LINE_DIGITS = 8
VECTOR_DIGITS = 6
LIST_DIGITS = 15
FIELD = 13  # width of a vector field


def run(args, stdin=None, cwd=None, env=None):
    p = subprocess.run([EXE] + list(args), input=stdin, capture_output=True, text=True,
                       cwd=cwd, timeout=120, env=None if env is None else {**os.environ, **env})
    return p.returncode, p.stdout, p.stderr


def case_file(case, name):
    return os.path.join(SOURCE, "tests", "e2e", "cases", case, name)


SAMPLE = None  # set in main


def dialogue_report(path, records, covariates, trace):
    """The dialogue's output after its prompts, without the closing message."""
    answers = "'%s'\n%d\n%d\n%d\n" % (path, records, covariates, trace)
    status, out, _ = run([], stdin=answers)
    assert status == 0, status
    tail = out[out.index(PROMPT_END) + len(PROMPT_END):]
    assert tail.endswith(CLOSING)
    return tail[:-len(CLOSING)]


def read(path):
    with open(path) as f:
        return f.read()


def count_records(path):
    with open(path) as f:
        return sum(1 for line in f if line.strip())


def fields(line):
    return [line[i:i + FIELD] for i in range(0, len(line), FIELD)]


def number(text):
    """The value of a report field; None for a field of asterisks."""
    text = text.strip()
    if text.startswith("*"):
        return None
    return float(text.replace("D", "E"))


def parse_report(text):
    """The numbers of a text report, with the significant digits each shows."""
    lines = text.split("\n")
    r = {}

    def after(heading):
        i = next(k for k, l in enumerate(lines) if l.startswith(heading))
        return i, lines[i]

    i, l = after("max log(likelihood) ")
    r["log_likelihood"] = l[len("max log(likelihood) "):]
    i, l = after("Norm of gradient: ")
    r["gradient_sum_of_squares"] = l[len("Norm of gradient: "):]

    def vectors(start):
        values = []
        k = start + 1
        while k < len(lines) and lines[k] and not lines[k].startswith("nullty"):
            values += fields(lines[k])
            k += 1
        return values, k

    i, _ = after("MLEs of 'centred' parameters")
    r["estimates"], _ = vectors(i)
    i, _ = after("Observed Fisher information matrix:")
    tri, k = vectors(i)
    if k < len(lines) and lines[k].startswith("nullty, ifault, nf, det:"):
        words = lines[k].split()
        r["inversion"] = (int(words[-3]), int(words[-2]), lines[k + 1])
    npar = len(r["estimates"])
    assert len(tri) == npar * (npar + 1) // 2
    rows, at = [], 0
    for row in range(1, npar + 1):
        rows.append(tri[at:at + row])
        at += row
    r["information"] = rows
    i, _ = after("Standard errors of MLEs:")
    r["standard_errors"], _ = vectors(i)
    return r


def parameter_vector(j, key):
    e = j[key]
    return list(e["coefficients"].values()) + [e["sigma"], e["gamma1"]]


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def assert_shows(self, printed, value, digits):
        """`value` (from the JSON) equals the printed field to its digits."""
        shown = number(printed)
        if shown is None:
            self.assertIsNone(value, printed)
            return
        self.assertIsNotNone(value, printed)
        tol = 0.0 if shown == 0 else 0.5 * 10.0 ** (math.floor(math.log10(abs(shown))) - digits + 1)
        self.assertLessEqual(abs(value - shown), tol * (1 + 1e-9), "%r vs %r" % (printed, value))


NUMBER = re.compile(r"^[-+]?(\d+\.?\d*|\.\d+)([EeD][-+]?\d+)?$")


def split_trace(text):
    """The trace records (lines from the first "quor_dev" record through
    the last record's continuation lines) and the report after them."""
    lines = text.split("\n")
    records = [k for k, l in enumerate(lines) if l.startswith("quor_dev")]
    if not records:
        return [], lines
    end = next(k for k in range(records[-1], len(lines)) if not lines[k].strip())
    return lines[records[0]:end], lines[end:]


def record_layout(trace):
    """Each trace record's name and number of values, in order of kind."""
    layout, name = [], None
    for line in trace:
        if line.startswith("quor_dev"):
            name, _, values = line.partition(": ")
            layout.append([name, len(values.split())])
        else:
            layout[-1][1] += len(line.split())
    return sorted(set(map(tuple, layout)))


class TextMatchesDialogue(Case):
    """The batch text report is laid out as the dialogue's report, line for
    line (the dialogue's first record continues its prompt line, a visible
    blank; the batch's begins a line of its own, and the batch ends its last
    line), with its trace records of the same kinds. The batch's likelihood
    takes log(2 Phi) and phi/Phi to the last place where the dialogue's
    takes the specified approximations, so the numbers agree to within one
    unit of their last printed digit for converged fits (all but the
    gradient's norm, rounding noise in both), and for fits stopped at the
    boundary, where the likelihood's far tails decide, only the layout."""

    CASES = [
        # data file, covariates, the batch's exit status
        (lambda: SAMPLE, 1, 0),
        (lambda: case_file("fit_constant_skewed", "skewed.dat"), 0, 0),
        (lambda: case_file("clip_up", "y.dat"), 0, 1),
        (lambda: case_file("fit_indefinite", "boundary.dat"), 0, 1),
    ]

    def assert_numbers_agree(self, batch, dialogue):
        for b, d in zip(batch, dialogue):
            if b.startswith("Norm of gradient:"):
                self.assertLess(float(b.split()[-1]), 1e-10, b)
                self.assertLess(float(d.split()[-1]), 1e-10, d)
                continue
            for bw, dw in zip(b.split(), d.split()):
                if not NUMBER.match(dw):
                    continue
                shown = float(dw.replace("D", "E"))
                mantissa = dw.replace("D", "E").split("E")[0].lstrip("+-")
                decimals = len(mantissa.split(".")[1]) if "." in mantissa else 0
                exponent = int(dw.replace("D", "E").split("E")[1]) if "E" in dw.replace("D", "E") else 0
                unit = 10.0 ** (exponent - decimals)
                self.assertLessEqual(abs(float(bw.replace("D", "E")) - shown), unit * (1 + 1e-9),
                                     "%r vs %r" % (b, d))

    def test_reports_match(self):
        for path_of, k, want in self.CASES:
            path = path_of()
            n = count_records(path)
            for trace in (0, 1):
                with self.subTest(path=path, trace=trace):
                    report = dialogue_report(path, n, k, trace)
                    self.assertEqual(report[0], " ")
                    # The skewness check's refit would report another
                    # minimization than the dialogue's.
                    args = ["--no-check", "--format", "text", "-k", str(k)] + (["--trace"] if trace else []) + [path]
                    status, out, err = run(args)
                    self.assertEqual((status, err), (want, ""))
                    self.assertTrue(out.startswith("\n") and out.endswith("\n"))
                    batch_trace, batch = split_trace(out[1:-1])
                    dialogue_trace, dialogue = split_trace(report[1:])
                    self.assertEqual(bool(batch_trace), bool(trace))
                    self.assertEqual(record_layout(batch_trace), record_layout(dialogue_trace))
                    words = lambda lines: [[w if not NUMBER.match(w) else "#" for w in l.split()]
                                           for l in lines]
                    self.assertEqual(words(batch), words(dialogue))
                    if want == 0:
                        self.assert_numbers_agree(batch, dialogue)


def skew_normal_data(seed, n, beta, omega, shape):
    """Records of len(beta) - 1 covariates and a response from
    y = x·beta + e, e skew-normal with location 0, scale omega and the given
    shape; and the centred parameters of that model."""
    rnd = random.Random(seed)
    delta = shape / math.sqrt(1 + shape * shape)
    lines = []
    for _ in range(n):
        x = [rnd.uniform(-5, 5) for _ in beta[1:]]
        z = delta * abs(rnd.gauss(0, 1)) + math.sqrt(1 - delta * delta) * rnd.gauss(0, 1)
        y = beta[0] + sum(b * v for b, v in zip(beta[1:], x)) + omega * z
        lines.append(" ".join(repr(v) for v in x + [y]))
    mean_z = math.sqrt(2 / math.pi) * delta
    sd_z = math.sqrt(1 - mean_z * mean_z)
    centred = [beta[0] + omega * mean_z] + list(beta[1:]) + [
        omega * sd_z, (4 - math.pi) / 2 * mean_z ** 3 / sd_z ** 3]
    return "\n".join(lines) + "\n", centred


class ManyCovariates(Case):
    """Models the dialogue cannot fit: the minimizer's storage is sized to
    the model, the fit converges and recovers the generating parameters."""

    def check_recovers(self, k, n, seed):
        beta = [1.0] + [(-1) ** j * (0.5 + 0.25 * j) for j in range(k)]
        text, centred = skew_normal_data(seed, n, beta, omega=1.5, shape=4.0)
        path = self.write("many.dat", text)
        status, out, err = run(["--format", "json", path])
        self.assertEqual((status, err), (0, ""))
        j = json.loads(out)
        self.assertEqual((j["records"], j["covariates"], j["parameters"]), (n, k, k + 3))
        self.assertTrue(j["converged"])
        est = parameter_vector(j, "estimates")
        se = parameter_vector(j, "standard_errors")
        for i, (e, s, want) in enumerate(zip(est, se, centred)):
            self.assertLess(abs(e - want), STANDARD_ERRORS * s, "parameter %d" % (i + 1))
        # The same fit with the count given, and in the text report.
        status, given, _ = run(["--format", "json", "-k", str(k), path])
        self.assertEqual((status, given), (0, out))
        status, report, _ = run(["--format", "text", path])
        self.assertEqual(status, 0)
        self.assertIn("\nConvergence reached.\n", report)

    def test_three_covariates(self):
        self.check_recovers(3, 500, 11)

    def test_ten_covariates(self):
        self.check_recovers(10, 2000, 12)


class JsonReport(Case):
    """One JSON object whose numbers are the text report's, to its digits."""

    def compare(self, path, k, check=False):
        # Without the check both formats report the one minimization; with
        # it, the text stays the report of a minimization while the JSON
        # may report the half-normal limit (see Skewness below).
        flags = [] if check else ["--no-check"]
        status, text, _ = run(flags + ["-k", str(k), "--format", "text", path])
        jstatus, out, err = run(flags + ["-k", str(k), "--format", "json", path])
        self.assertEqual((jstatus, err), (status, ""))
        j = json.loads(out)
        t = parse_report(text)
        self.assert_shows(t["log_likelihood"], j["log_likelihood"], LINE_DIGITS)
        self.assert_shows(t["gradient_sum_of_squares"], j["gradient_sum_of_squares"], LINE_DIGITS)
        for key in ("estimates", "standard_errors"):
            values = parameter_vector(j, key)
            self.assertEqual(len(values), len(t[key]))
            for printed, value in zip(t[key], values):
                self.assert_shows(printed, value, VECTOR_DIGITS)
        info = j["information"]
        npar = j["parameters"]
        self.assertEqual([len(r) for r in info], [npar] * npar)
        for i in range(npar):
            for m in range(i + 1):
                self.assertEqual(info[i][m], info[m][i])
                self.assert_shows(t["information"][i][m], info[i][m], VECTOR_DIGITS)
        if "inversion" in t:
            nullty, ifault, det = t["inversion"]
            self.assertEqual((nullty, ifault), (j["inversion"]["nullty"], j["inversion"]["ifault"]))
            self.assert_shows(det, j["inversion"]["det"], LIST_DIGITS)
        self.assertIn("\n" + j["convergence"] + "\n", text)
        self.assertEqual(j["converged"], status == 0)
        return j

    def test_sample(self):
        j = self.compare(SAMPLE, 1)
        self.assertEqual(j["parameter_names"], ["(Intercept)", "x1", "sigma", "gamma1"])
        self.assertEqual(j["response"], "y")
        self.assertIn(j["code"], (3, 4, 5, 6))
        self.assertGreater(j["iterations"], 0)
        self.assertGreaterEqual(j["function_evaluations"], j["iterations"])
        self.assertGreaterEqual(j["gradient_evaluations"], 1)
        self.assertEqual(j["start_inversion"]["nullty"], 0)

    def test_standard_error_without_a_value_is_null(self):
        j = self.compare(case_file("clip_up", "y.dat"), 0)
        self.assertIsNone(j["standard_errors"]["gamma1"])
        self.assertFalse(j["converged"])

    def test_rank_deficient_design(self):
        j = self.compare(case_file("fit_collinear", "collinear.dat"), 2)
        self.assertEqual(j["start_inversion"]["nullty"], 1)

    def test_wide_information_rows(self):
        # Seven covariates: rows of the information run over two lines.
        text, _ = skew_normal_data(5, 300, [1.0] + [0.5] * 7, omega=1.0, shape=2.0)
        self.compare(self.write("seven.dat", text), 7)

    def test_direct_parameters(self):
        # Location, scale and shape from the estimates by the centred-to-direct conversion.
        j = self.compare(SAMPLE, 1)
        est = parameter_vector(j, "estimates")
        sigma, gamma1 = est[-2], est[-1]
        b = math.sqrt(0.636619772367582)
        a = abs(gamma1 * 2 / 0.85840734641021) ** (1 / 3) * math.copysign(1, gamma1)
        delta = a / (b * math.sqrt(1 + a * a))
        lam = delta / math.sqrt(1 - delta * delta)
        e_z = b * delta
        sd_z = math.sqrt(1 - e_z * e_z)
        want = [est[0] - sigma * e_z / sd_z] + est[1:-2] + [sigma / sd_z, lam]
        d = j["direct"]
        got = list(d["location"].values()) + [d["scale"], d["shape"]]
        for g, w in zip(got, want):
            self.assertAlmostEqual(g, w, delta=1e-12 * max(1, abs(w)))

    def test_numbers_read_back_exactly(self):
        # The shortest round-trip form: writing a parsed number again gives its text.
        _, out, _ = run(["--format", "json", SAMPLE])
        j = json.loads(out)
        self.assertIn(repr(j["log_likelihood"]), out)
        for v in j["gradient"]:
            self.assertIn(repr(v), out)


class Defaults(Case):
    """Covariates from the first data line, every record, standard input."""

    def test_covariates_from_first_columns(self):
        # -k 2: the first two columns are the covariates, the third the
        # response, and further columns are not used.
        text, _ = skew_normal_data(3, 80, [1.0, 2.0, -1.0], omega=1.0, shape=3.0)
        rows = text.splitlines()
        path = self.write("two.dat", "\n".join(r + " 99 text" for r in rows) + "\n")
        plain = self.write("plain.dat", text)
        status, out, err = run(["--format", "json", "-k", "2", path])
        self.assertEqual(err, "")
        self.assertIn(status, (0, 5))
        self.assertEqual(json.loads(out)["covariates"], 2)
        self.assertEqual(out, run(["--format", "json", plain])[1])

    def test_forms_no_table_writes_are_refused(self):
        # Repeat factors and records over two lines belong to the dialogue's
        # input rules, not to tables: each is an error naming its line.
        rows = ["1 2 3", "2 1 7", "2*1 4 5", "3 3 5", "4 2 9", "0 1 2", "5 4 4", "2 2 6"]
        path = self.write("rep.dat", "\n".join(rows) + "\n")
        status, out, err = run([path])
        self.assertEqual((status, out), (4, ""))
        self.assertIn('"2*1"', err)
        self.assertIn("line 3", err)
        split = self.write("split.dat", "1 2 3\n4\n5 6\n7 8 9\n")
        status, out, err = run([split])
        self.assertEqual((status, out), (4, ""))
        self.assertIn("line 2", err)

    def test_every_record(self):
        # Blank lines at the end and a last line without its line feed.
        text, _ = skew_normal_data(4, 40, [1.0, 2.0], omega=1.0, shape=3.0)
        path = self.write("all.dat", "\n" + text + "\n   \n\t\n" + "0.5 3.25")
        status, out, _ = run(["--format", "json", path])
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(out)["records"], 41)
        self.assertEqual(run(["--format", "json", "-n", "41", path])[1], out)

    def test_first_records(self):
        rows = read(SAMPLE).splitlines()
        head = self.write("head.dat", "\n".join(rows[:50]) + "\n")
        self.assertEqual(run(["--format", "text", "-n", "50", SAMPLE]), run(["--format", "text", head]))

    def test_standard_input(self):
        data = read(SAMPLE)
        self.assertEqual(run(["--format", "text", "-"], stdin=data), run(["--format", "text", SAMPLE]))

    def test_incomplete_last_record(self):
        path = self.write("short.dat", "1 2 3\n4 5 6\n7 8\n")
        status, out, err = run([path])
        self.assertEqual((status, out), (4, ""))
        self.assertEqual(err, 'skewreg: file "%s", line 3, column 3: the record ends after 2 '
                              'fields, before this column\n' % path)

    def test_fewer_records_than_asked(self):
        # -n is at most that many records, as head -n reads them.
        path = self.write("few.dat", "1 2\n2 5\n3 4\n4 4\n5 9\n")
        self.assertEqual(run(["-n", "9", path]), run([path]))

    def test_missing_value_says_how_to_drop(self):
        path = self.write("null.csv", "1,,3\n4,5,6\n")
        status, out, err = run([path])
        self.assertEqual((status, out), (4, ""))
        self.assertIn("--missing drop", err)


class HeaderNames(Case):
    def header_file(self):
        rows = [",".join(r.split()) for r in read(SAMPLE).splitlines() if r.strip()]
        return self.write("named.csv", "dose,the response\n" + "\n".join(rows) + "\n")

    def test_names_label_json(self):
        status, out, _ = run(["--header", "--format", "json", self.header_file()])
        self.assertEqual(status, 0)
        j = json.loads(out)
        self.assertEqual(j["parameter_names"], ["(Intercept)", "dose", "sigma", "gamma1"])
        self.assertEqual(j["response"], "the response")
        for key in ("estimates", "standard_errors", "start"):
            self.assertEqual(list(j[key]["coefficients"]), ["(Intercept)", "dose"])
        self.assertEqual(list(j["direct"]["location"]), ["(Intercept)", "dose"])
        # The header is not a record.
        self.assertEqual(run(["--format", "json", SAMPLE])[1].replace('"x1"', '"dose"')
                         .replace('"response": "y"', '"response": "the response"'), out)

    def test_names_label_text(self):
        status, out, _ = run(["--header", "--format", "text", self.header_file()])
        _, plain, _ = run(["--format", "text", SAMPLE])
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith(plain[:-1]))
        table = out[len(plain) - 1:].split("\n")
        self.assertEqual(table[:3], ["", "", "Estimates and standard errors by name:"])
        est = parse_report(plain)
        for line, name, e, s in zip(table[3:], ["(Intercept)", "dose", "sigma", "gamma1"],
                                    est["estimates"], est["standard_errors"]):
            self.assertEqual(line, name.ljust(12) + e + s)
        self.assertEqual(table[7:], [""])

    def test_header_faults(self):
        for header, words in [("a\n", "more fields than the header"),
                              ("a a b\n", 'two covariates of the design are named "a"'),
                              ("a (Intercept) y\n", "rename the column"),
                              ("a sigma y\n", "rename the column")]:
            with self.subTest(header=header):
                path = self.write("h.dat", header + "1 2 3\n2 3 5\n3 5 4\n4 1 2\n6 2 2\n")
                status, out, err = run(["--header", path])
                self.assertEqual((status, out), (4, ""))
                self.assertIn(words, err)


class UsageErrors(Case):
    CASES = [
        ["--trace"],
        ["a.dat", "b.dat"],
        ["--bogus", "a.dat"],
        ["-x", "a.dat"],
        ["-k", "a.dat"],
        ["-k", "-1", "a.dat"],
        ["-k", "two", "a.dat"],
        ["--covariates=1.5", "a.dat"],
        ["-n", "0", "a.dat"],
        ["--records", "3000000000", "a.dat"],
        ["--format", "xml", "a.dat"],
        ["--format"],
        ["--header=yes", "a.dat"],
        ["--trace", "--format", "json", "a.dat"],
    ]

    def test_usage_errors(self):
        for args in self.CASES:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual((status, out), (2, ""))
                lines = err.split("\n")
                self.assertTrue(lines[0].startswith("skewreg: "), err)
                self.assertTrue(lines[1].startswith(USAGE_FIRST), err)

    def test_help_and_version(self):
        for args in (["-h"], ["--help"], ["-k", "1", "--help", "a.dat"]):
            status, out, err = run(args)
            self.assertEqual((status, err), (0, ""))
            self.assertTrue(out.startswith(USAGE_FIRST))
            self.assertIn("--format", out)
        status, out, err = run(["--version"])
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"^skewreg \d+\.\d+\.\d+\n$")

    def test_progress(self):
        # On a pipe: nothing by default; --progress forces the line, each
        # stage from 0 to 100 % written over itself, blanked at the end.
        svg = os.path.join(self.dir.name, "p.svg")
        res = os.path.join(self.dir.name, "p.csv")
        status, out, err = run(["--plot", svg, "--residuals", res, SAMPLE])
        self.assertEqual((status, err), (0, ""))
        # Bytes: a text stream would turn the carriage returns into line feeds.
        raw = lambda args: subprocess.run([EXE] + args, capture_output=True)
        forced = raw(["--progress", "--plot", svg, "--residuals", res, SAMPLE])
        self.assertEqual((forced.returncode, forced.stdout.decode()), (0, out))
        err = forced.stderr.decode()
        self.assertNotIn("\n", err)
        shown = [t.strip() for t in err.split("\r") if t.strip()]
        stages = [t.split()[1] for t in shown if t.endswith(" 0%")]
        self.assertEqual(stages, ["reading", "fit", "check", "residuals", "plot"])
        for stage in stages:
            self.assertIn("skewreg: %s 100%%" % stage, shown)
        self.assertTrue(err.endswith("\r") and err.split("\r")[-2].strip() == "", repr(err))
        # --no-check has no check stage; --no-progress turns the line off.
        err = raw(["--progress", "--no-check", SAMPLE]).stderr.decode()
        self.assertIn("fit 100%", err)
        self.assertNotIn("check", err)
        self.assertEqual(raw(["--progress", "--no-progress", SAMPLE]).stderr, b"")
        # A failure's message starts on a clean line, after the blanked one.
        failed = raw(["--progress", os.path.join(self.dir.name, "none.dat")])
        self.assertEqual(failed.returncode, 4)
        last = failed.stderr.decode().split("\r")[-1]
        self.assertTrue(last.startswith("skewreg: ") and last.endswith("\n"), repr(last))

    @staticmethod
    def on_a_terminal(args):
        """The exit status and what the command writes to standard error when
        that is a terminal (standard output goes to /dev/null)."""
        import pty
        pid, fd = pty.fork()
        if pid == 0:
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
            os.execv(EXE, [EXE] + args)
        shown = b""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        _, code = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(code), shown

    def test_progress_in_a_terminal(self):
        # A short run shows nothing; one expected to take more than about
        # two seconds (250 000 records on one thread with the check) shows
        # the line, and blanks it at the end.
        self.assertEqual(self.on_a_terminal([SAMPLE]), (0, b""))
        rng = random.Random(3)
        rows = ["%.6g %.6g" % (x, 1 + 2 * x + abs(rng.gauss(0, 1)))
                for x in (rng.uniform(0, 4) for _ in range(250_000))]
        path = self.write("long.dat", "\n".join(rows) + "\n")
        status, shown = self.on_a_terminal(["--threads", "1", path])
        self.assertIn(status, (0, 5))
        self.assertIn(b"\rskewreg: fit 0%", shown)
        self.assertIn(b"\rskewreg: check 100%", shown)
        self.assertTrue(shown.endswith(b"\r"), shown[-40:])

    def test_option_forms(self):
        # Separate, attached and "=" values all work; "--" ends the options.
        want = run(["-k", "1", "-n", "40", SAMPLE])
        self.assertIn(want[0], (0, 1, 5))
        self.assertTrue(want[1])
        for args in (["-k1", "-n40", SAMPLE], ["--covariates=1", "--records", "40", SAMPLE],
                     ["--records=40", "--", SAMPLE]):
            self.assertEqual(run(args), want)


class ExitStatus(Case):
    """0 converged, 1 no convergence, 2 usage (above), 4 input errors with one
    line on standard error and nothing on standard output. (3, a stop of the
    likelihood's checks, cannot be provoked through the data: see the
    library tests.)"""

    def test_converged_and_not(self):
        self.assertEqual(run([SAMPLE])[0], 0)
        # Five records clipped above: the likelihood is highest on the
        # boundary of the skewness (5; the half-normal limit is reported,
        # computed exactly, so the main minimization's evaluation limit does
        # not count); without the check, that evaluation limit (1).
        self.assertEqual(run([case_file("clip_up", "y.dat")])[0], 5)
        self.assertEqual(run(["--no-check", case_file("clip_up", "y.dat")])[0], 1)

    def test_help_lists_the_statuses_by_precedence(self):
        _, out, _ = run(["--help"])
        at = [out.index("\n  %d " % s) for s in (4, 1, 6, 5, 0)]
        self.assertEqual(at, sorted(at), out)
        self.assertIn("6 fit reported; the skewness check could not be made", out)

    def test_input_errors(self):
        bad = self.write("bad.dat", "1 2\n3 x\n")
        huge = self.write("huge.dat", "1 2\n3 1e999\n")
        exact = self.write("exact.dat", "4\n4\n4\n4\n")
        empty = self.write("empty.dat", "\n\n")
        cases = [
            ([os.path.join(self.dir.name, "missing.dat")], "No such file or directory"),
            ([self.dir.name], "Is a directory"),
            ([bad], 'file "%s", line 2, column 2: the response must be a number, not "x"' % bad),
            ([huge], 'line 2, column 2: "1e999" is out of range'),
            ([exact], "skewreg: %s: The least-squares fit is exact" % exact),
            ([empty], "holds no records"),
            (["--header", empty], "holds no records"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual((status, out), (4, ""))
                self.assertEqual(err.count("\n"), 1, err)
                self.assertTrue(err.startswith("skewreg: "), err)
                self.assertIn(words, err)


def least_squares(xs, y):
    """Least-squares coefficients (constant first) and residual sum of
    squares, by Gaussian elimination on the normal equations."""
    rows = [[1.0] + list(r) for r in xs]
    p = len(rows[0])
    a = [[sum(r[i] * r[j] for r in rows) for j in range(p)] +
         [sum(r[i] * v for r, v in zip(rows, y))] for i in range(p)]
    for c in range(p):
        piv = max(range(c, p), key=lambda r: abs(a[r][c]))
        a[c], a[piv] = a[piv], a[c]
        for r in range(p):
            if r != c:
                f = a[r][c] / a[c][c]
                a[r] = [u - f * w for u, w in zip(a[r], a[c])]
    b = [a[i][p] / a[i][i] for i in range(p)]
    rss = sum((v - sum(bj * xj for bj, xj in zip(b, r))) ** 2 for r, v in zip(rows, y))
    return b, rss


class Inference(Case):
    """The summary's numbers against computations made here from the JSON
    estimates, standard errors and covariance, and from the data."""

    def records(self, path):
        rows = [list(map(float, line.split())) for line in read(path).splitlines() if line.strip()]
        return [r[:-1] for r in rows], [r[-1] for r in rows]

    def check(self, path, level=0.95):
        status, out, err = run(["--format", "json", "--level", repr(level), path])
        self.assertIn(status, (0, 1), err)
        j = json.loads(out)
        names = j["parameter_names"]
        flat = lambda v: list(v["coefficients"].values()) + [v["sigma"], v["gamma1"]]
        est, se = flat(j["estimates"]), flat(j["standard_errors"])
        q = statistics.NormalDist().inv_cdf((1 + level) / 2)
        for i, name in enumerate(names):
            z = est[i] / se[i]
            self.assertAlmostEqual(flat(j["z"])[i], z, delta=1e-12 * abs(z))
            p = math.erfc(abs(z) / math.sqrt(2))
            self.assertAlmostEqual(flat(j["p_values"])[i], p, delta=1e-9 * p + 1e-300)
            ci = j["confidence_intervals"]
            self.assertEqual(ci["level"], level)
            lo, hi = est[i] - q * se[i], est[i] + q * se[i]
            if name == "sigma":  # on the log scale
                lo, hi = est[i] * math.exp(-q * se[i] / est[i]), est[i] * math.exp(q * se[i] / est[i])
                self.assertGreater(flat(ci["lower"])[i], 0.0)
            elif name == "gamma1":  # on atanh(gamma1/L)
                L = 0.995271746431
                g = est[i] / L
                h = q * se[i] / (L * (1 - g * g))
                lo, hi = L * math.tanh(math.atanh(g) - h), L * math.tanh(math.atanh(g) + h)
                self.assertTrue(-L < flat(ci["lower"])[i] < flat(ci["upper"])[i] < L)
            self.assertAlmostEqual(flat(ci["lower"])[i], lo, delta=1e-12 * abs(est[i]) + 1e-14)
            self.assertAlmostEqual(flat(ci["upper"])[i], hi, delta=1e-12 * abs(est[i]) + 1e-14)
            self.assertAlmostEqual(math.sqrt(j["covariance"][i][i]), se[i], delta=1e-12 * se[i])
            for k in range(len(names)):
                self.assertEqual(j["covariance"][i][k], j["covariance"][k][i])
        n, k = j["records"], j["parameters"]
        ll = j["log_likelihood"]
        self.assertAlmostEqual(j["aic"], -2 * ll + 2 * k, delta=1e-9 * abs(ll))
        self.assertAlmostEqual(j["bic"], -2 * ll + math.log(n) * k, delta=1e-9 * abs(ll))
        self.assertEqual(j["degrees_of_freedom"], n - k)
        xs, y = self.records(path)
        _, rss = least_squares(xs, y)
        normal = -n / 2 * (math.log(2 * math.pi * rss / n) + 1)
        self.assertAlmostEqual(j["normal_log_likelihood"], normal, delta=1e-8 * abs(normal))
        lr = 2 * (ll - j["normal_log_likelihood"])
        self.assertAlmostEqual(j["lr_test"]["statistic"], lr, delta=1e-9 * abs(lr))
        self.assertEqual(j["lr_test"]["df"], 1)
        self.assertAlmostEqual(j["lr_test"]["p_value"], math.erfc(math.sqrt(lr / 2)),
                               delta=1e-9 * math.erfc(math.sqrt(lr / 2)) + 1e-300)
        wald = (est[-1] / se[-1]) ** 2
        self.assertAlmostEqual(j["wald_test_gamma1"]["statistic"], wald, delta=1e-12 * wald)
        self.assertEqual(j["program"]["name"], "skewreg")
        self.assertEqual(j["settings"]["max_evaluations"], 200)
        return j

    def test_sample(self):
        self.check(SAMPLE)
        self.check(SAMPLE, level=0.9)

    def test_three_covariates(self):
        text, _ = skew_normal_data(21, 400, [1.0, 0.5, -0.75, 1.0], omega=2.0, shape=3.0)
        self.check(self.write("three.dat", text))

    def test_log_likelihood_is_exact(self):
        """The reported log-likelihood is the sum of the skew-normal
        log-densities at the reported estimates, computed here from the
        centred parameters with the exact pi and math.erfc, to the rounding
        of the sums (the dialogue's specified functions are 2e-7 away on
        the sample, 6e-10 relative)."""
        text, _ = skew_normal_data(21, 400, [1.0, 0.5, -0.75, 1.0], omega=2.0, shape=3.0)
        for path in (SAMPLE, self.write("three.dat", text)):
            with self.subTest(path=path):
                status, out, err = run(["--format", "json", path])
                self.assertEqual((status, err), (0, ""))
                j = json.loads(out)
                cp = parameter_vector(j, "estimates")
                beta, sigma, gamma1 = cp[:-2], cp[-2], cp[-1]
                b = math.sqrt(2 / math.pi)
                a = math.copysign(abs(2 * gamma1 / (4 - math.pi)) ** (1 / 3), gamma1)
                delta = a / (b * math.sqrt(1 + a * a))
                shape = delta / math.sqrt(1 - delta * delta)
                mean_z = b * delta
                sd_z = math.sqrt(1 - mean_z * mean_z)
                omega = sigma / sd_z
                xs, ys = self.records(path)
                ll = 0.0
                for x, y in zip(xs, ys):
                    fitted = beta[0] + sum(bk * xk for bk, xk in zip(beta[1:], x))
                    z = (y - fitted + sigma * mean_z / sd_z) / omega
                    ll += (math.log(2 / omega) - 0.5 * math.log(2 * math.pi) - 0.5 * z * z
                           + math.log(0.5 * math.erfc(-shape * z / math.sqrt(2))))
                self.assertAlmostEqual(j["log_likelihood"], ll, delta=1e-11 * abs(ll))

    def test_summary_goldens(self):
        text, _ = skew_normal_data(21, 400, [1.0, 0.5, -0.75, 1.0], omega=2.0, shape=3.0)
        three = self.write("three.dat", text)
        for name, path in (("summary_sample.txt", SAMPLE), ("summary_three.txt", three)):
            with self.subTest(golden=name):
                status, out, err = run(["--format", "summary", path])
                self.assertEqual((status, err), (0, ""))
                golden = read(os.path.join(SOURCE, "tests", "batch", "golden", name))
                # The line naming the data's source differs between runs.
                strip = lambda t: "\n".join(l for l in t.split("\n") if not l.startswith("Data:"))
                self.assertEqual(strip(out), strip(golden))

    def test_summary_wording(self):
        # The default format is the summary; sigma is named as the ML value,
        # and R's df-corrected least-squares value is labelled apart.
        status, out, err = run([SAMPLE])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, run(["--format", "summary", SAMPLE])[1])
        j = json.loads(run(["--format", "json", SAMPLE])[1])
        line = [l for l in out.split("\n") if l.startswith("Error standard deviation (ML): ")]
        self.assertEqual(len(line), 1)
        self.assertNotIn("degrees of freedom", line[0])
        self.assert_shows(line[0].split(": ")[1], j["estimates"]["sigma"], 6)
        rows = [tuple(map(float, r.split())) for r in read(SAMPLE).splitlines() if r.strip()]
        n = len(rows)
        mx = sum(x for x, _ in rows) / n
        my = sum(y for _, y in rows) / n
        b = sum((x - mx) * (y - my) for x, y in rows) / sum((x - mx) ** 2 for x, _ in rows)
        rss = sum((y - my - b * (x - mx)) ** 2 for x, y in rows)
        m = re.search(r"Least-squares residual standard error \(sqrt\(RSS/\(n - p\)\), as R's lm\): "
                      r"(\S+) on (\d+) degrees of freedom", out)
        self.assertIsNotNone(m, out)
        self.assertEqual(int(m.group(2)), n - 2)
        self.assertAlmostEqual(float(m.group(1)), math.sqrt(rss / (n - 2)), delta=1e-5)
        # AIC is computed from the log-likelihood printed beside it.
        m = re.search(r"Log-likelihood: (\S+) \(df = (\d+)\)   AIC: (\S+)", out)
        self.assertAlmostEqual(float(m.group(3)), -2 * float(m.group(1)) + 2 * int(m.group(2)), delta=0.01)

    def test_residual_file(self):
        rows = read(SAMPLE).splitlines()
        csv = self.write("gaps.csv", "x,y\n" + "\n".join(
            ",".join(r.split()) if i % 50 else r.split()[0] + ",NA" for i, r in enumerate(rows)) + "\n")
        out_csv = os.path.join(self.dir.name, "res.csv")
        status, out, err = run(["--missing", "drop", "--residuals", out_csv, "--format", "json", csv])
        self.assertEqual(status, 0, err)
        j = json.loads(out)
        self.assertEqual(j["records_dropped"], 6)
        self.assertEqual(j["records"], 294)
        lines = read(out_csv).splitlines()
        self.assertEqual(lines[0], "line,fitted,residual,standardized,quantile")
        self.assertEqual(len(lines), 301)
        est = list(j["estimates"]["coefficients"].values())
        sigma = j["estimates"]["sigma"]
        qs = []
        for i, line in enumerate(lines[1:]):
            f = line.split(",")
            self.assertEqual(int(f[0]), i + 2)
            if i % 50 == 0:
                self.assertEqual(f[1:], ["", "", "", ""])
                continue
            x, y = map(float, rows[i].split())
            fitted = est[0] + est[1] * x
            self.assertAlmostEqual(float(f[1]), fitted, delta=1e-12 * abs(fitted))
            self.assertAlmostEqual(float(f[2]), y - fitted, delta=1e-9)
            self.assertAlmostEqual(float(f[3]), (y - fitted) / sigma, delta=1e-9)
            qs.append(float(f[4]))
        # Quantile residuals of a good fit are close to standard normal.
        self.assertAlmostEqual(statistics.fmean(qs), 0.0, delta=0.15)
        self.assertAlmostEqual(statistics.pvariance(qs), 1.0, delta=0.2)

    def test_report_never_at_the_penalty(self):
        # The minimizer ends one unit in the last place beyond the limit of
        # gamma1 (exponential errors, n = 50, seed 21 of random.Random with
        # x ~ U(0, 10), y = 1 + x/2 + Exp(1)); the report is made at the best
        # admitted point it evaluated.
        path = case_file("final_point_beyond_limit", "exponential.dat")
        status, out, _ = run(["--format", "json", path])
        j = json.loads(out)
        self.assertGreater(j["log_likelihood"], -1e6)
        self.assertLessEqual(abs(j["estimates"]["gamma1"]), 0.995271746431)
        self.assertTrue(any(v != 0 for row in j["information"] for v in row))

    def test_evaluation_limit(self):
        status, out, _ = run(["--no-check", "--max-evaluations", "5", "--format", "json", SAMPLE])
        self.assertEqual(status, 1)
        self.assertEqual(json.loads(out)["code_meaning"], "function evaluation limit reached")
        status, out, _ = run(["--max-evaluations=1000", "--max-iterations", "1000", "--format", "json", SAMPLE])
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(out)["settings"]["max_evaluations"], 1000)


class RobustAndPredictions(Case):
    """--se, --cluster and --predict: the sandwich's factors against each
    other (clusters of one record each are HC1), the predictions' file
    against the JSON estimates, and the options' errors."""

    def table(self):
        rows = [line.split() for line in read(SAMPLE).splitlines() if line.strip()]
        text = "x,y,id,g,state\n" + "".join("%s,%s,%d,%d,s%d\n" % (r[0], r[1], i, i % 9, i % 9)
                                             for i, r in enumerate(rows))
        return self.write("ids.csv", text)

    def flat(self, v):
        return list(v["coefficients"].values()) + [v["sigma"], v["gamma1"]]

    def json(self, args):
        status, out, err = run(["--format", "json", *args])
        self.assertEqual(status, 0, err)
        return json.loads(out)

    def test_factors_of_the_sandwich(self):
        path = self.table()
        base = ["-y", "y", "-x", "x", path]
        hc0 = self.json(["--se", "robust", *base])
        hc1 = self.json(["--se", "robust-hc1", *base])
        single = self.json(["--cluster", "id", *base])
        nine = self.json(["--cluster", "g", *base])
        # Text labels make the same clusters as numbers.
        self.assertEqual(self.json(["--cluster", "state", *base])["standard_errors"],
                         nine["standard_errors"])
        observed = self.json(base)
        n, q = hc0["records"], hc0["parameters"]
        self.assertEqual([j["covariance_type"] for j in (observed, hc0, hc1, single)],
                         ["observed", "robust", "robust-hc1", "cluster"])
        self.assertEqual((single["clusters"], nine["clusters"]), (n, 9))
        for a, b in zip(self.flat(hc0["standard_errors"]), self.flat(hc1["standard_errors"])):
            self.assertAlmostEqual(b, a * math.sqrt(n / (n - q)), delta=1e-13 * b)
        for a, b in zip(self.flat(hc1["standard_errors"]), self.flat(single["standard_errors"])):
            self.assertAlmostEqual(a, b, delta=1e-12 * b)
        self.assertNotEqual(self.flat(nine["standard_errors"]), self.flat(hc0["standard_errors"]))
        self.assertNotEqual(self.flat(hc0["standard_errors"]), self.flat(observed["standard_errors"]))
        self.assertEqual(hc0["estimates"], observed["estimates"])
        z = self.flat(hc0["z"])
        for e, se, zz in zip(self.flat(hc0["estimates"]), self.flat(hc0["standard_errors"]), z):
            self.assertAlmostEqual(zz, e / se, delta=1e-14 * abs(zz))
        self.assertEqual(hc0["wald_test_gamma1"]["statistic"], z[-1] ** 2)
        status, out, err = run(["--format", "summary", "--se", "robust", *base])
        self.assertIn("Covariance: robust (sandwich of the per-record scores, HC0; bread: inverse", out)

    def test_predictions_file(self):
        path = self.table()
        new = self.write("new.csv", "x,y,id,g,state\n0.5,0,0,0,a\n1.5,NA,0,0,a\n3,0,0,0,a\n")
        out_csv = os.path.join(self.dir.name, "pred.csv")
        j = self.json(["-y", "y", "-x", "x", "--missing", "drop", "--predict", new,
                       "--predictions", out_csv, "--quantiles", "0.1,0.5,0.9", path])
        lines = read(out_csv).splitlines()
        self.assertEqual(lines[0], "line,mean,quantile_0.1,quantile_0.5,quantile_0.9")
        self.assertEqual(lines[2], "3,,,,")  # dropped for its missing value
        b = self.flat(j["estimates"])
        for line, x in ((lines[1], 0.5), (lines[3], 3.0)):
            values = [float(v) for v in line.split(",")]
            self.assertAlmostEqual(values[1], b[0] + b[1] * x, delta=1e-13)
            self.assertLess(values[2], values[3])
            self.assertLess(values[3], values[4])
        # The default: the median and the equal-tailed --level interval.
        run(["-y", "y", "-x", "x", "--missing", "drop", "--level", "0.8", "--predict", new,
             "--predictions", out_csv, path])
        self.assertEqual(read(out_csv).splitlines()[0], "line,mean,quantile_0.1,quantile_0.5,quantile_0.9")

    def test_predictions_code_levels_as_the_fit_names_them(self):
        # The fit's g holds integers (levels 2, 3); the new table's g has a
        # blank and a 3.0, which alone would name its levels 2.0 and 3.0.
        path = self.write("ints.csv", "y,g\n" + "".join(
            "%r,%d\n" % ((1 + i % 3) * 0.7 + (i * 37 % 11) / 4 + (i * i % 7) / 10, 1 + i % 3)
            for i in range(40)))
        new = self.write("floats.csv", "y,g\n0,1\n0,\n0,3.0\n0,2\n")
        out_csv = os.path.join(self.dir.name, "levels_pred.csv")
        j = self.json(["--no-check", "--missing", "drop", "--predict", new, "--predictions",
                       out_csv, "y ~ C(g)", path])
        self.assertEqual(j["parameter_names"][:3], ["(Intercept)", "C(g)[T.2]", "C(g)[T.3]"])
        b = self.flat(j["estimates"])
        means = [line.split(",")[1] for line in read(out_csv).splitlines()[1:]]
        self.assertEqual(means[1], "")
        for got, want in zip([means[0], means[2], means[3]], [b[0], b[0] + b[2], b[0] + b[1]]):
            self.assertAlmostEqual(float(got), want, delta=1e-13)

    def test_predictions_hold_the_offset(self):
        rows = [line.split() for line in read(SAMPLE).splitlines() if line.strip()]
        path = self.write("off.csv", "x,t,y\n" + "".join(
            "%s,%s,%s\n" % (r[0], i % 3 * 0.5, float(r[1]) + i % 3 * 0.5) for i, r in enumerate(rows)))
        new = self.write("offnew.csv", "x,t,y\n1.5,2,0\n")
        out_csv = os.path.join(self.dir.name, "off_pred.csv")
        j = self.json(["--predict", new, "--predictions", out_csv, "y ~ x + offset(t)", path])
        b = self.flat(j["estimates"])
        mean = float(read(out_csv).splitlines()[1].split(",")[1])
        self.assertAlmostEqual(mean, b[0] + 1.5 * b[1] + 2.0, delta=1e-12)

    def test_profile_intervals(self):
        """Every parameter's interval from the profile; gamma1's ends are the
        skewness check's profile interval, the summary names the method."""
        j = self.json(["--intervals", "profile", SAMPLE])
        ci = j["confidence_intervals"]
        self.assertEqual(ci["interval_method"], "profile")
        est = self.flat(j["estimates"])
        for lo, e, hi in zip(self.flat(ci["lower"]), est, self.flat(ci["upper"])):
            self.assertLess(lo, e)
            self.assertLess(e, hi)
        check = j["skewness_check"]["interval"]
        self.assertAlmostEqual(ci["lower"]["gamma1"], check[0], delta=1e-6)
        self.assertAlmostEqual(ci["upper"]["gamma1"], check[1], delta=1e-6)
        status, out, err = run(["--format", "summary", "--intervals", "profile", SAMPLE])
        self.assertIn("Intervals:  profile likelihood", out)

    def test_unknown_level_and_usage(self):
        fit = self.write("f.csv", "g,y\na,1\nb,2.5\na,0.3\nb,4\na,1.7\nb,3.1\na,0.2\nb,2.2\n")
        new = self.write("n.csv", "g,y\na,0\nc,0\n")
        status, _, err = run(["--predict", new, "--predictions", os.path.join(self.dir.name, "p.csv"),
                              "--no-check", fit])
        self.assertEqual(status, 4)
        self.assertIn("g[T.c]", err)
        for args in (["--predict", new, fit], ["--quantiles", "0.5", fit],
                     ["--se", "robust", "--cluster", "g", fit], ["--se", "hc3", fit],
                     ["--intervals", "bootstrap", fit],
                     ["--quantiles", "1.5", "--predict", new, "--predictions", "p.csv", fit]):
            status, _, err = run(args)
            self.assertEqual(status, 2, args)


class Skewness(Case):
    """The check after the fit: verdicts, the reported point, exit status 5,
    the profile interval, and the diagnostic plot."""

    def test_interior(self):
        status, out, _ = run(["--format", "json", SAMPLE])
        self.assertEqual(status, 0)
        j = json.loads(out)
        c = j["skewness_check"]
        self.assertEqual(c["verdict"], "interior")
        self.assertFalse(c["refitted"])
        self.assertEqual(c["supremum"]["log_likelihood"], j["log_likelihood"])
        lo, hi = c["interval"]
        g = j["estimates"]["gamma1"]
        self.assertLess(lo, g)
        self.assertLess(g, hi)
        # The profile rises to the fitted point and falls after it.
        prof = list(zip(c["profile"]["gamma1"], c["profile"]["log_likelihood"]))
        self.assertEqual([p for p in prof if p[1] > j["log_likelihood"] + 1e-6], [])
        # The summary names the verdict and the interval.
        _, text, _ = run(["--format", "summary", SAMPLE])
        self.assertIn("interior: the reported point is the global maximum", text)
        self.assertIn("95 % profile-likelihood interval of gamma1: [", text)
        # Without the check: no verdict in the JSON.
        status, out, _ = run(["--no-check", "--format", "json", SAMPLE])
        self.assertEqual(status, 0)
        self.assertNotIn("skewness_check", json.loads(out))
        # nor a profile in the summary: the run is the fit alone.
        status, out, _ = run(["--no-check", SAMPLE])
        self.assertEqual(status, 0)
        self.assertNotIn("profile-likelihood interval", out)
        self.assertNotIn("Skewness:", out)

    def test_boundary_at_the_limit(self):
        # Five records clipped above: the likelihood rises to the upper end.
        path = case_file("clip_up", "y.dat")
        status, out, _ = run(["--format", "json", path])
        self.assertEqual(status, 5)
        j = json.loads(out)
        c = j["skewness_check"]
        self.assertEqual(c["verdict"], "boundary")
        self.assertTrue(c["at_limit"])
        self.assertEqual(c["supremum"]["gamma1"], 0.995271746431)
        self.assertEqual(j["log_likelihood"], c["supremum"]["log_likelihood"])
        self.assertGreater(j["estimates"]["gamma1"], 0.9952)
        self.assertIsNone(j["standard_errors"]["gamma1"])
        self.assertIsNone(j["direct"]["shape"])
        self.assertTrue(all(v is None for row in j["information"] for v in row))
        self.assertEqual(c["interval"][1], 0.995271746431)
        # The half-normal limit of a constant-only model: the minimum of y
        # is the location, the mean square of y - min(y) the squared scale.
        y = [float(v) for v in read(path).split()]
        m = sum((v - min(y)) ** 2 for v in y) / len(y)
        n = len(y)
        limit = n * (math.log(2) - 0.5 * math.log(2 * math.pi) - 0.5) - n / 2 * math.log(m)
        self.assertAlmostEqual(c["supremum"]["log_likelihood"], limit, delta=1e-9 * abs(limit))
        # AIC counts the parameters at the supremum.
        self.assertAlmostEqual(j["aic"], -2 * limit + 2 * 3, delta=1e-9 * abs(limit))
        _, text, _ = run(["--format", "summary", path])
        self.assertIn("boundary: the likelihood is highest at the upper end", text)
        # The text format stays the report of the main minimization.
        self.assertEqual(run(["--format", "text", path])[1], run(["--no-check", "--format", "text", path])[1])

    def test_plot(self):
        for path, words in ((SAMPLE, None), (case_file("clip_up", "y.dat"), "Supremum on the boundary")):
            with self.subTest(path=path):
                svg = os.path.join(self.dir.name, "fit.svg")
                status, out, err = run(["--plot", svg, "--format", "json", path])
                self.assertIn(status, (0, 5), err)
                root = ET.parse(svg).getroot()
                self.assertTrue(root.tag.endswith("svg"))
                text = "".join(root.itertext())
                for title in ("Residuals of y", "Normal Q", "Profile log-likelihood", "Residuals against fitted"):
                    self.assertIn(title, text)
                if words:
                    self.assertIn(words, text)
        status, _, err = run(["--plot", os.path.join(self.dir.name, "no", "such.svg"), SAMPLE])
        self.assertEqual(status, 4)
        self.assertIn("cannot write the plot file", err)


class OutputFiles(Case):
    """What the outputs show and where they go: names from the data with
    control bytes escaped in every text for people (the JSON keeps them,
    in its own escapes), an output through a link replacing the link's
    target with its mode kept, and a name of standard output written into
    standard output in order. (The refusals and cut outputs are in the
    hardening tests.)"""

    # ESC ] 0 ; ... BEL sets a terminal's title; CSI (U+009B) is C1.
    RESPONSE = "y\x1b[31m"
    COVARIATE = "x\x1b]0;pwned\x07"
    FACTOR = "g\u009b"
    LEVELS = ("a\x07", "b\x7f")

    @staticmethod
    def escaped(text):
        """Control characters as the program shows them: \\xhh per UTF-8 byte."""
        return "".join("".join("\\x%02x" % b for b in c.encode()) if
                       ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f else c for c in text)

    def named_file(self):
        text, _ = skew_normal_data(5, 80, [1.0, 0.5], omega=1.5, shape=4.0)
        rows = [line.split() for line in text.splitlines()]
        lines = [",".join([self.COVARIATE, self.FACTOR, self.RESPONSE])]
        for i, (x, y) in enumerate(rows):
            lines.append(",".join([x, self.LEVELS[i % 2], repr(float(y) + i % 2)]))
        path = os.path.join(self.dir.name, "named.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def assert_no_controls(self, text):
        bad = [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f]
        self.assertEqual(bad, [])

    def test_names_escaped(self):
        path = self.named_file()
        level = self.FACTOR + "[T." + self.LEVELS[1] + "]"
        status, text, err = run(["--header", "--format", "text", path])
        self.assertIn(status, (0, 5), err)
        self.assert_no_controls(text)
        table = text[text.index("Estimates and standard errors by name:"):]
        for name in (self.COVARIATE, level):
            self.assertIn("\n" + self.escaped(name) + " ", table)
        status, summary, _ = run(["--header", "--format", "summary", path])
        self.assert_no_controls(summary)
        self.assertIn("Response:   " + self.escaped(self.RESPONSE) + "\n", summary)
        self.assertIn("Covariates: " + self.escaped(self.COVARIATE) + ", " + self.escaped(level) + "\n",
                      summary)
        # The columns stay aligned: each row as wide as the heading.
        rows = summary[summary.index("Coefficients:\n"):].split("\n")[1:6]
        self.assertEqual(len({len(r) for r in rows}), 1, rows)
        status, out, _ = run(["--header", "--format", "json", path])
        j = json.loads(out)
        self.assertEqual(j["response"], self.RESPONSE)
        self.assertEqual(j["parameter_names"][1:3], [self.COVARIATE, level])
        # XML 1.0 holds no control characters: the page shows U+FFFD.
        svg = os.path.join(self.dir.name, "named.svg")
        run(["--header", "--plot", svg, path])
        page = "".join(ET.parse(svg).getroot().itertext())
        self.assert_no_controls(page.replace("\t", ""))
        self.assertIn("y\ufffd[31m", page)

    def test_file_name_escaped(self):
        # A C1 byte outside UTF-8 and ESC, in a name of no file.
        name = os.path.join(os.fsencode(self.dir.name), b"no\x9bsuch\x1b.dat")
        status, out, err = run([name])
        self.assertEqual((status, out), (4, ""))
        self.assertIn("no\\x9bsuch\\x1b.dat", err)

    def test_link_target_replaced(self):
        target = self.write("target.csv", "earlier\n")
        os.chmod(target, 0o640)
        link = os.path.join(self.dir.name, "link.csv")
        os.symlink("target.csv", link)
        status, _, err = run(["--residuals", link, SAMPLE])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.stat(target).st_mode & 0o7777, 0o640)
        rows = read(target).splitlines()
        self.assertEqual(rows[0], "line,fitted,residual,standardized,quantile")
        self.assertEqual(len(rows) - 1, count_records(SAMPLE))
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["link.csv", "target.csv"])

    def test_standard_output_in_order(self):
        status, out, err = run(["--trace", "--residuals", "/dev/stdout", SAMPLE])
        self.assertEqual((status, err), (0, ""))
        trace, csv, report = (out.index("quor_dev"), out.index("line,fitted"),
                              out.index("max log(likelihood)"))
        self.assertLess(trace, csv)
        self.assertLess(csv, report)
        rows = out[csv:report].split("\n")
        n = count_records(SAMPLE)
        self.assertTrue(all(r.count(",") == 4 for r in rows[:n + 1]), rows[n - 1:])
        self.assertEqual(rows[n + 1].count(","), 0)


class Unchecked(Case):
    """A skewness check that cannot be made (forced through the library's
    test seam) never hides the fit: every format reports it, with verdict
    unchecked and its reason, one line on standard error, exit status 6."""

    FAILURE = "the half-normal limit: a failure made for the test"
    SEAM = {"SKEWREG_TEST_CHECK_FAILURE": FAILURE}

    def unchecked(self, args):
        status, out, err = run(args, env=self.SEAM)
        self.assertEqual(status, 6, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("skewreg: %s: the skewness check could not be made (%s)"
                                       % (SAMPLE, self.FAILURE)), err)
        self.assertIn("--no-check", err)
        return out, err

    def test_every_format_reports_the_fit(self):
        out, err = self.unchecked(["--format", "json", SAMPLE])
        j = json.loads(out)
        plain = json.loads(run(["--no-check", "--format", "json", SAMPLE])[1])
        reason = j["skewness_check"]["reason"]
        self.assertEqual(j["skewness_check"], {"verdict": "unchecked", "reason": reason})
        self.assertIn(self.FAILURE, reason)
        self.assertIn(reason, err)
        # The fit's own numbers, as without the check.
        del j["skewness_check"]
        self.assertEqual(j, plain)
        out, _ = self.unchecked(["--format", "summary", SAMPLE])
        self.assertIn("Skewness:   unchecked: " + reason + "\n", out)
        self.assertIn("Coefficients:", out)
        self.assertNotIn("profile-likelihood interval", out)
        out, _ = self.unchecked(["--format", "text", SAMPLE])
        self.assertEqual(out, run(["--no-check", "--format", "text", SAMPLE])[1])
        svg = os.path.join(self.dir.name, "fit.svg")
        res = os.path.join(self.dir.name, "fit.csv")
        plain_res = os.path.join(self.dir.name, "plain.csv")
        self.unchecked(["--plot", svg, "--residuals", res, "--format", "json", SAMPLE])
        text = "".join(ET.parse(svg).getroot().itertext())
        for title in ("Residuals of y", "Normal Q", "Profile log-likelihood", "no profile computed"):
            self.assertIn(title, text)
        run(["--no-check", "--residuals", plain_res, SAMPLE])
        self.assertEqual(read(res), read(plain_res))
        # Without the check nothing follows the fit, so nothing can fail
        # in any format: no profile is computed for the summary either.
        status, out, err = run(["--no-check", "--format", "json", SAMPLE], env=self.SEAM)
        self.assertEqual((status, err), (0, ""))
        status, out, err = run(["--no-check", "--format", "summary", SAMPLE], env=self.SEAM)
        self.assertEqual((status, err), (0, ""))
        self.assertNotIn("Skewness:", out)
        self.assertNotIn("profile-likelihood interval", out)

    def test_precedence(self):
        # No convergence (1) goes before unchecked (6), an output error (4)
        # before both.
        status, out, _ = run(["--max-evaluations", "5", "--format", "json", SAMPLE], env=self.SEAM)
        self.assertEqual(status, 1)
        self.assertEqual(json.loads(out)["skewness_check"]["verdict"], "unchecked")
        status, _, err = run(["--plot", os.path.join(self.dir.name, "no", "such.svg"), SAMPLE],
                             env=self.SEAM)
        self.assertEqual(status, 4)
        self.assertIn("cannot write the plot file", err)


def main():
    global EXE, SOURCE, SAMPLE
    EXE, SOURCE = sys.argv[1], sys.argv[2]
    SAMPLE = os.path.join(SOURCE, "data", "sample.dat")
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=1)


if __name__ == "__main__":
    main()
