"""REPOMIRROR_STREAM=true, whole invocations of the real function: the archive goes from
the fake archive host into S3 as it arrives, with no scratch file. Against moto: the
bucket holds the same bytes and ETags as without the switch (ThreadSanitizer stays silent
at N = 8 under the tsan preset), an archive larger than /tmp is stored, a body cut once is
tried again and stored whole. Against a scripted fake S3 (as in test_upload_faults): a
body cut every time and a part refused through its retries, each aborted with nothing
completed."""

import hashlib
import itertools
import os
import re
import shutil
import subprocess
import threading
import unittest

import harness
from harness import Reply, archive_bytes
from harness.function import download_line, invoke, upload_line
from test_upload_faults import FakeS3

STACK = None
BUCKET = harness.DEFAULT_BUCKET
MiB = 1024 * 1024
PART = 10 * MiB
CUT_AT = 15 * MiB
STAMP = r"\d{8}-\d{6}"
SANITIZER_REPORT = re.compile(r"WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:")
_serial = itertools.count()


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)


class Archives:
    """The fake GitHub hosts for any owner: a lookup of a known name redirects to the
    archive host, which serves its bytes (gzip-coded for names in .gzipped, cut after
    CUT_AT while .cuts[name] lasts). Counts the lookups per name."""

    def __init__(self, archives):
        self.archives, self.gzipped, self.cuts, self.lookups = archives, set(), {}, {}
        self.lock = threading.Lock()

    def install(self, stack):
        stack.github.handler = self.api
        stack.codeload.handler = self.host
        return self

    def api(self, request):
        match = re.fullmatch(r"/repos/([^/]*)/([^/]*)/zipball", request.path)
        if not match or match.group(2) not in self.archives:
            return Reply(404, {"Content-Type": "application/json"}, b'{"message":"Not Found"}')
        with self.lock:
            self.lookups[match.group(2)] = self.lookups.get(match.group(2), 0) + 1
        return Reply(302, {"Location": f"https://codeload.github.com/{match.group(1)}/{match.group(2)}/zip/main"})

    def host(self, request):
        name = request.path.split("/")[2]
        with self.lock:
            cut = self.cuts.get(name, 0) > 0
            if cut:
                self.cuts[name] -= 1
        data = self.archives[name]
        if cut:
            return Reply(200, {"Content-Type": "application/zip"}, data, truncate_to=CUT_AT)
        return Reply(200, {"Content-Type": "application/zip"}, data, gzip=name in self.gzipped)


def expected_etag(data):
    """S3's ETag for data stored as the function stores it: the MD5 of a PutObject up to
    one part, else the MD5 of the parts' MD5s and the part count."""
    if len(data) <= PART:
        return f'"{hashlib.md5(data).hexdigest()}"'
    parts = [data[i:i + PART] for i in range(0, len(data), PART)]
    return f'"{hashlib.md5(b"".join(hashlib.md5(p).digest() for p in parts)).hexdigest()}-{len(parts)}"'


class StreamTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()
        self.owners = []

    def owner(self):
        owner = f"e2e-stream-{os.getpid()}-{next(_serial)}"
        self.owners.append(owner)
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", owner), True)
        return owner

    def objects(self, owner):
        return {k: v for k, v in STACK.list_objects(BUCKET).items() if k.startswith(owner + "/")}

    def open_uploads(self):
        uploads = STACK.s3.list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])
        return [u for u in uploads if u["Key"].split("/")[0] in self.owners]

    def mirror(self, owner, names, wrapper=(), **env):
        run = invoke(STACK, {"urls": [f"https://github.com/{owner}/{n}" for n in names]}, wrapper=wrapper, **env)
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertIsNone(SANITIZER_REPORT.search(run.stderr), run.stderr)
        return run

    def start_lines(self, owner, name):
        """The two start lines of a streamed repository, as patterns: both name the key."""
        link = f"https://codeload.github.com/{owner}/{name}/zip/main"
        key = re.escape(f"{owner}/{name}/") + STAMP + r"\.zip"
        return [re.escape(download_line(link, "")) + key, re.escape(upload_line("")) + key]

    def test_the_bucket_holds_the_same_bytes_in_both_modes(self):
        sizes = {"small": 1000, "ten": PART, "tenplus": PART + 1, "big": 35 * MiB, "gz": 3 * MiB}
        archives = Archives({name: archive_bytes(size, i) for i, (name, size) in enumerate(sizes.items())})
        archives.gzipped.add("gz")
        archives.install(STACK)
        names = ["small", "ten", "tenplus", "big", "gz", "missing", "small"]
        stored = {}
        for mode, env in (("file", {}), ("stream", {"REPOMIRROR_STREAM": "true"}),
                          ("stream at N = 8", {"REPOMIRROR_STREAM": "true", "REPOMIRROR_CONCURRENCY": 8})):
            with self.subTest(mode=mode):
                owner = self.owner()
                run = self.mirror(owner, names, **env)
                objects = self.objects(owner)
                self.assertEqual({k.split("/")[1] for k in objects}, set(sizes), run.stdout)
                stored[mode] = {}
                for key in objects:
                    name = key.split("/")[1]
                    self.assertEqual(STACK.get_object(BUCKET, key), archives.archives[name], key)
                    stored[mode][name] = STACK.s3.head_object(Bucket=BUCKET, Key=key)["ETag"]
                    self.assertEqual(stored[mode][name], expected_etag(archives.archives[name]), key)
                if mode != "file":
                    expected = []
                    for name in names:
                        expected += (["GetArchiveLink returned error: unexpected status code: 404 Not Found"]
                                     if name == "missing" else self.start_lines(owner, name))
                    self.assertEqual(len(run.lines), len(expected), run.stdout)
                    for line, pattern in zip(run.lines, expected):
                        self.assertRegex(line, "^" + pattern + "$")
                    self.assertFalse(os.path.exists(os.path.join("/tmp", owner)))
        self.assertEqual(stored["stream"], stored["file"])
        self.assertEqual(stored["stream at N = 8"], stored["file"])
        self.assertEqual(self.open_uploads(), [])

    def test_an_archive_larger_than_tmp_is_stored_only_when_streamed(self):
        if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode:
            self.skipTest("needs root and mount namespaces: /tmp is replaced by a small tmpfs")
        # The owner's scratch directory is a tmpfs of 20 MiB in a mount namespace of the
        # function's own; the rest of /tmp (the stack's CA, a tree checked out there, the
        # sanitizers' suppressions) stays in view.
        owner = self.owner()
        wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mkdir -p "/tmp/$0" && mount -t tmpfs -o size=20m tmpfs "/tmp/$0" && exec "$@"', owner]
        data = archive_bytes(50 * 1000 * 1000, 7)
        Archives({"large": data}).install(STACK)

        run = self.mirror(owner, ["large"], wrapper=wrapper, REPOMIRROR_STREAM="true")
        self.assertEqual(len(run.lines), 2, run.stdout)
        (key,) = self.objects(owner)
        self.assertEqual(STACK.get_object(BUCKET, key), data)

        owner = self.owner()
        wrapper[-1] = owner
        run = self.mirror(owner, ["large"], wrapper=wrapper)
        self.assertEqual(len(run.lines), 2, run.stdout)  # the download line and the failure
        self.assertRegex(run.lines[1], rf"^write /tmp/{owner}/large/{STAMP}\.zip: no space left on device$")
        self.assertEqual(self.objects(owner), {})

    def test_a_body_cut_once_is_tried_again_from_the_lookup_and_stored_whole(self):
        data = archive_bytes(35 * MiB, 3)
        archives = Archives({"cut": data}).install(STACK)
        archives.cuts["cut"] = 1
        owner = self.owner()
        run = self.mirror(owner, ["cut"], REPOMIRROR_STREAM="true")
        self.assertEqual(archives.lookups, {"cut": 2})
        self.assertEqual(len(run.lines), 4, run.stdout)  # the start lines of each try, nothing else
        (key,) = self.objects(owner)
        self.assertEqual(STACK.get_object(BUCKET, key), data)
        self.assertEqual(STACK.s3.head_object(Bucket=BUCKET, Key=key)["ETag"], expected_etag(data))
        self.assertEqual(self.open_uploads(), [])


class StreamFaultTest(unittest.TestCase):
    """Against the scripted fake S3, which records every request."""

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
        self.owner = f"e2e-stream-fault-{os.getpid()}-{next(_serial)}"

    def mirror(self, archives, s3):
        self.fake.handler = s3
        archives.install(STACK)
        run = invoke(STACK, None, timeout=120, REPOMIRROR_STREAM="true")
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertFalse(os.path.exists(os.path.join("/tmp", self.owner)))
        return run

    def test_a_body_cut_every_time_fails_after_three_tries_each_aborted(self):
        archives = Archives({"cut": archive_bytes(35 * MiB, 4)})
        archives.cuts["cut"] = 99
        s3 = FakeS3([f"https://github.com/{self.owner}/cut"])
        run = self.mirror(archives, s3)
        self.assertEqual(archives.lookups, {"cut": 3})
        self.assertEqual(len(run.lines), 7, run.stdout)  # three tries' start lines, one failure
        self.assertEqual(run.lines[6], "unexpected EOF")
        self.assertEqual(len(s3.requests("POST", "uploads")), 3)
        self.assertEqual(len(s3.requests("DELETE")), 3)  # every upload begun is aborted
        self.assertEqual(s3.requests("POST", "uploadId"), [])  # and none completed

    def test_a_part_refused_through_its_retries_aborts_and_stores_nothing(self):
        archives = Archives({"parts": archive_bytes(50 * MiB, 5)})
        s3 = FakeS3([f"https://github.com/{self.owner}/parts"], failing_part=2)
        run = self.mirror(archives, s3)
        self.assertEqual(archives.lookups, {"parts": 1})  # a refusal is not tried again
        self.assertEqual(run.lines[2:5], ["MultipartUpload: upload multipart failed", "\tupload id: UP-7",
                                          "caused by: InternalError: We encountered an internal error. Please try again."])
        self.assertEqual(len(run.lines), 6, run.stdout)  # printed once: the start lines, then the error's three lines
        self.assertEqual([p for _, _, p, _ in s3.requests("PUT", "partNumber")].count(2), 4)
        self.assertEqual(len(s3.requests("DELETE")), 1)
        self.assertEqual(s3.seen[-1][0], "DELETE")
        self.assertEqual(s3.requests("POST", "uploadId"), [])


if __name__ == "__main__":
    unittest.main()
