"""What the job database tells a user of dravel-make, through the real program.

Every run pauses 4 seconds before its command, so each scenario is started at
once in its own thread when the class is set up; the tests then read what
their scenario saw.
"""
import concurrent.futures
import gzip
import json
import os
import re
import subprocess
import tempfile
import unittest

import support
from kestrun.storage import record_stem

PROGRAM = os.path.join(os.environ.get("DRAVEL_BUILD_BIN", ""), "dravel-make")
LONG = "n" * 247


def dravel_make(cwd, *args):
    return subprocess.run([PROGRAM, *args], cwd=cwd, capture_output=True, text=True, timeout=300)


def record_path(snippets, job_id):
    return os.path.join(snippets, "kestrun", record_stem(job_id) + ".json.gz")


def read_record(snippets, job_id):
    with open(record_path(snippets, job_id), "rb") as f:
        return json.loads(gzip.decompress(f.read()))


def write_done(snippets, name, source):
    """A snippet whose result files say it is done and up to date."""
    support.write_file(os.path.join(snippets, name + ".py"), source)
    support.write_file(os.path.join(snippets, name + ".rc"), "0\n")
    support.write_file(os.path.join(snippets, name + ".texi"), "out\n")
    support.write_file(os.path.join(snippets, name + ".pyo"), source.strip())


class Scenarios:
    """Each method lays out a directory under `root`, runs the program and returns what it saw."""

    def __init__(self, root):
        self.root = root

    def place(self, name):
        top = os.path.join(self.root, name)
        os.makedirs(top)
        return top, os.path.join(top, "snippets")

    def failures(self):
        top, snippets = self.place("failures")
        support.write_file(os.path.join(snippets, "ok", "fine.py"), "print('fine')\n")
        # The longest name whose result files all fit a file name; and output UTF-8 cannot encode.
        support.write_file(os.path.join(snippets, "ok", LONG + ".py"), "print('long')\n")
        support.write_file(os.path.join(snippets, "ok", "surrogate.py"), "print('lone \\udc80')\n")
        support.write_file(os.path.join(snippets, "broken", "fails.py"),
                           "print('before')\nraise ValueError('no such value')\n")
        with open(os.path.join(snippets, "broken", "undecodable.py"), "wb") as f:
            f.write(b"print('\xff\xfe')\n")
        # A source that cannot be read at all.
        os.makedirs(os.path.join(snippets, "broken", "unreadable.py"))
        made = dravel_make(top, "-d", "snippets", "-c", "make")
        later = dravel_make(top, "-d", "snippets", "-c", "details fails undecodable unreadable")
        return made, later, snippets

    def one_identifier(self):
        top, snippets = self.place("one_identifier")
        support.write_file(os.path.join(snippets, "first", "intro.py"), "print('first')\n")
        support.write_file(os.path.join(snippets, "second", "intro.py"), "print('second')\n")
        return dravel_make(top, "-d", "snippets", "-c", "make")

    def wandering(self):
        top, snippets = self.place("wandering")
        elsewhere = os.path.join(top, "elsewhere")
        for d in ("a", "b", "c"):
            support.write_file(os.path.join(snippets, d, f"wander_{d}.py"),
                               f"import os\nos.chdir({elsewhere!r})\nprint('{d}')\n")
            # A wandering snippet's own result files follow it there, by their relative paths.
            os.makedirs(os.path.join(elsewhere, "snippets", d))
        return dravel_make(top, "-d", "snippets", "-c", "make"), snippets, elsewhere

    def damaged(self):
        top, snippets = self.place("damaged")
        whole = gzip.compress(json.dumps({"job_id": "truncated", "state": "failed"}).encode())
        damage = {
            "truncated": whole[:-8],
            "empty": b"",
            "not_json": gzip.compress(b"{oops"),
            "someone_elses": gzip.compress(json.dumps({"job_id": "intruder", "state": "failed"}).encode()),
            "a_directory": None,
        }
        for job_id, content in damage.items():
            write_done(snippets, os.path.join("d", job_id), f"print({job_id!r})\n")
            path = record_path(snippets, job_id)
            if content is None:
                support.write_file(os.path.join(path, "inside"), "x\n")
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(content)
        return dravel_make(top, "-d", "snippets", "-c", "make"), snippets, list(damage)

    def two_at_once(self):
        top, snippets = self.place("two_at_once")
        support.write_file(os.path.join(snippets, "a", "one.py"), "print(1)\n")
        support.write_file(os.path.join(snippets, "b", "two.py"), "print(2)\n")
        first = subprocess.Popen([PROGRAM, "-d", "snippets", "-c", "make"], cwd=top, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        with first:
            # The database is open once the directory build has logged; the pause follows.
            found = first.stderr.readline()
            second = dravel_make(top, "-d", "snippets", "-c", "make")
            first_still_running = first.poll() is None
            out, err = first.communicate(timeout=300)
        return first.pid, found + err, first.returncode, first_still_running, second


@unittest.skipUnless(os.path.exists(PROGRAM), "dravel-make is not built")
class JobDatabaseEndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        scenarios = Scenarios(cls._tmp.name)
        names = ["failures", "one_identifier", "wandering", "damaged", "two_at_once"]
        with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
            futures = {name: pool.submit(getattr(scenarios, name)) for name in names}
        cls.seen = {}
        for name, future in futures.items():
            try:
                cls.seen[name] = future.result()
            except Exception as e:  # reported by the test that needs it
                cls.seen[name] = e

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def scenario(self, name):
        seen = self.seen[name]
        if isinstance(seen, Exception):
            raise seen
        return seen

    def test_failed_job_line_gives_the_reason_and_the_err_file(self):
        made, _, _ = self.scenario("failures")
        self.assertEqual(made.returncode, 1, made.stderr)
        lines = {m.group(1): m.group(2) for m in re.finditer(r"(?m)^\[\d/6\] (\w+): (.*)$", made.stderr)}
        self.assertRegex(lines["fails"],
                         r"^FAILED \(\d+\.\d\d s\) ValueError: no such value \(see snippets/broken/fails\.err\)$")
        self.assertRegex(lines["undecodable"], r"^FAILED \(\d+\.\d\d s\) UnicodeDecodeError: 'utf-8' codec can't "
                                               r"decode byte 0xff in position 7: invalid start byte$")
        self.assertRegex(lines["unreadable"], r"^FAILED \(\d+\.\d\d s\) IsADirectoryError: \[Errno 21\] "
                                              r"Is a directory: 'snippets/broken/unreadable\.py'$")
        self.assertRegex(lines["fine"], r"^done \(\d+\.\d\d s\)$")

    def test_long_names_and_lone_surrogates_are_written(self):
        made, _, snippets = self.scenario("failures")
        for name, texi in [(LONG, b"long\n"), ("surrogate", b"lone \\udc80\n")]:
            with self.subTest(name[:10]):
                self.assertRegex(made.stderr, rf"(?m)^\[\d/6\] {name}: done ")
                with open(os.path.join(snippets, "ok", name + ".texi"), "rb") as f:
                    self.assertEqual(f.read(), texi)
        self.assertEqual([n for n in os.listdir(os.path.join(snippets, "ok")) if n.startswith(".")], [])

    def test_details_after_a_later_run_still_give_the_error(self):
        _, later, _ = self.scenario("failures")
        self.assertEqual(later.returncode, 0, later.stderr)
        jobs = dict(re.findall(r"(?ms)^job: (\w+)\n(.*?)(?=^job: |\Z)", later.stdout))
        self.assertIn("state: failed\n", jobs["fails"])
        self.assertRegex(jobs["fails"], r"(?m)^error:\nTraceback")
        self.assertRegex(jobs["fails"], r"(?m)^ValueError: no such value$")
        # No result files for these: the next build marks them not started, and the reason stays.
        for job_id, error in [("undecodable", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff"),
                              ("unreadable", "IsADirectoryError: [Errno 21] Is a directory")]:
            with self.subTest(job_id):
                self.assertIn("state: not started\n", jobs[job_id])
                self.assertRegex(jobs[job_id], r"(?m)^last error:\nTraceback")
                self.assertIn(error, jobs[job_id])

    def test_two_snippets_with_one_identifier_are_an_error_naming_both(self):
        r = self.scenario("one_identifier")
        # Something the user mends: one line and status 1, no traceback.
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertNotIn("Traceback", r.stderr)
        [line] = [line for line in r.stderr.splitlines() if "defined twice" in line]
        self.assertIn("kestrun: job 'intro' is defined twice, by snippets/", line)
        self.assertIn("snippets/first/intro.py", line)
        self.assertIn("snippets/second/intro.py", line)
        self.assertNotIn("intro: done", r.stderr)

    def test_a_snippet_that_changes_directory_moves_no_records_and_fails_no_job(self):
        r, snippets, elsewhere = self.scenario("wandering")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("made 3 jobs: 3 done, 0 failed", r.stderr)
        for d in ("a", "b", "c"):
            self.assertEqual(read_record(snippets, f"wander_{d}")["state"], "done")
        self.assertFalse(os.path.exists(os.path.join(elsewhere, "snippets", "kestrun")))

    def test_damaged_records_warn_naming_the_file_and_are_rebuilt(self):
        r, snippets, job_ids = self.scenario("damaged")
        self.assertEqual(r.returncode, 0, r.stderr)
        warnings = [line for line in r.stderr.splitlines() if "damaged record" in line]
        self.assertEqual(len(warnings), len(job_ids), r.stderr)
        for job_id in job_ids:
            with self.subTest(job_id):
                path = os.path.abspath(record_path(snippets, job_id))
                [warning] = [w for w in warnings if path in w]
                self.assertTrue(warning.startswith(f"kestrun: warning: damaged record {path} ("), warning)
                record = read_record(snippets, job_id)
                self.assertEqual((record["job_id"], record["state"]), (job_id, "done"))
        # Their result files say done: nothing had to be made.
        self.assertIn("kestrun: nothing to make", r.stderr)

    def test_a_second_run_on_the_same_directory_is_refused_at_once(self):
        pid, first_err, first_rc, first_still_running, second = self.scenario("two_at_once")
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertNotIn("Traceback", second.stderr)
        self.assertTrue(first_still_running, "the second run waited for the first")
        self.assertRegex(second.stderr, rf"kestrun: the database \S+/snippets/kestrun is in use by process {pid} "
                                        r"\(\S*dravel-make -d snippets -c make\)")
        self.assertNotIn("done", second.stderr)
        self.assertEqual(first_rc, 0, first_err)
        self.assertIn("made 2 jobs: 2 done, 0 failed", first_err)


if __name__ == "__main__":
    unittest.main()
