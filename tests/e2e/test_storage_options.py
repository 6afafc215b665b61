"""How archives are stored: REPOMIRROR_STORAGE_CLASS, _SSE, _TAGS, _CHECKSUM and _OBJECT_LOCK
on every request that stores an archive, and REPOMIRROR_KEEP deleting older ones. The real
function stores into moto (signatures checked) through the recording relay (harness.relay),
which keeps every request's headers and can change moto's answers; objects are read back
with boto3, and every checksum is computed again here by this file's own code (the CRCs
bit by bit from their polynomials, SHA-256 by hashlib), since moto keeps checksums as sent
and never checks them."""

import base64
import datetime
import hashlib
import json
import os
import re
import shutil
import time
import unittest
import urllib.parse

import harness
from harness import Reply
from harness.function import invoke
from harness.git_server import GitServer, git, make_repository
from harness.relay import RecordingRelay

STACK = None
RELAY = None
SERVER = None
BUCKET = harness.DEFAULT_BUCKET
LOCKED = "mirror-locked"
MiB = 1024 * 1024
PART = 10 * MiB
KMS_KEY = "arn:aws:kms:us-east-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab"


def _table(poly):
    table = []
    for n in range(256):
        crc = n
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC32C = (_table(0x82F63B78), 0xFFFFFFFF, 4)
_CRC64NVME = (_table(0x9A6C9329AC4BC9B5), 0xFFFFFFFFFFFFFFFF, 8)


def _crc(data, params):
    table, mask, width = params
    crc = mask
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return (crc ^ mask).to_bytes(width, "big")


# (REPOMIRROR_CHECKSUM, header suffix, digest of bytes)
ALGORITHMS = {
    "crc32c": ("CRC32C", lambda data: _crc(data, _CRC32C)),
    "crc64nvme": ("CRC64NVME", lambda data: _crc(data, _CRC64NVME)),
    "sha256": ("SHA256", lambda data: hashlib.sha256(data).digest()),
}


def b64(raw):
    return base64.b64encode(raw).decode()


def setUpModule():
    global STACK, RELAY, SERVER
    STACK = harness.module_stack(BUCKET)
    STACK.s3.create_bucket(Bucket=LOCKED, ObjectLockEnabledForBucket=True)
    RELAY = RecordingRelay(STACK)
    unittest.addModuleCleanup(RELAY.stop)
    SERVER = GitServer(STACK.ca, os.path.join(STACK.workdir, "git")).install(STACK)
    unittest.addModuleCleanup(SERVER.stop)


class Repositories:
    """Archives of the given sizes served by the fake GitHub hosts; names ending in "-gz"
    are served gzip-coded, so the stored (decoded) bytes are not the bytes on the wire."""

    def __init__(self, owner, sizes):
        self.owner = owner
        self.bytes = {name: harness.archive_bytes(size, seed) for seed, (name, size) in enumerate(sizes.items())}
        STACK.github.handler = self.api
        STACK.codeload.handler = self.archive

    def urls(self):
        return [f"https://github.com/{self.owner}/{name}" for name in self.bytes]

    def api(self, request):
        name = request.path.split("/")[3]
        return Reply(302, {"Location": f"https://codeload.github.com/{self.owner}/{name}/legacy.zip/HEAD"})

    def archive(self, request):
        name = request.path.split("/")[2]
        return Reply(200, {"Content-Type": "application/zip"}, self.bytes[name], gzip=name.endswith("-gz"))


def stored_keys(bucket, prefix):
    return sorted(k for k in STACK.list_objects(bucket) if k.startswith(prefix))


def seen():
    """The relay's (method, target, headers) of each request, in arrival order."""
    return [(r.method, r.path, r.headers) for r in RELAY.requests]


def requests_for(key):
    """The relay's (operation, headers, query) of each request on key, in order."""
    out = []
    for method, target, headers in seen():
        path, _, query = target.partition("?")
        if not urllib.parse.unquote(path).endswith("/" + key):
            continue
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        operation = {("PUT", False): "PutObject", ("PUT", True): "UploadPart", ("DELETE", False): "DeleteObject",
                     ("DELETE", True): "AbortMultipartUpload", ("GET", False): "GetObject"}.get(
            (method, "partNumber" in params or "uploadId" in params))
        if method == "POST":
            operation = "CreateMultipartUpload" if "uploads" in params else "CompleteMultipartUpload"
        out.append((operation, headers, params))
    return out


class StorageOptionsTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()
        RELAY.clear()
        RELAY.answer = RELAY.intercept = None
        self.owner = f"e2e-store-{os.getpid()}-{self.id().rsplit('.', 1)[-1][5:20]}"
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", self.owner), True)

    def mirror(self, repos, bucket=BUCKET, **env):
        run = invoke(STACK, {"urls": repos.urls()}, bucket=bucket, AWS_S3_BUCKET=bucket, **env)
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        return run

    # --- every option on every request that stores the archive ---------------------------------
    def test_options_go_with_every_request_and_are_kept_with_the_object(self):
        # One small archive (a PutObject) and one of a part and a bit, served gzip-coded, so
        # the part boundary falls in the middle of the decoded stream.
        options = {"REPOMIRROR_STORAGE_CLASS": "STANDARD_IA", "REPOMIRROR_SSE": f"aws:kms:{KMS_KEY}",
                   "REPOMIRROR_TAGS": "team=infra&cost+centre=4%2F2&empty=", "REPOMIRROR_OBJECT_LOCK": "GOVERNANCE:3"}
        sent_everywhere = {"x-amz-storage-class": "STANDARD_IA", "x-amz-server-side-encryption": "aws:kms",
                           "x-amz-server-side-encryption-aws-kms-key-id": KMS_KEY,
                           "x-amz-server-side-encryption-bucket-key-enabled": "true",
                           "x-amz-tagging": "team=infra&cost%20centre=4%2F2&empty=",
                           "x-amz-object-lock-mode": "GOVERNANCE"}
        # The CRC-32C archives go through a scratch file, the others stream (REPOMIRROR_STREAM).
        for setting, (name, digest) in ALGORITHMS.items():
            stream = "false" if setting == "crc32c" else "true"
            with self.subTest(checksum=setting, stream=stream):
                owner = f"{self.owner}-{setting}"
                repos = Repositories(owner, {"small": 70000, "large-gz": PART + 123457})
                run = self.mirror(repos, bucket=LOCKED, REPOMIRROR_CHECKSUM=setting, REPOMIRROR_STREAM=stream,
                                  **options)
                self.assertEqual(len(run.lines), 4, run.stdout)
                header = f"x-amz-checksum-{name.lower()}"
                for repo, data in repos.bytes.items():
                    [key] = stored_keys(LOCKED, f"{owner}/{repo}/")
                    stamp = datetime.datetime.strptime(key.rsplit("/", 1)[1][:15], "%Y%m%d-%H%M%S")
                    until = (stamp + datetime.timedelta(days=3)).strftime("%Y-%m-%dT%H:%M:%SZ")
                    requests = requests_for(key)
                    stores = [(op, h) for op, h, _ in requests if op in ("PutObject", "CreateMultipartUpload")]
                    self.assertEqual(len(stores), 1, [op for op, _, _ in requests])
                    operation, headers = stores[0]
                    for field, value in {**sent_everywhere, "x-amz-object-lock-retain-until-date": until}.items():
                        self.assertEqual(headers.get(field), value, f"{operation} {field}")
                    signed = headers.get("authorization")
                    for field in sent_everywhere:
                        self.assertIn(field, signed)
                    if operation == "PutObject":
                        self.assertEqual(len(requests), 1)
                        self.assertEqual(headers.get(header), b64(digest(data)))
                        self.assertEqual(headers.get("x-amz-sdk-checksum-algorithm"), name)
                        self.assertEqual(headers.get("content-md5"), b64(hashlib.md5(data).digest()))
                        self.assertNotIn("x-amz-checksum-type", headers)
                    else:
                        self.assertEqual([op for op, _, _ in requests],
                                         ["CreateMultipartUpload", "UploadPart", "UploadPart", "CompleteMultipartUpload"])
                        self.assertEqual(headers.get("x-amz-checksum-algorithm"), name)
                        kind = "COMPOSITE" if setting == "sha256" else "FULL_OBJECT"
                        self.assertEqual(headers.get("x-amz-checksum-type"), kind)
                        parts = {int(p["partNumber"][0]): h for op, h, p in requests if op == "UploadPart"}
                        pieces = [data[:PART], data[PART:]]
                        for number, piece in enumerate(pieces, 1):
                            part = parts[number]
                            self.assertEqual(part.get(header), b64(digest(piece)), number)
                            self.assertEqual(part.get("x-amz-sdk-checksum-algorithm"), name)
                            self.assertEqual(part.get("content-md5"), b64(hashlib.md5(piece).digest()))
                            for field in sent_everywhere:  # the object's fields go with its creation only
                                self.assertNotIn(field, part)
                        complete = requests[-1][1]
                        self.assertEqual(complete.get("x-amz-checksum-type"), kind)
                        if kind == "FULL_OBJECT":
                            self.assertEqual(complete.get(header), b64(digest(data)))
                        else:
                            self.assertNotIn(header, complete)
                        for field in sent_everywhere:
                            self.assertNotIn(field, complete)

                    # Read back: the bytes, the class, the encryption, the tags and (for a
                    # PutObject, as moto keeps the lock and checksum of those only) the rest.
                    got = STACK.s3.get_object(Bucket=LOCKED, Key=key, ChecksumMode="ENABLED")
                    self.assertEqual(got["Body"].read(), data)
                    self.assertEqual(got["StorageClass"], "STANDARD_IA")
                    self.assertEqual(got["ServerSideEncryption"], "aws:kms")
                    self.assertEqual(got["SSEKMSKeyId"], KMS_KEY)
                    tags = STACK.s3.get_object_tagging(Bucket=LOCKED, Key=key)["TagSet"]
                    self.assertEqual(sorted((t["Key"], t["Value"]) for t in tags),
                                     [("cost centre", "4/2"), ("empty", ""), ("team", "infra")])
                    if operation == "PutObject":
                        self.assertEqual(got["ObjectLockMode"], "GOVERNANCE")
                        self.assertEqual(got["ObjectLockRetainUntilDate"].strftime("%Y-%m-%dT%H:%M:%SZ"), until)
                        self.assertEqual(got[f"Checksum{name}"], b64(digest(data)))

    def test_without_options_nothing_new_is_sent(self):
        repos = Repositories(self.owner, {"small": 5000, "large": PART + 1})
        self.mirror(repos)
        new = ("x-amz-storage-class", "x-amz-server-side-encryption", "x-amz-tagging", "x-amz-object-lock-mode",
               "x-amz-checksum-", "x-amz-sdk-checksum-algorithm")
        for method, target, headers in seen():
            for field in headers.keys():
                self.assertFalse(field.lower().startswith(new), f"{method} {target}: {field}")
        self.assertNotIn("list-type=2", " ".join(t for _, t, _ in seen()))

    # --- an answer naming another checksum ---------------------------------------------------------
    def test_a_checksum_other_than_ours_fails_and_nothing_stays_stored(self):
        def wrong_on(operation):
            def answer(request, status, headers, body):
                path, _, query = request.path.partition("?")
                ours = operation in ("PutObject", "UploadPart") and request.method == "PUT" and (
                    ("partNumber=" in query) == (operation == "UploadPart"))
                if ours and status == 200:  # moto returns the checksum it was sent: replaced
                    headers = [(k, v) for k, v in headers if k.lower() != "x-amz-checksum-crc32c"]
                    headers.append(("x-amz-checksum-crc32c", "AAAAAA=="))
                if operation == "CompleteMultipartUpload" and request.method == "POST" and "uploadId=" in query:
                    body = re.sub(rb"</CompleteMultipartUpload(Result|Response)>",
                                  rb"<ChecksumCRC32C>AAAAAA==</ChecksumCRC32C>\g<0>", body)
                return status, headers, body
            return answer

        for operation, size in (("PutObject", 4000), ("UploadPart", PART + 10), ("CompleteMultipartUpload", PART + 10)):
            with self.subTest(operation=operation):
                owner = f"{self.owner}-{operation.lower()}"
                repos = Repositories(owner, {"r": size})
                RELAY.answer = wrong_on(operation)
                run = self.mirror(repos, REPOMIRROR_CHECKSUM="crc32c", REPOMIRROR_METRICS="emf")
                failures = [line for line in run.lines if "ChecksumMismatch: " in line]
                self.assertEqual(len(failures), 2, run.stdout)  # printed by the upload and by the run
                self.assertIn(" returned the CRC32C checksum AAAAAA==, the bytes sent have ", failures[0])
                metrics = json.loads(run.lines[-1])
                self.assertEqual((metrics["Mirrored"], metrics["Failed"], metrics["Bytes"]), (0, 1, 0))
                self.assertEqual(stored_keys(BUCKET, owner + "/"), [])
                self.assertEqual(STACK.s3.list_multipart_uploads(Bucket=BUCKET).get("Uploads", []), [])
                RELAY.answer = None

    # --- keeping the newest N -----------------------------------------------------------------------
    def next_second(self):
        start = int(time.time())
        harness.wait_until(lambda: int(time.time()) > start, timeout=3)

    def test_keep_two_over_four_runs(self):
        repos = Repositories(self.owner, {"r": 3000})
        prefix = f"{self.owner}/r/"
        keep = {"REPOMIRROR_KEEP": "2"}
        # Keys of other forms under the repository are never this function's to delete.
        STACK.put_object(BUCKET, f"{prefix}notes.zip", b"mine")
        STACK.put_object(BUCKET, f"{prefix}20000101-000000.zip.bak", b"mine")
        runs = []
        for n in range(4):
            self.next_second()
            runs.append(self.mirror(repos, **keep))
            if n == 0:
                # A marker naming the first archive: it stays whatever its age.
                [first] = [k for k in stored_keys(BUCKET, prefix) if re.search(r"/\d{8}-\d{6}\.zip$", k)]
                marker = {"commit": "a" * 40, "key": first, "etag": ""}
                STACK.put_object(BUCKET, f"{prefix}latest.json", json.dumps(marker))
        archives = [k for k in stored_keys(BUCKET, prefix) if re.search(r"/\d{8}-\d{6}\.zip$", k)]
        self.assertEqual(len(archives), 3, archives)
        self.assertEqual(archives[0], first)
        self.assertIn(f"{prefix}notes.zip", stored_keys(BUCKET, prefix))
        self.assertIn(f"{prefix}20000101-000000.zip.bak", stored_keys(BUCKET, prefix))
        for run in runs[:3]:
            self.assertEqual([line for line in run.lines if line.startswith("deleted ")], [], run.stdout)
        self.assertEqual(len(runs[3].lines), 3, runs[3].stdout)
        self.assertRegex(runs[3].lines[-1], r"^deleted " + re.escape(prefix) + r"\d{8}-\d{6}\.zip, beyond the newest 2$")

        # A run whose download fails stores nothing and deletes nothing.
        STACK.codeload.handler = lambda request: Reply(500)
        self.next_second()
        failed = self.mirror(repos, **keep)
        self.assertFalse([line for line in failed.lines if line.startswith("deleted")], failed.stdout)
        self.assertEqual([k for k in stored_keys(BUCKET, prefix) if re.search(r"/\d{8}-\d{6}\.zip$", k)], archives)
        STACK.codeload.handler = repos.archive

        # A listing that fails deletes nothing: one line.
        def no_listing(request):
            if "list-type=2" in request.path:
                return Reply(403, {"Content-Type": "application/xml"},
                             b"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>")
            return None
        RELAY.intercept = no_listing
        self.next_second()
        unlisted = self.mirror(repos, **keep)
        self.assertEqual(len(unlisted.lines), 4, unlisted.stdout)  # the start lines, then the error's two
        self.assertEqual(unlisted.lines[2],
                         f"keeping every archive of {prefix}: listing {prefix} failed: AccessDenied: Access Denied")
        self.assertTrue(unlisted.lines[3].startswith("\tstatus code: 403, request id: "), unlisted.stdout)
        now = [k for k in stored_keys(BUCKET, prefix) if re.search(r"/\d{8}-\d{6}\.zip$", k)]
        self.assertEqual(len(now), 4)

        # A deletion refused (a locked archive) prints one line and the others still go.
        def refuse(request):
            if request.method == "DELETE" and request.path.endswith(now[1].split("/", 2)[2]):
                return Reply(403, {"Content-Type": "application/xml"},
                             b"<Error><Code>AccessDenied</Code><Message>Access Denied because object protected by "
                             b"object lock.</Message></Error>")
            return None
        RELAY.intercept = refuse
        RELAY.clear()
        self.next_second()
        refused = self.mirror(repos, **keep)
        refusals = [line for line in refused.lines if line.startswith("deleting ")]
        self.assertEqual(len(refusals), 1, refused.stdout)
        self.assertTrue(refusals[0].startswith(f"deleting {now[1]} failed: AccessDenied: Access Denied because"))
        final = [k for k in stored_keys(BUCKET, prefix) if re.search(r"/\d{8}-\d{6}\.zip$", k)]
        self.assertEqual(final[:2], [first, now[1]])
        self.assertEqual(len(final), 4, final)  # the marker's, the refused one and the newest two
        deletes = [t for m, t, _ in seen() if m == "DELETE"]
        self.assertEqual(len(deletes), 2, deletes)  # the refused one not tried again

    def test_keep_leaves_every_kept_bundle_its_chain(self):
        """Bundles in chains of 3 (REPOMIRROR_BUNDLE_CHAIN), one kept (REPOMIRROR_KEEP=1): an
        incremental bundle keeps the bundles it stands on back to its complete one, and the
        next complete bundle lets the whole earlier chain go. Each bundle goes up with its
        CRC-64/NVME checksum."""
        owner = f"{self.owner}-git"

        def build(run):
            for n in range(3):
                run("commit", "-q", "--allow-empty", "-m", f"c{n}")
        bare = make_repository(SERVER.root, f"{owner}/moving.git", build)
        work = os.path.join(SERVER.root, ".work", owner, "moving.git")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(SERVER.root, ".home"),
               "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.com",
               "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.com"}
        prefix = f"{owner}/moving/"
        settings = {"REPOMIRROR_FORMATS": "bundle", "REPOMIRROR_SKIP_UNCHANGED": "true",
                    "REPOMIRROR_BUNDLE_CHAIN": "3", "REPOMIRROR_KEEP": "1", "REPOMIRROR_CHECKSUM": "crc64nvme"}
        kept = []
        for n in range(4):
            if n:
                git("commit", "-q", "--allow-empty", "-m", f"move {n}", cwd=work, env=env)
                git("push", "-q", "--mirror", "--force", bare, cwd=work, env=env)
            self.next_second()
            run = invoke(STACK, {"urls": [f"https://github.com/{owner}/moving"]}, **settings)
            self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
            kept.append(sorted(k for k in stored_keys(BUCKET, prefix) if k.endswith(".bundle")))
            newest = kept[-1][-1]
            data = STACK.get_object(BUCKET, newest)
            [put] = [h for op, h, _ in requests_for(newest) if op == "PutObject"]
            self.assertEqual(put.get("x-amz-checksum-crc64nvme"), b64(_crc(data, _CRC64NVME)))
            if n < 3:
                self.assertFalse([line for line in run.lines if line.startswith("delet")], run.stdout)
        self.assertEqual([len(k) for k in kept], [1, 2, 3, 1])
        self.assertEqual(kept[3], [kept[3][-1]])
        self.assertNotIn(kept[3][0], kept[2])

    def test_bad_values_fail_before_anything_is_sent(self):
        for name, value in (("REPOMIRROR_STORAGE_CLASS", "GLACIER_DEEP"), ("REPOMIRROR_SSE", "kms"),
                            ("REPOMIRROR_TAGS", "aws:created=me"), ("REPOMIRROR_CHECKSUM", "crc32"),
                            ("REPOMIRROR_OBJECT_LOCK", "GOVERNANCE:0"), ("REPOMIRROR_KEEP", "-1")):
            with self.subTest(name=name):
                STACK.proxy.clear()
                run = invoke(STACK, None, timeout=60, **{name: value})
                document = json.loads(run.reports[0].body)
                self.assertEqual(document["errorType"], "InvalidSetting")
                self.assertTrue(document["errorMessage"].startswith(f'{name}: invalid value "{value}": '), document)
                self.assertEqual(run.lines, [])
                self.assertEqual(STACK.proxy.targets, [])


if __name__ == "__main__":
    unittest.main()
