"""The real function uploading into a scripted fake S3 (it takes every *.amazonaws.com
tunnel of the proxy) to show what moto cannot: a part that keeps failing through its
retries, a failing CompleteMultipartUpload, and the transcript, the requests and the
scratch directory each leaves behind."""

import json
import os
import re
import shutil
import threading
import unittest
import urllib.parse

import harness
from harness import Reply
from harness.function import invoke, upload_line

STACK = None
MiB = 1024 * 1024
PART = 10 * MiB
OWNER = f"e2e-upfault-{os.getpid()}"
STAMP = r"\d{8}-\d{6}"
INTERNAL = (b"<?xml version='1.0' encoding='UTF-8'?><Error><Code>InternalError</Code>"
            b"<Message>We encountered an internal error. Please try again.</Message></Error>")


def setUpModule():
    global STACK
    STACK = harness.module_stack(bucket=None)


class FakeS3:
    """GetObject of config.json, the multipart operations; failing parts and completes
    as a test asks. Records (method, query keys, part number) of every request."""

    def __init__(self, urls, failing_part=None, fail_complete=False, slow_parts=0.0, cuts=None):
        self.urls, self.failing_part, self.fail_complete, self.slow_parts = urls, failing_part, fail_complete, slow_parts
        # {part number, or 0 for a PutObject: [raw answers cut inside their head]}, used up in turn
        self.cuts = {number: list(answers) for number, answers in (cuts or {}).items()}
        self.lock = threading.Lock()
        self.seen = []

    def __call__(self, request):
        path, _, query = request.path.partition("?")
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        part = int(params["partNumber"][0]) if "partNumber" in params else None
        with self.lock:
            self.seen.append((request.method, tuple(sorted(params)), part, request.body_length))
        if request.method == "GET" and path.endswith("/config.json"):
            return Reply(200, {"Content-Type": "application/json"}, json.dumps({"urls": self.urls}).encode())
        if request.method == "POST" and "uploads" in params:
            return Reply(200, {}, b"<InitiateMultipartUploadResult><UploadId>UP-7</UploadId></InitiateMultipartUploadResult>")
        if request.method == "PUT" and self.cuts.get(part or 0):
            with self.lock:
                return Reply(raw=self.cuts[part or 0].pop(0), close=True)
        if request.method == "PUT" and not params:
            return Reply(200, {"ETag": '"put"'})
        if request.method == "PUT" and part is not None:
            if part == self.failing_part:
                return Reply(500, {"Content-Type": "application/xml"}, INTERNAL)
            return Reply(200, {"ETag": f'"etag-{part}"'}, delay=self.slow_parts)
        if request.method == "POST" and "uploadId" in params:
            if self.fail_complete:
                return Reply(400, {}, b"<Error><Code>InvalidPart</Code><Message>One or more of the specified parts could not be found.</Message></Error>")
            return Reply(200, {}, b"<CompleteMultipartUploadResult><ETag>\"done\"</ETag></CompleteMultipartUploadResult>")
        if request.method == "DELETE" and "uploadId" in params:
            return Reply(204)
        return Reply(400, {}, b"<Error><Code>Unexpected</Code><Message>not scripted</Message></Error>")

    def requests(self, method, key=None):
        with self.lock:
            return [s for s in self.seen if s[0] == method and (key is None or key in s[1])]


class UploadFaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = harness.FakeHttpsServer(STACK.ca, harness.s3_hostnames())
        cls.fake.keep_bodies = False
        cls.addClassCleanup(cls.fake.stop)

    def setUp(self):
        STACK.clear_fakes()
        self.fake.clear()
        for pattern in ("s3.amazonaws.com", "*.amazonaws.com"):
            STACK.proxy.set_route(pattern, self.fake.addr)
            self.addCleanup(STACK.proxy.set_route, pattern, STACK.moto.addr)
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", OWNER), True)

    def mirror(self, name, size, s3):
        self.fake.handler = s3
        STACK.github.handler = lambda request: Reply(
            302, {"Location": f"https://codeload.github.com/{OWNER}/{name}/zip/main"})
        STACK.codeload.handler = lambda request: Reply(200, {}, b"z" * size)
        run = invoke(STACK, None, timeout=120)
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        return run

    def assert_printed_twice(self, lines, cause_pattern):
        """Download line, upload line, then the MultipartUpload error twice in a row."""
        self.assertEqual(len(lines) % 2, 0, lines)
        error = lines[2:2 + (len(lines) - 2) // 2]
        self.assertEqual(lines[2:], error * 2)
        self.assertEqual(error[:2], ["MultipartUpload: upload multipart failed", "\tupload id: UP-7"])
        self.assertRegex("\n".join(error[2:]), cause_pattern)

    def assert_scratch_removed(self, name):
        directory = os.path.join("/tmp", OWNER, name)
        self.assertTrue(os.path.isdir(directory))
        self.assertEqual(os.listdir(directory), [])

    def test_part_failing_through_its_retries_stops_the_queue_and_aborts_once(self):
        # Parts but the failing one answer late, so part 2 has used up its four attempts
        # while the others are still in flight and five more wait in the queue.
        s3 = FakeS3([f"https://github.com/{OWNER}/parts"], failing_part=2, slow_parts=2.0)
        run = self.mirror("parts", 20 * PART, s3)
        self.assert_printed_twice(run.lines, r"^caused by: InternalError: We encountered an internal error\. Please try again\.\n"
                                             r"\tstatus code: 500, request id: , host id: $")
        parts = [p for _, _, p, _ in s3.requests("PUT", "partNumber")]
        self.assertEqual(parts.count(2), 4)  # the first attempt and three retries
        self.assertEqual(sorted(set(parts)), [1, 2, 3, 4, 5])  # queued parts dropped, no new window
        self.assertEqual(len(s3.requests("DELETE")), 1)
        self.assertEqual(s3.seen[-1][0], "DELETE")  # after the parts in flight finished
        self.assertEqual(s3.requests("POST", "uploadId"), [])
        self.assert_scratch_removed("parts")

    def test_failing_complete_is_aborted(self):
        s3 = FakeS3([f"https://github.com/{OWNER}/complete"], fail_complete=True)
        run = self.mirror("complete", 2 * PART + 1, s3)
        self.assert_printed_twice(run.lines, r"^caused by: InvalidPart: One or more of the specified parts could not be found\.\n"
                                             r"\tstatus code: 400, ")
        self.assertEqual(sorted(p for _, _, p, _ in s3.requests("PUT", "partNumber")), [1, 2, 3])
        self.assertEqual(len(s3.requests("POST", "uploadId")), 1)  # a 400 is final
        self.assertEqual(len(s3.requests("DELETE")), 1)
        self.assertEqual(s3.seen[-1][0], "DELETE")
        self.assert_scratch_removed("complete")
        self.assertRegex(run.lines[1], "^" + re.escape(upload_line(f"{OWNER}/complete/")) + STAMP + r"\.zip$")

    def test_answers_cut_inside_their_head_are_retried_and_never_count_as_stored(self):
        cut = [b"HTTP/1.1 200 OK\r\n", b'HTTP/1.1 200 OK\r\nETag: "cut"\r\n']
        s3 = FakeS3([f"https://github.com/{OWNER}/put"], cuts={0: cut})
        run = self.mirror("put", 1000, s3)
        self.assertEqual(len(run.lines), 2, run.lines)
        self.assertEqual(len(s3.requests("PUT")), 3)  # two cut answers, then the acknowledgement
        self.assert_scratch_removed("put")

        s3 = FakeS3([f"https://github.com/{OWNER}/part"], cuts={2: cut})
        run = self.mirror("part", 2 * PART + 1, s3)
        self.assertEqual(len(run.lines), 2, run.lines)
        self.assertEqual(sorted(p for _, _, p, _ in s3.requests("PUT", "partNumber")), [1, 2, 2, 2, 3])
        self.assertEqual(len(s3.requests("POST", "uploadId")), 1)
        self.assertEqual(s3.requests("DELETE"), [])
        self.assert_scratch_removed("part")

        # Cut every time: the upload fails after its four attempts.
        s3 = FakeS3([f"https://github.com/{OWNER}/never"], cuts={0: cut * 2})
        run = self.mirror("never", 1000, s3)
        self.assertGreater(len(run.lines), 2, run.lines)
        self.assertIn("unexpected EOF", "\n".join(run.lines[2:]))
        self.assertEqual(len(s3.requests("PUT")), 4)
        self.assert_scratch_removed("never")


if __name__ == "__main__":
    unittest.main()
