"""Whole invocations with the run's opt-in settings: repositories side by side
(REPOMIRROR_CONCURRENCY), the metrics line (REPOMIRROR_METRICS=emf), the failure signal
(REPOMIRROR_FAIL_ON_ERROR) and the deadline margin (REPOMIRROR_DEADLINE_MARGIN), against
moto, the fake GitHub hosts and the fake Runtime API host. Under the tsan preset
(`ctest --preset tsan -R e2e.test_parallel_run`) the same runs check that ThreadSanitizer
stays silent."""

import itertools
import json
import os
import re
import shutil
import threading
import time
import unittest

import harness
from harness import Reply, archive_bytes
from harness.function import invoke

STACK = None
BUCKET = harness.DEFAULT_BUCKET
STAMP = re.compile(r"\d{8}-\d{6}")
SANITIZER_REPORT = re.compile(r"WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:")
MiB = 1024 * 1024
_serial = itertools.count()


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)


class Peak:
    """How many calls were inside at once, overall and per key."""

    def __init__(self):
        self.lock = threading.Lock()
        self.inside = {}
        self.max_total = 0
        self.max_same = 0

    def enter(self, key):
        with self.lock:
            self.inside[key] = self.inside.get(key, 0) + 1
            self.max_total = max(self.max_total, sum(self.inside.values()))
            self.max_same = max(self.max_same, self.inside[key])

    def leave(self, key):
        with self.lock:
            self.inside[key] -= 1


class ParallelRunTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()
        self.owner = f"e2e-par-{os.getpid()}-{next(_serial)}"
        self.archives = {}  # repo name -> bytes served
        self.lookup_delay = {}  # repo name -> seconds the lookup is held
        self.lookups = Peak()
        self.downloads = Peak()
        STACK.github.handler = self.github_api
        STACK.codeload.handler = self.archive_host
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", self.owner), True)

    def github_api(self, request):
        match = re.fullmatch(r"/repos/([^/]*)/([^/]*)/zipball", request.path)
        name = match.group(2) if match else ""
        self.lookups.enter(name)
        try:
            time.sleep(self.lookup_delay.get(name, 0))
            if match and match.group(1) == self.owner and name in self.archives:
                return Reply(302, {"Location": f"https://codeload.github.com/{self.owner}/{name}/zip/main"})
            return Reply(404, {"Content-Type": "application/json"}, b'{"message":"Not Found"}')
        finally:
            self.lookups.leave(name)

    def archive_host(self, request):
        name = request.path.split("/")[2]
        self.downloads.enter(name)
        try:
            time.sleep(0.05)  # long enough for a second download of the same repository to overlap
            return Reply(200, {"Content-Type": "application/zip"}, self.archives[name])
        finally:
            self.downloads.leave(name)

    def url(self, name):
        return f"https://github.com/{self.owner}/{name}"

    def run_function(self, config, **env):
        run = invoke(STACK, config, timeout=60, AWS_LAMBDA_FUNCTION_NAME="mirror-fn", **env)
        self.assertIsNone(SANITIZER_REPORT.search(run.stderr), run.stderr)
        self.assertEqual(len(run.reports), 1, run.stderr)
        return run

    def take_objects(self):
        """The owner's objects as {name: bytes}, removed from the bucket."""
        found = {}
        for key in [k for k in STACK.list_objects(BUCKET) if k.startswith(self.owner + "/")]:
            self.assertRegex(key, f"^{re.escape(self.owner)}/[^/]+/{STAMP.pattern}\\.zip$")
            found[key.split("/")[1]] = STACK.get_object(BUCKET, key)
            STACK.s3.delete_object(Bucket=BUCKET, Key=key)
        return found

    def test_side_by_side_writes_what_one_at_a_time_writes(self):
        sizes = {"slow": 3000, "good": 40000, "other": 70000, "large": 10 * MiB + 5}
        self.archives = {name: archive_bytes(size, i) for i, (name, size) in enumerate(sizes.items())}
        self.lookup_delay = {"slow": 0.4, "good": 0.1}
        urls = [self.url("slow"), self.url("good"), self.url("missing"), "https://github.com/%zz/x", None,
                self.url("other"), self.url("large"), self.url("good"), self.url("other"), self.url("good")]
        env = {"REPOMIRROR_METRICS": "emf", "REPOMIRROR_FAIL_ON_ERROR": "true"}

        runs, objects, peaks = {}, {}, {}
        for n in (1, 8):
            self.lookups, self.downloads = Peak(), Peak()
            runs[n] = self.run_function({"urls": urls}, REPOMIRROR_CONCURRENCY=n, **env)
            objects[n] = self.take_objects()
            peaks[n] = (self.lookups.max_total, self.downloads.max_same)

        one, eight = runs[1], runs[8]
        masked = {n: [STAMP.sub("STAMP", line) for line in run.lines[:-1]] for n, run in runs.items()}
        self.assertEqual(masked[8], masked[1])
        self.assertEqual(len(masked[1]), 2 * 7 + 3, one.stdout)  # 7 mirrored, 3 failed lookups/parses
        self.assertEqual(objects[8], objects[1])
        self.assertEqual(objects[1], self.archives)

        # Up to 8 at once, never two of one repository.
        self.assertEqual(peaks[1], (1, 1))
        self.assertGreater(peaks[8][0], 1)
        self.assertLessEqual(peaks[8][0], 8)
        self.assertEqual(peaks[8][1], 1)

        stored = sum(sizes[name] for name in ("slow", "good", "other", "large", "good", "other", "good"))
        for n, run in runs.items():
            with self.subTest(n=n):
                metrics = json.loads(run.lines[-1])
                directive = metrics["_aws"]["CloudWatchMetrics"]
                self.assertEqual(directive, [{
                    "Namespace": "repomirror", "Dimensions": [["FunctionName"]],
                    "Metrics": [{"Name": "Mirrored", "Unit": "Count"}, {"Name": "Failed", "Unit": "Count"},
                                {"Name": "NotStarted", "Unit": "Count"}, {"Name": "Bytes", "Unit": "Bytes"},
                                {"Name": "Duration", "Unit": "Milliseconds"}]}])
                self.assertLess(abs(metrics["_aws"]["Timestamp"] / 1000 - time.time()), 120)
                self.assertEqual({k: metrics[k] for k in ("FunctionName", "Mirrored", "Failed", "NotStarted", "Bytes")},
                                 {"FunctionName": "mirror-fn", "Mirrored": 7, "Failed": 3, "NotStarted": 0,
                                  "Bytes": stored})
                self.assertGreater(metrics["Duration"], 400)

                report = run.reports[0]
                self.assertEqual(report.kind, "error")
                self.assertEqual(json.loads(report.body), {
                    "errorMessage": f'3 of 10 repositories not mirrored: {self.url("missing")}, '
                                    f'https://github.com/%zz/x, ""',
                    "errorType": "MirrorIncomplete"})

    def test_deadline_margin_starts_nothing_too_late(self):
        self.archives = {name: archive_bytes(5000, i) for i, name in enumerate(("slow", "a", "b"))}
        self.lookup_delay = {"slow": 2.5}
        urls = [self.url("slow"), self.url("a"), "https://user:secret@github.com/x/b"]
        # The deadline is 4 s away and the margin 2 s: "slow" starts at once, and by the
        # time it is done less than the margin is left for the others.
        run = invoke(STACK, {"urls": urls}, timeout=60, deadline_in=4, REPOMIRROR_DEADLINE_MARGIN=2,
                     REPOMIRROR_METRICS="emf", REPOMIRROR_FAIL_ON_ERROR="true")
        self.assertIsNone(SANITIZER_REPORT.search(run.stderr), run.stderr)
        self.assertEqual(len(run.lines), 5, run.stdout)
        self.assertEqual(run.lines[2:4], [
            f"not started, the invocation's deadline is near: {self.url('a')}",
            "not started, the invocation's deadline is near: https://user:xxxxx@github.com/x/b"])
        self.assertEqual([r.path for r in STACK.github.requests], [f"/repos/{self.owner}/slow/zipball"])
        metrics = json.loads(run.lines[4])
        self.assertEqual((metrics["Mirrored"], metrics["Failed"], metrics["NotStarted"]), (1, 0, 2))
        self.assertEqual(json.loads(run.reports[0].body)["errorMessage"],
                         f"2 of 3 repositories not mirrored: {self.url('a')}, https://user:xxxxx@github.com/x/b")
        self.assertEqual(list(self.take_objects()), ["slow"])

        # Unset, the deadline is not consulted: the same near deadline starts everything.
        STACK.clear_fakes()
        STACK.github.handler = self.github_api
        STACK.codeload.handler = self.archive_host
        self.lookup_delay = {}
        run = invoke(STACK, {"urls": urls[:2]}, timeout=60, deadline_in=1)
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertEqual(len(run.lines), 4, run.stdout)

    def test_bad_values_fail_every_invocation_and_touch_nothing(self):
        cases = [
            ("REPOMIRROR_CONCURRENCY", "33"), ("REPOMIRROR_CONCURRENCY", ""), ("REPOMIRROR_METRICS", "json"),
            ("REPOMIRROR_FAIL_ON_ERROR", "yes"), ("REPOMIRROR_DEADLINE_MARGIN", "-5"),
        ]
        for name, value in cases:
            with self.subTest(name=name, value=value):
                STACK.proxy.clear()
                run = invoke(STACK, None, timeout=60, **{name: value})
                self.assertEqual(len(run.reports), 1, run.stderr)
                document = json.loads(run.reports[0].body)
                self.assertEqual(document["errorType"], "InvalidSetting")
                self.assertTrue(document["errorMessage"].startswith(f'{name}: invalid value "{value}": want '),
                                document)
                self.assertEqual(run.lines, [])
                self.assertEqual(STACK.proxy.targets, [])


if __name__ == "__main__":
    unittest.main()
