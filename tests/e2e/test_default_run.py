"""An ordinary run, with no REPOMIRROR_* setting, pinned byte for byte: the function's
lines, the host's verdicts and every request the Runtime API host, GitHub's two hosts and
the AWS services receive (method, path, each header but dates and signatures, body hash),
compared with golden/default_run.txt. A change that shows here changes what every existing
deployment sends or prints; when it is meant, regenerate the file and review its diff:

    GOLDEN_UPDATE=1 python3 -m unittest test_default_run     (in tests/e2e, with the
                                                            REPOMIRROR_*_BIN_DIR of ctest)
"""

import difflib
import hashlib
import json
import os
import re
import shutil
import unittest

import harness
from harness import archive_bytes
from harness.function import Serving
from harness.github_fakes import serve_repositories
from harness.relay import RecordingRelay

STACK = None
BUCKET = harness.DEFAULT_BUCKET
OWNER = "e2e-golden"
MiB = 1024 * 1024
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "default_run.txt")
# Headers whose values are per request by nature; the rest are pinned.
UNPINNED = {"date", "x-amz-date"}
_MASKS = [
    (re.compile(r"\d{8}-\d{6}"), "STAMP"),
    (re.compile(r"127\.0\.0\.1:\d+"), "127.0.0.1:PORT"),
    (re.compile(r"uploadId=[^&\s]+"), "uploadId=UPLOAD"),
    (re.compile(r"request id: [^\s,]+"), "request id: ID"),
]


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)


def masked(text):
    for pattern, replacement in _MASKS:
        text = pattern.sub(replacement, text)
    return text


def header_line(name, value):
    if name.lower() == "authorization" and value.startswith("AWS4-HMAC-SHA256 "):
        # The signed header list and the scope are the request's; key, date and signature are not.
        scope = re.search(r"Credential=[^/]+/\d{8}/(\S+?),", value)
        signed = re.search(r"SignedHeaders=([^,\s]+)", value)
        value = (f"AWS4-HMAC-SHA256 Credential=KEY/DATE/{scope and scope.group(1)}, "
                 f"SignedHeaders={signed and signed.group(1)}, Signature=SIGNATURE")
    return f"  {name}: {masked(value)}"


def body_line(body):
    if not body:
        return []
    if len(body) <= 2048 and body.isascii():
        return [f"  | {masked(body.decode())}"]
    return [f"  body sha256:{hashlib.sha256(body).hexdigest()} ({len(body)} bytes)"]


def request_block(request):
    stamped = bool(request.body) and re.search(rb"\d{8}-\d{6}", request.body[:2048]) is not None
    lines = [f"{request.method} {masked(request.path)}"]
    for name, value in request.headers.items():
        if name.lower() in UNPINNED:
            continue
        if stamped and name.lower() in ("content-md5", "x-amz-content-sha256"):
            value = "(hash of a body holding a stamp)"
        lines.append(header_line(name, value))
    return lines + body_line(request.body)


def in_part_order(requests):
    """The parts of an upload go up side by side: each run of part uploads in part order."""
    out, parts = [], []
    key = lambda r: int(re.search(r"partNumber=(\d+)", r.path).group(1))  # noqa: E731
    for request in requests:
        if "partNumber=" in request.path:
            parts.append(request)
            continue
        out += sorted(parts, key=key) + [request]
        parts = []
    return out + sorted(parts, key=key)


class DefaultRunTest(unittest.TestCase):
    def test_lines_verdicts_and_requests_match_the_golden_record(self):
        STACK.clear_fakes()
        shutil.rmtree(os.path.join("/tmp", OWNER), ignore_errors=True)
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", OWNER), True)
        archives = {"small": archive_bytes(3000, 1), "other": archive_bytes(70000, 2),
                    "large": archive_bytes(12 * MiB, 3), "empty": b""}
        serve_repositories(STACK, OWNER, lambda: archives)
        urls = [f"https://github.com/{OWNER}/small", f"https://github.com/{OWNER}/missing",
                "https://github.com/%zz/x", None, f"https://github.com/{OWNER}/large",
                f"https://github.com/{OWNER}/other/tree/main", f"https://github.com/{OWNER}/small",
                f"https://github.com/{OWNER}/empty"]
        STACK.put_object(BUCKET, "config.json", json.dumps({"urls": urls}))

        with RecordingRelay(STACK) as relay:
            fn = Serving(STACK)
            try:
                for _ in range(2):  # a warm second invocation in the same process
                    fn.invoke(b'{"source":"aws.events"}', timeout=120)
            finally:
                fn.stop()
            aws = relay.requests

        record = ["# stdout"] + [masked(line) for line in fn.lines]
        record += ["# verdicts"] + [f"{r.request_id} {r.kind} {r.body.decode()}" for r in fn.host.reports]
        host = list(fn.host.requests)
        while host and host[-1].path.endswith("/next"):
            host.pop()  # whether the last poll came before the host stopped is timing
        record += ["# Runtime API"]
        for r in host:
            record += [f"{r.method} {r.path}"] + [header_line(k, v) for k, v in r.headers.items()]
        for title, requests in (("api.github.com", STACK.github.requests),
                                ("codeload.github.com", STACK.codeload.requests), ("AWS", in_part_order(aws))):
            record.append(f"# {title}")
            for request in requests:
                record += request_block(request)
        text = "\n".join(record) + "\n"

        if os.environ.get("GOLDEN_UPDATE"):
            os.makedirs(os.path.dirname(GOLDEN), exist_ok=True)
            with open(GOLDEN, "w") as f:
                f.write(text)
            self.skipTest(f"wrote {GOLDEN}")
        with open(GOLDEN) as f:
            golden = f.read()
        if text != golden:
            diff = "".join(difflib.unified_diff(golden.splitlines(True), text.splitlines(True),
                                                "golden/default_run.txt", "this run"))
            self.fail("an ordinary run no longer sends or prints what it did:\n" + diff)

        # The bucket holds what the run stored.
        stored = {k.split("/")[1]: k for k in STACK.list_objects(BUCKET) if k.startswith(OWNER + "/")}
        self.assertEqual(sorted(stored), ["empty", "large", "other", "small"])
        for name, key in stored.items():
            self.assertEqual(STACK.get_object(BUCKET, key), archives[name], key)


if __name__ == "__main__":
    unittest.main()
