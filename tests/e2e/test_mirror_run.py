"""Whole invocations of the real function: the list read from moto (signature checks on),
lookups against the fake GitHub API, downloads from the fake archive host, uploads into
moto, all over TLS through the proxy. Checks the exact transcript on standard output, the
bucket's objects byte for byte (read back with boto3) and the host's verdict."""

import hashlib
import itertools
import os
import re
import shutil
import unittest

import harness
from harness import archive_bytes
from harness.function import download_line, invoke, upload_line
from harness.github_fakes import serve_repositories

STACK = None
BUCKET = harness.DEFAULT_BUCKET
STAMP = r"\d{8}-\d{6}"
MiB = 1024 * 1024
_serial = itertools.count()


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)


class MirrorRunTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()
        self.owner = f"e2e-run-{os.getpid()}-{next(_serial)}"
        self.archives = {}  # repo name -> bytes served
        serve_repositories(STACK, self.owner, lambda: self.archives)
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", self.owner), True)

    def objects(self):
        return {k: v for k, v in STACK.list_objects(BUCKET).items() if k.startswith(self.owner + "/")}

    def test_mixed_list_transcript_and_bucket(self):
        self.archives = {"good": archive_bytes(3000, 1), "other": archive_bytes(70000, 2)}
        good, other = (f"https://github.com/{self.owner}/{n}" for n in ("good", "other"))
        missing = f"https://github.com/{self.owner}/missing"
        run = invoke(STACK, {"urls": [good, missing, "https://github.com/%zz/x", None, other, good]})
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)

        def download(name):
            link = f"https://codeload.github.com/{self.owner}/{name}/zip/main"
            return re.escape(download_line(link, f"/tmp/{self.owner}/{name}/")) + STAMP + r"\.zip"

        def upload(name):
            return re.escape(upload_line(f"{self.owner}/{name}/")) + STAMP + r"\.zip"

        expected = [
            download("good"), upload("good"),
            re.escape("GetArchiveLink returned error: unexpected status code: 404 Not Found"),
            re.escape('parse "https://github.com/%zz/x": invalid URL escape "%zz"'),
            re.escape("GetArchiveLink returned error: unexpected status code: 404 Not Found"),  # null -> /repos///zipball
            download("other"), upload("other"),
            download("good"), upload("good"),
        ]
        self.assertEqual(len(run.lines), len(expected), run.stdout)
        for line, pattern in zip(run.lines, expected):
            self.assertRegex(line, "^" + pattern + "$")
        self.assertIn("/repos///zipball", [r.path for r in STACK.github.requests])

        objects = self.objects()
        keys = sorted(objects)
        self.assertGreaterEqual(len(keys), 2)  # a duplicate in the same second shares its key
        for key in keys:
            name = key.split("/")[1]
            self.assertRegex(key, f"^{re.escape(self.owner)}/{name}/{STAMP}\\.zip$")
            self.assertEqual(STACK.get_object(BUCKET, key), self.archives[name])
        self.assertEqual({k.split("/")[1] for k in keys}, {"good", "other"})
        # Scratch files are removed; their directories stay.
        for name in ("good", "other"):
            directory = os.path.join("/tmp", self.owner, name)
            self.assertTrue(os.path.isdir(directory))
            self.assertEqual(os.listdir(directory), [])

    def test_archive_sizes_around_the_part_boundaries(self):
        sizes = {"empty": 0, "below2": 2 * MiB - 1, "ten": 10 * MiB, "tenplus": 10 * MiB + 1, "big": 25 * MiB}
        self.archives = {name: archive_bytes(size, i) for i, (name, size) in enumerate(sizes.items())}
        run = invoke(STACK, {"urls": [f"https://github.com/{self.owner}/{n}" for n in sizes]})
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertEqual(len(run.lines), 2 * len(sizes), run.stdout)
        objects = self.objects()
        self.assertEqual(len(objects), len(sizes))
        for key, size in objects.items():
            name = key.split("/")[1]
            self.assertEqual(size, sizes[name], key)
            self.assertEqual(STACK.get_object(BUCKET, key), self.archives[name], key)
        # What went to S3: PutObject up to 10 MiB, multipart of 10 MiB parts above. S3's ETag
        # tells them apart: the body's MD5 for PutObject, the MD5 of the parts' MD5s and
        # "-COUNT" for a multipart upload.
        for key in objects:
            name = key.split("/")[1]
            with self.subTest(archive=name):
                data = self.archives[name]
                if len(data) <= 10 * MiB:
                    want = hashlib.md5(data).hexdigest()
                else:
                    parts = [data[i:i + 10 * MiB] for i in range(0, len(data), 10 * MiB)]
                    want = hashlib.md5(b"".join(hashlib.md5(p).digest() for p in parts)).hexdigest()
                    want += f"-{len(parts)}"
                self.assertEqual(STACK.s3.head_object(Bucket=BUCKET, Key=key)["ETag"], f'"{want}"')
        uploads = STACK.s3.list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])
        self.assertEqual([u for u in uploads if u["Key"].startswith(self.owner)], [])  # none left open

    def test_wrong_secret_fails_the_list_read(self):
        run = invoke(STACK, {"urls": []}, AWS_SECRET_ACCESS_KEY="wrong-secret")
        self.assertEqual(len(run.reports), 1)
        self.assertEqual(run.reports[0].kind, "error")
        self.assertIn(b"SignatureDoesNotMatch", run.reports[0].body)
        self.assertEqual(run.lines, [])

    def test_refused_upload_is_printed_twice_and_the_scratch_file_removed(self):
        self.archives = {"small": archive_bytes(1000, 3), "large": archive_bytes(10 * MiB + 1, 4)}
        key_id, secret = STACK.moto.create_user(
            f"reader-{self.owner}",
            '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:GetObject","Resource":"*"}]}')
        run = invoke(STACK, {"urls": [f"https://github.com/{self.owner}/{n}" for n in ("small", "large")]},
                     AWS_ACCESS_KEY_ID=key_id, AWS_SECRET_ACCESS_KEY=secret)
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        # Per repository: the download line, the upload line, then the error twice.
        self.assertEqual(len(run.lines), 2 * (2 + 2 * 2), run.stdout)
        put_error = run.lines[2:4]
        self.assertTrue(put_error[0].startswith("AccessDenied: "), run.stdout)
        self.assertTrue(put_error[1].startswith("\tstatus code: 403, request id: "), run.stdout)
        self.assertEqual(run.lines[2:6], run.lines[2:4] * 2)
        self.assertEqual(run.lines[8:12], run.lines[8:10] * 2)
        self.assertTrue(run.lines[8].startswith("AccessDenied: "), run.stdout)  # CreateMultipartUpload refused
        self.assertEqual(self.objects(), {})
        for name in ("small", "large"):
            directory = os.path.join("/tmp", self.owner, name)
            self.assertEqual(os.listdir(directory), [])

    def test_empty_and_null_lists_print_nothing(self):
        for document in (b'{"urls": []}', b"null", b"{}", b'{"URLS": null}'):
            with self.subTest(document=document):
                run = invoke(STACK, document)
                self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
                self.assertEqual(run.lines, [])

    def test_list_errors_are_the_invocation_error(self):
        cases = [
            (b'\xef\xbb\xbf{"urls": []}', "invalid character"),
            (b'{"urls": ["https://github.com/a/b", 5]}', "cannot unmarshal number"),
        ]
        for document, fragment in cases:
            with self.subTest(document=document):
                STACK.github.clear()
                run = invoke(STACK, document)
                self.assertEqual(run.reports[0].kind, "error")
                self.assertIn(fragment, run.reports[0].body.decode())
                self.assertEqual(run.lines, [])
                self.assertEqual(STACK.github.requests, [])

    def test_proxy_password_is_never_shown(self):
        run = invoke(STACK, None, HTTPS_PROXY="ftp://user:pa55word@127.0.0.1:1")
        self.assertEqual(run.reports[0].kind, "error")
        document = run.reports[0].body.decode()
        self.assertIn("'ftp://user:REDACTED@127.0.0.1:1'", document)
        for text in (document, run.stdout, run.stderr):
            self.assertNotIn("pa55word", text)

    def test_missing_bucket_variable_fails_before_any_request(self):
        run = invoke(STACK, None, AWS_S3_BUCKET=None)
        self.assertEqual(run.reports[0].kind, "error")
        self.assertIn(b"InvalidParameter", run.reports[0].body)
        self.assertEqual(STACK.proxy.targets, [])


if __name__ == "__main__":
    unittest.main()
