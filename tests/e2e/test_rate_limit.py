"""REPOMIRROR_RATE_LIMIT=wait: the real function against a fake GitHub API that refuses
requests for its rate limit as GitHub does (403/429 with x-ratelimit-* or retry-after, or a
message naming the limit). Refusals are waited out (one line), the wait is shared by every
worker, a wait past the invocation's end leaves the rest not started, and an ordinary 403
is not waited. The secondary limit's minute-long waits are left to the unit tests, on a
manual clock."""

import itertools
import json
import os
import re
import shutil
import threading
import time
import unittest

import harness
from harness import Reply
from harness.function import Serving, invoke

STACK = None
BUCKET = harness.DEFAULT_BUCKET
_serial = itertools.count()
WAITING = re.compile(r"^waiting (\d+) s for GitHub's rate limit \(until (\d\d:\d\d:\d\d) UTC\)$")
JSON = {"Content-Type": "application/json; charset=utf-8"}
PRIMARY_MESSAGE = b'{"message":"API rate limit exceeded for user ID 1.","documentation_url":"https://docs"}'
SECONDARY_MESSAGE = b'{"message":"You have exceeded a secondary rate limit. Please wait a few minutes."}'


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)


def clock(epoch):
    return time.strftime("%H:%M:%S", time.gmtime(epoch))


def primary_refusal(reset, status=403):
    return Reply(status, {**JSON, "x-ratelimit-limit": "5000", "x-ratelimit-remaining": "0",
                          "x-ratelimit-used": "5000", "x-ratelimit-reset": str(reset),
                          "x-ratelimit-resource": "core"}, PRIMARY_MESSAGE)


class Limited:
    """The API host of a FakeGitHub behind a limit the test sets: refuse(request, now) gives
    a refusal or None. Every API request's arrival time, path and refusal are recorded."""

    def __init__(self, inner):
        self.inner = inner
        self.lock = threading.Lock()
        self.arrivals = []  # (time, path, refused)
        self.refuse = lambda request, now: None

    def __call__(self, request):
        now = time.time()
        refusal = self.refuse(request, now)
        with self.lock:
            self.arrivals.append((now, request.path, refusal is not None))
        return refusal or self.inner(request)

    def refused(self):
        with self.lock:
            return [a for a in self.arrivals if a[2]]


class RateLimitTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()
        self.owner = f"e2e-rate-{os.getpid()}-{next(_serial)}"
        self.github = harness.FakeGitHub(self.owner).install(STACK)
        self.limited = Limited(self.github.api)
        STACK.github.handler = self.limited
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", self.owner), True)

    def repositories(self, n):
        urls = []
        for i in range(n):
            self.github.add(f"r{i}", size=2000)
            urls.append(f"https://github.com/{self.owner}/r{i}")
        return {"urls": urls}

    def stored(self):
        return sorted({k.split("/")[1] for k in STACK.list_objects(BUCKET) if k.startswith(self.owner + "/")})

    def refuse_first(self, refusal):
        """Only the first API request is refused."""
        first = []

        def refuse(request, now):
            with self.limited.lock:
                if first:
                    return None
                first.append(now)
            return refusal
        self.limited.refuse = refuse

    def waiting_lines(self, run):
        return [WAITING.match(line) for line in run.lines if WAITING.match(line)]

    def test_a_primary_refusal_is_waited_until_its_reset(self):
        reset = int(time.time()) + 3
        self.refuse_first(primary_refusal(reset))
        run = invoke(STACK, self.repositories(2), REPOMIRROR_RATE_LIMIT="wait")
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertEqual(self.stored(), ["r0", "r1"], run.stdout)
        waiting = self.waiting_lines(run)
        self.assertEqual(len(waiting), 1, run.stdout)
        self.assertEqual(waiting[0].group(2), clock(reset))
        self.assertIn(int(waiting[0].group(1)), (2, 3))
        self.assertEqual(run.lines[0], waiting[0].group(0))  # before anything of the first repository
        arrivals = self.limited.arrivals
        self.assertEqual(len(arrivals), 3)  # the refused lookup, its second try, the next one
        self.assertGreaterEqual(arrivals[1][0], reset)

    def test_retry_after_is_waited(self):
        self.refuse_first(Reply(429, {**JSON, "retry-after": "2"}, SECONDARY_MESSAGE))
        run = invoke(STACK, self.repositories(1), REPOMIRROR_RATE_LIMIT="wait")
        self.assertEqual(self.stored(), ["r0"], run.stdout)
        waiting = self.waiting_lines(run)
        self.assertEqual([w.group(1) for w in waiting], ["2"], run.stdout)
        first, second = self.limited.arrivals[:2]
        self.assertGreaterEqual(second[0] - first[0], 2.0)

    def test_an_ordinary_403_is_not_waited(self):
        config = self.repositories(2)
        forbidden = Reply(403, {**JSON, "x-ratelimit-remaining": "4999"},
                          b'{"message":"Resource not accessible by integration"}')
        self.limited.refuse = lambda request, now: forbidden if "/r0/" in request.path else None
        for mode in ("wait", "fail"):
            with self.subTest(mode):
                self.limited.arrivals.clear()
                started = time.monotonic()
                run = invoke(STACK, config, REPOMIRROR_RATE_LIMIT=mode)
                self.assertLess(time.monotonic() - started, 30)
                self.assertIn("GetArchiveLink returned error: unexpected status code: 403 Forbidden", run.lines)
                self.assertEqual(self.waiting_lines(run), [])
                self.assertEqual([a[1] for a in self.limited.arrivals],
                                 [f"/repos/{self.owner}/r0/zipball", f"/repos/{self.owner}/r1/zipball"])

    def test_without_wait_a_refusal_fails_the_repository_as_before(self):
        self.refuse_first(primary_refusal(int(time.time()) + 3))
        run = invoke(STACK, self.repositories(2))
        self.assertEqual(run.lines[0], "GetArchiveLink returned error: unexpected status code: 403 Forbidden")
        self.assertEqual(self.waiting_lines(run), [])
        self.assertEqual(self.stored(), ["r1"])

    def test_a_reset_past_the_deadline_leaves_the_rest_not_started(self):
        reset = int(time.time()) + 120
        config = self.repositories(3)
        self.limited.refuse = lambda request, now: primary_refusal(reset, status=429)
        # 60 s to the deadline, less 30 s when no margin is set: the reset is past it.
        run = invoke(STACK, config, deadline_in=60, REPOMIRROR_RATE_LIMIT="wait", REPOMIRROR_METRICS="emf")
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertEqual(run.lines[:-1], [f"not started, GitHub's rate limit resets at {clock(reset)} UTC: {url}"
                                          for url in config["urls"]])
        metrics = json.loads(run.lines[-1])
        self.assertEqual((metrics["NotStarted"], metrics["Mirrored"], metrics["Failed"]), (3, 0, 0))
        self.assertEqual(len(self.limited.arrivals), 1)  # nothing more was asked, nothing waited
        self.assertEqual(self.stored(), [])

    def test_a_worker_hands_back_what_the_rate_limit_left_not_started(self):
        # A reset more than an hour ahead is never waited, whatever the deadline.
        reset = int(time.time()) + 3700
        config = self.repositories(2)
        self.limited.refuse = lambda request, now: primary_refusal(reset)
        records = [{"messageId": f"m-{i}", "eventSource": "aws:sqs", "body": url}
                   for i, url in enumerate(config["urls"])]
        with Serving(STACK, REPOMIRROR_RATE_LIMIT="wait",
                     REPOMIRROR_QUEUE_URL="https://sqs.us-east-1.amazonaws.com/123456789012/mirror") as fn:
            report = fn.invoke({"Records": records})
        self.assertEqual(report.kind, "response", fn.stderr)
        self.assertEqual(json.loads(report.body),
                         {"batchItemFailures": [{"itemIdentifier": "m-0"}, {"itemIdentifier": "m-1"}]})
        self.assertEqual(fn.lines, [f"not started, GitHub's rate limit resets at {clock(reset)} UTC: {url}"
                                    for url in config["urls"]])

    def test_eight_workers_send_nothing_while_one_waits(self):
        reset = int(time.time()) + 4
        opened = []

        def refuse(request, now):
            # GitHub's limit stays spent until the reset, for every request.
            with self.limited.lock:
                if now >= reset:
                    return None
                opened.append(now)
            return primary_refusal(reset)
        self.limited.refuse = refuse
        config = self.repositories(16)
        run = invoke(STACK, config, REPOMIRROR_RATE_LIMIT="wait", REPOMIRROR_CONCURRENCY=8)
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertEqual(self.stored(), sorted(f"r{i}" for i in range(16)), run.stdout)
        self.assertEqual(len(self.waiting_lines(run)), 1, run.stdout)
        refused = self.limited.refused()
        # Only the requests already on their way when the first refusal came back are
        # refused: one per worker at most, and none sent once the wait had begun.
        self.assertLessEqual(len(refused), 8)
        first = refused[0][0]
        during = [a for a in self.limited.arrivals if first + 1.0 <= a[0] < reset]
        self.assertEqual(during, [])
        self.assertEqual(len(self.limited.arrivals), len(refused) + 16)

    def test_a_bad_value_fails_before_anything_is_touched(self):
        STACK.proxy.clear()
        run = invoke(STACK, None, REPOMIRROR_RATE_LIMIT="later")
        self.assertEqual(len(run.reports), 1)
        body = json.loads(run.reports[0].body)
        self.assertEqual(body["errorType"], "InvalidSetting")
        self.assertEqual(body["errorMessage"], 'REPOMIRROR_RATE_LIMIT: invalid value "later": want wait or fail')
        self.assertEqual(STACK.proxy.targets, [])


if __name__ == "__main__":
    unittest.main()
