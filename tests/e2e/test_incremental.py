"""Incremental mirroring with REPOMIRROR_SKIP_UNCHANGED=true: the real function against moto
and a model of GitHub (harness.fake_github) whose heads the tests move. Checks the
transcript, the commits queries (If-None-Match), the archives and markers in the bucket, and
that a repository whose head has not moved is neither downloaded nor stored."""

import itertools
import json
import os
import re
import shutil
import unittest

import harness
from harness.fake_github import FakeGitHub
from harness.function import Serving, download_line, invoke, upload_line

STACK = None
BUCKET = harness.DEFAULT_BUCKET
STAMP = r"\d{8}-\d{6}"
SKIP = {"REPOMIRROR_SKIP_UNCHANGED": "true"}
_serial = itertools.count()


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)


class IncrementalTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()
        self.owner = f"e2e-incr-{os.getpid()}-{next(_serial)}"
        self.github = FakeGitHub(self.owner).install(STACK)
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", self.owner), True)

    def url(self, name):
        return f"https://github.com/{self.owner}/{name}"

    def run_list(self, names, **env):
        run = invoke(STACK, {"urls": [self.url(n) for n in names]}, **{**SKIP, **env})
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        return run

    def objects(self):
        return {k: v for k, v in STACK.list_objects(BUCKET).items() if k.startswith(self.owner + "/")}

    def archives(self, name):
        return sorted(k for k in self.objects() if k.startswith(f"{self.owner}/{name}/") and k.endswith(".zip"))

    def marker(self, name):
        return json.loads(STACK.get_object(BUCKET, f"{self.owner}/{name}/latest.json"))

    def assert_mirrored_lines(self, lines, name):
        link = f"https://codeload.github.com/{self.owner}/{name}/legacy.zip/HEAD"
        self.assertRegex(lines[0], "^" + re.escape(download_line(link, f"/tmp/{self.owner}/{name}/")) + STAMP + r"\.zip$")
        self.assertRegex(lines[1], "^" + re.escape(upload_line(f"{self.owner}/{name}/")) + STAMP + r"\.zip$")

    def assert_marker_names_stored_archive(self, name, commit, etag):
        [key] = self.archives(name)[-1:]
        self.assertEqual(self.marker(name), {"commit": commit, "key": key, "etag": etag})
        self.assertEqual(STACK.s3.head_object(Bucket=BUCKET, Key=key)["Metadata"], {"commit": commit})
        return key

    def test_unchanged_heads_are_skipped_and_moved_heads_mirrored_again(self):
        heads = {n: self.github.add(n, size=size) for n, size in (("a", 3000), ("b", 70000))}
        first = self.run_list(["a", "b"])
        self.assertEqual(len(first.lines), 4, first.stdout)
        self.assert_mirrored_lines(first.lines[0:2], "a")
        self.assert_mirrored_lines(first.lines[2:4], "b")
        keys = {n: self.assert_marker_names_stored_archive(n, heads[n], self.github.etag(n)) for n in heads}
        for n in heads:
            self.assertEqual(STACK.get_object(BUCKET, keys[n]), self.github.archive(n))
        self.assertEqual([r.headers.get("if-none-match") for r in self.github.commit_requests()], [None, None])
        for request in self.github.commit_requests():
            self.assertEqual(request.headers.get("authorization"), f"Bearer {harness.DEFAULT_TOKEN}")

        # Nothing moved: one line each, no lookup, no download, nothing stored.
        STACK.clear_fakes()
        self.github.install(STACK)
        stored = {k: STACK.s3.head_object(Bucket=BUCKET, Key=k)["LastModified"] for k in self.objects()}
        second = self.run_list(["a", "b"])
        self.assertEqual(second.lines, [f"unchanged since {keys['a']}: {self.url('a')}",
                                        f"unchanged since {keys['b']}: {self.url('b')}"])
        self.assertEqual([r.headers.get("if-none-match") for r in self.github.commit_requests()[2:]],
                         [self.github.etag("a"), self.github.etag("b")])
        self.assertEqual([r.path for r in STACK.github.requests if r.path.endswith("/zipball")], [])
        self.assertNotIn("codeload.github.com", [t.split(":")[0] for t in STACK.proxy.targets])
        self.assertEqual({k: STACK.s3.head_object(Bucket=BUCKET, Key=k)["LastModified"] for k in self.objects()},
                         stored)

        # b moves: b alone is mirrored again and its marker follows.
        heads["b"] = self.github.move("b")
        third = self.run_list(["a", "b"])
        self.assertEqual(third.lines[0], f"unchanged since {keys['a']}: {self.url('a')}")
        self.assertEqual(len(third.lines), 3, third.stdout)
        self.assert_mirrored_lines(third.lines[1:3], "b")
        self.assertEqual(len(self.archives("b")), 2)
        new_key = self.assert_marker_names_stored_archive("b", heads["b"], self.github.etag("b"))
        self.assertEqual(STACK.get_object(BUCKET, new_key), self.github.archive("b"))

    def test_the_marker_records_the_commit_the_archive_holds(self):
        queried = self.github.add("a")
        self.github.move_after_query.add("a")  # pushed between the query and the download
        self.run_list(["a"])
        held = self.github.head("a")
        self.assertNotEqual(held, queried)
        # The query's ETag belongs to the other commit, so it is not kept.
        self.assert_marker_names_stored_archive("a", held, "")
        again = self.run_list(["a"])
        self.assertEqual(len(again.lines), 1, again.stdout)
        self.assertTrue(again.lines[0].startswith("unchanged since "), again.stdout)
        self.assertIsNone(self.github.commit_requests()[-1].headers.get("if-none-match"))

        # Without a zip comment the archive's name tells the short id, which the query widens.
        self.github.comments = False
        head = self.github.move("a")
        self.run_list(["a"])
        self.assert_marker_names_stored_archive("a", head, self.github.etag("a"))

    def test_failed_upload_leaves_the_old_marker(self):
        self.github.add("a")
        self.run_list(["a"])
        before = self.marker("a")
        self.github.move("a")
        key_id, secret = STACK.moto.create_user(
            f"reader-{self.owner}",
            '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:GetObject","Resource":"*"}]}')
        run = self.run_list(["a"], AWS_ACCESS_KEY_ID=key_id, AWS_SECRET_ACCESS_KEY=secret)
        self.assertTrue(any(line.startswith("AccessDenied: ") for line in run.lines), run.stdout)
        self.assertEqual(self.marker("a"), before)
        self.assertEqual(len(self.archives("a")), 1)

    def test_unusable_marker_or_query_falls_back_to_a_full_mirror(self):
        for name in ("bad", "down"):
            self.github.add(name)
        STACK.put_object(BUCKET, f"{self.owner}/bad/latest.json", b"{not json")
        run = self.run_list(["bad"])
        self.assertEqual(run.lines[0], f"ignoring {self.owner}/bad/latest.json: not valid JSON")
        self.assertEqual(len(run.lines), 3, run.stdout)
        self.assert_mirrored_lines(run.lines[1:], "bad")
        self.assert_marker_names_stored_archive("bad", self.github.head("bad"), self.github.etag("bad"))

        self.github.commit_status = 500
        run = self.run_list(["down"])
        self.assertEqual(run.lines[0], "mirroring in full: GetHeadCommit returned error: "
                                       "unexpected status code: 500 Internal Server Error")
        self.assert_mirrored_lines(run.lines[1:], "down")
        # The archive says which commit it holds; no ETag was answered for it.
        self.assert_marker_names_stored_archive("down", self.github.head("down"), "")
        again = self.run_list(["down"])
        self.assertEqual(len(again.lines), 3, again.stdout)  # a failed query never skips

    def test_empty_repository_is_mirrored_as_usual(self):
        self.github.add("empty", empty=True)
        run = self.run_list(["empty"])
        self.assertEqual(len(self.github.commit_requests("empty")), 1)
        # GitHub has no archive of an empty repository: the lookup's line, as without the switch.
        self.assertEqual(run.lines, ["GetArchiveLink returned error: unexpected status code: 404 Not Found"])
        self.assertEqual(self.objects(), {})

    def test_run_report_counts_unchanged(self):
        self.github.add("a")
        self.github.add("b")
        self.run_list(["a", "b"])
        self.github.move("b")
        run = self.run_list(["a", "b", "missing"], REPOMIRROR_METRICS="emf", REPOMIRROR_CONCURRENCY="4")
        metrics = json.loads(run.lines[-1])
        self.assertEqual((metrics["Mirrored"], metrics["Unchanged"], metrics["Failed"]), (1, 1, 1))
        self.assertIn({"Name": "Unchanged", "Unit": "Count"}, metrics["_aws"]["CloudWatchMetrics"][0]["Metrics"])
        self.assertTrue(run.lines[0].startswith("unchanged since "), run.stdout)

        run = self.run_list(["a"], REPOMIRROR_FAIL_ON_ERROR="true")  # unchanged is no failure
        self.assertEqual(len(run.lines), 1, run.stdout)

    def test_a_queue_worker_counts_an_unchanged_repository_as_done(self):
        self.github.add("a")
        self.run_list(["a"])
        fn = Serving(STACK, REPOMIRROR_QUEUE_URL="https://sqs.eu-west-1.amazonaws.com/123456789012/mirror", **SKIP)
        self.addCleanup(fn.stop)
        records = [{"messageId": f"m-{n}", "eventSource": "aws:sqs", "body": self.url(n)} for n in ("a", "missing")]
        answer = fn.invoke({"Records": records})
        self.assertEqual(json.loads(answer.body), {"batchItemFailures": [{"itemIdentifier": "m-missing"}]})
        fn.stop()
        self.assertTrue(fn.stdout.startswith(f"unchanged since {self.owner}/a/"), fn.stdout)

    def test_switch_off_or_bad_value(self):
        self.github.add("a")
        run = invoke(STACK, {"urls": [self.url("a")]}, REPOMIRROR_SKIP_UNCHANGED="false")
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertEqual(self.github.commit_requests(), [])
        self.assertEqual(len(self.archives("a")), 1)
        self.assertNotIn(f"{self.owner}/a/latest.json", self.objects())
        metrics = invoke(STACK, None, REPOMIRROR_SKIP_UNCHANGED="false", REPOMIRROR_METRICS="emf")
        self.assertNotIn("Unchanged", json.loads(metrics.lines[-1]))

        for value in ("yes", "", "TRUE", "true "):
            with self.subTest(value=value):
                STACK.proxy.clear()
                run = invoke(STACK, None, REPOMIRROR_SKIP_UNCHANGED=value)
                self.assertEqual(run.reports[0].kind, "error")
                self.assertIn("REPOMIRROR_SKIP_UNCHANGED", run.reports[0].body.decode())
                self.assertEqual(run.lines, [])
                self.assertEqual(STACK.proxy.targets, [])


if __name__ == "__main__":
    unittest.main()
