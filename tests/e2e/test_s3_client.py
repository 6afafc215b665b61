"""The S3 client through the real HTTP client, the CONNECT proxy and the test CA: against
moto with signature checking on, and against a scripted fake S3 for faults and for the
checks moto does not make (payload hash, Content-MD5, credential scope and date).

tests/tools/s3_driver runs one operation, configured by the environment like the function."""

import base64
import datetime
import hashlib
import os
import re
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Reply

STACK = None
BUCKET = harness.DEFAULT_BUCKET
CONFIG = b'{"urls": ["https://github.com/a/b"]}'
DRIVER_TIMEOUT = 60  # seconds; the slowest case waits about 3 s between attempts


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)
    STACK.put_object(BUCKET, "config.json", CONFIG)


def driver(*args, **env_overrides):
    """Runs s3_driver; (exit status, stdout bytes, stderr text without its final line feed)."""
    done = subprocess.run([harness.bin_path("s3_driver"), *args], env=STACK.function_env(**env_overrides),
                          capture_output=True, timeout=DRIVER_TIMEOUT)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace").removesuffix("\n")


def scratch_file(data):
    handle = tempfile.NamedTemporaryFile(dir=STACK.workdir, delete=False)
    with handle:
        handle.write(data)
    return handle.name


class AgainstMoto(unittest.TestCase):
    def setUp(self):
        STACK.proxy.clear()

    def test_get_object_returns_the_body(self):
        status, out, err = driver("get", BUCKET, "config.json")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, CONFIG)
        self.assertEqual(set(STACK.proxy.targets), {f"{BUCKET}.s3.amazonaws.com:443"})

    def test_region_decides_the_endpoint(self):
        cases = [
            ({"AWS_S3_REGION": "", "AWS_REGION": "eu-west-1"}, f"{BUCKET}.s3.eu-west-1.amazonaws.com:443"),
            ({"AWS_S3_REGION": "", "AWS_DEFAULT_REGION": "us-west-2", "AWS_SDK_LOAD_CONFIG": "true"},
             f"{BUCKET}.s3.us-west-2.amazonaws.com:443"),
            ({"AWS_S3_US_EAST_1_REGIONAL_ENDPOINT": "Regional"}, f"{BUCKET}.s3.us-east-1.amazonaws.com:443"),
        ]
        for env, target in cases:
            with self.subTest(env=env):
                STACK.proxy.clear()
                status, out, err = driver("get", BUCKET, "config.json", **env)
                self.assertEqual((status, err, out), (0, "", CONFIG))
                self.assertEqual(STACK.proxy.targets, [target])

    def test_wrong_secret_is_refused(self):
        status, _, err = driver("get", BUCKET, "config.json", AWS_SECRET_ACCESS_KEY="not-the-secret")
        self.assertEqual(status, 1)
        # moto sends its request id as X-Amzn-Requestid and no X-Amz-Id-2 header.
        self.assertRegex(err, r"\ASignatureDoesNotMatch: .+\n\tstatus code: 403, request id: \S+, host id: \Z")
        self.assertNotIn("not-the-secret", err)

    def test_missing_key_names_code_message_and_status_line(self):
        status, _, err = driver("get", BUCKET, "no/such/key.json")
        self.assertEqual(status, 1)
        self.assertRegex(err, r"\ANoSuchKey: The specified key does not exist\.\n"
                              r"\tstatus code: 404, request id: \S+, host id: \Z")

    def test_invalid_requests_are_never_sent(self):
        cases = [
            (("get", "", "config.json"), {},
             "InvalidParameter: 1 validation error(s) found.\n- minimum field size of 1, GetObjectInput.Bucket.\n"),
            (("get", BUCKET, "config.json"), {"AWS_S3_REGION": "", "AWS_DEFAULT_REGION": "eu-west-1"},
             "MissingRegion: could not find region configuration"),
            (("get", BUCKET, "config.json"), {"AWS_ACCESS_KEY_ID": "", "AWS_ACCESS_KEY": "AKIDFROMELSEWHERE"},
             "EmptyStaticCreds: static credentials are empty"),
        ]
        for args, env, text in cases:
            with self.subTest(text=text):
                STACK.proxy.clear()
                status, _, err = driver(*args, **env)
                self.assertEqual((status, err), (1, text))
                self.assertEqual(STACK.proxy.targets, [])

    def test_session_creation_failures(self):
        missing = os.path.join(STACK.workdir, "missing-ca.pem")
        cases = [
            ({"AWS_S3_USE_ARN_REGION": "yes"},
             "failed to load environment config, invalid value for environment variable, "
             "AWS_S3_USE_ARN_REGION=yes, need true or false"),
            ({"AWS_CA_BUNDLE": missing},
             "LoadCustomCABundleError: failed to open custom CA bundle PEM file\n"
             f"caused by: open {missing}: no such file or directory"),
            ({"AWS_CA_BUNDLE": scratch_file(b"no certificate here\n")},
             "LoadCustomCABundleError: failed to load custom CA bundle PEM file"),
        ]
        for env, text in cases:
            with self.subTest(text=text):
                STACK.proxy.clear()
                status, _, err = driver("get", BUCKET, "config.json", **env)
                self.assertEqual((status, err), (2, text))
                self.assertEqual(STACK.proxy.targets, [])

    def test_put_and_multipart_uploads_are_stored(self):
        small = os.urandom(1000)
        status, out, err = driver("put", BUCKET, "o/r/20240102-030405.zip", scratch_file(small))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.decode().strip(), '"' + hashlib.md5(small).hexdigest() + '"')
        self.assertEqual(STACK.get_object(BUCKET, "o/r/20240102-030405.zip"), small)

        part = 5 * 1024 * 1024
        large = os.urandom(2 * part + 123)
        status, out, err = driver("multipart", BUCKET, "o/r/big.zip", scratch_file(large), str(part))
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.decode().strip().endswith('-3"'), out)
        self.assertEqual(STACK.get_object(BUCKET, "o/r/big.zip"), large)

        status, out, err = driver("abort", BUCKET, "o/r/aborted.zip")
        self.assertEqual((status, err), (0, ""))
        uploads = STACK.s3.list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])
        self.assertNotIn(out.decode().strip(), [u["UploadId"] for u in uploads])


class AgainstScriptedS3(unittest.TestCase):
    """The fake takes every *.amazonaws.com tunnel while a test runs."""

    @classmethod
    def setUpClass(cls):
        cls.fake = harness.FakeHttpsServer(STACK.ca, harness.s3_hostnames())
        cls.addClassCleanup(cls.fake.stop)

    def setUp(self):
        self.fake.reset()
        self.arrivals = []
        for pattern in ("s3.amazonaws.com", "*.amazonaws.com"):
            STACK.proxy.set_route(pattern, self.fake.addr)
            self.addCleanup(STACK.proxy.set_route, pattern, STACK.moto.addr)

    def stamped(self, reply):
        def answer(_request):
            self.arrivals.append(time.monotonic())
            return reply
        return answer

    def gaps(self):
        return [b - a for a, b in zip(self.arrivals, self.arrivals[1:])]

    def test_500_is_tried_four_times_with_ordinary_waits(self):
        self.fake.script([self.stamped(Reply(500)) for _ in range(4)])
        status, _, err = driver("get", BUCKET, "config.json")
        self.assertEqual(status, 1)
        self.assertEqual(err, "InternalServerError: Internal Server Error\n\tstatus code: 500, request id: , host id: ")
        self.assertEqual(len(self.fake.requests), 4)
        slack = 0.25  # the answer's way back and the client's own work, on a loaded machine
        for n, gap in enumerate(self.gaps()):
            with self.subTest(retry=n):
                self.assertGreaterEqual(gap, 0.030 * 2 ** n)
                self.assertLess(gap, 0.060 * 2 ** n + slack)

    def test_503_with_retry_after_waits_for_it(self):
        self.fake.script([self.stamped(Reply(503, {"Retry-After": "2"})), self.stamped(Reply(200, body=CONFIG))])
        status, out, err = driver("get", BUCKET, "config.json")
        self.assertEqual((status, err, out), (0, "", CONFIG))
        self.assertGreaterEqual(self.gaps()[0], 2.5)

    def test_final_answers_are_not_retried(self):
        cases = [
            (Reply(501), "NotImplemented: Not Implemented\n\tstatus code: 501, request id: , host id: "),
            (Reply(403, {"x-amz-request-id": "R1", "x-amz-id-2": "H1"}),
             "Forbidden: Forbidden\n\tstatus code: 403, request id: R1, host id: H1"),
        ]
        for reply, text in cases:
            with self.subTest(status=reply.status):
                self.fake.clear()
                self.fake.script([reply, Reply(200, body=CONFIG)])
                status, _, err = driver("get", BUCKET, "config.json")
                self.assertEqual((status, err), (1, text))
                self.assertEqual(len(self.fake.requests), 1)
                self.fake.clear_script()

    def test_reset_connection_is_retried(self):
        self.fake.script([Reply(reset=True), Reply(200, body=CONFIG)])
        status, out, err = driver("get", BUCKET, "config.json")
        self.assertEqual((status, err, out), (0, "", CONFIG))
        self.assertEqual(len(self.fake.requests), 2)

    def test_put_carries_digests_scope_and_user_agent(self):
        body = os.urandom(4096)
        self.fake.script([Reply(200, {"ETag": '"e"'})])
        status, out, err = driver("put", BUCKET, "o/r/x.zip", scratch_file(body),
                                  AWS_S3_REGION="eu-west-1", AWS_EXECUTION_ENV="AWS_Lambda_provided.al2023",
                                  AWS_SESSION_TOKEN="SESSIONTOKEN")
        self.assertEqual((status, err, out), (0, "", b'"e"\n'))
        (request,) = self.fake.requests
        self.assertEqual((request.method, request.path, request.host),
                         ("PUT", "/o/r/x.zip", f"{BUCKET}.s3.eu-west-1.amazonaws.com"))
        self.assertEqual(request.body, body)
        headers = request.headers
        self.assertEqual(headers["Content-Length"], str(len(body)))
        self.assertEqual(headers["X-Amz-Content-Sha256"], hashlib.sha256(body).hexdigest())
        self.assertEqual(headers["Content-MD5"], base64.b64encode(hashlib.md5(body).digest()).decode())
        self.assertEqual(headers["X-Amz-Security-Token"], "SESSIONTOKEN")
        amz_date = headers["X-Amz-Date"]
        sent_at = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        self.assertLess(abs((datetime.datetime.now(datetime.timezone.utc) - sent_at).total_seconds()), 300)
        scope = re.match(r"AWS4-HMAC-SHA256 Credential=[^/]+/(\d{8})/([^/]+)/s3/aws4_request, SignedHeaders=(\S+), ",
                         headers["Authorization"])
        self.assertIsNotNone(scope, headers["Authorization"])
        self.assertEqual(scope.group(1), amz_date[:8])
        self.assertEqual(scope.group(2), "eu-west-1")
        signed = scope.group(3).split(";")
        self.assertIn("x-amz-content-sha256", signed)
        self.assertIn("x-amz-security-token", signed)
        self.assertNotIn("user-agent", signed)
        self.assertRegex(headers["User-Agent"], r"^repomirror-s3/\S+ \([^)]+\) exec-env/AWS_Lambda_provided\.al2023$")


if __name__ == "__main__":
    unittest.main()
