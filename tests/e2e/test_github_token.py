"""The GitHub token read from Secrets Manager or Parameter Store (moto, signatures checked,
both services on the S3 port) by the real function: each source form mirrors a repository
with the token sent to the API host only; each failure fails the invocation before any
GitHub or S3 request; the token appears in no output."""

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
from harness.fake_https import FakeHttpsServer
from harness.function import Serving, invoke

STACK = None
BUCKET = harness.DEFAULT_BUCKET
REGION = "us-east-1"  # the session's region: the stack's AWS_S3_REGION
TOKEN = "ghp_fromTheStore0123456789abcdefABCDEF"
ROTATED = "ghp_rotatedValue9876543210zyxwvuZYXWVU"
SECRETS_HOST = f"secretsmanager.{REGION}.amazonaws.com:443"
SSM_HOST = f"ssm.{REGION}.amazonaws.com:443"
ARCHIVE = b"PK\x05\x06" + b"\0" * 18  # an empty zip
_serial = itertools.count()
# libfaketime moves the process's clock from outside (Debian's faketime package), so the
# unmodified binary sees five minutes pass without the test waiting for them.
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)
    secrets = STACK.moto.boto3_service("secretsmanager", REGION)
    secrets.create_secret(Name="gh/plain", SecretString=TOKEN + "\n")
    secrets.create_secret(Name="gh/json", SecretString=json.dumps({"user": "bot", "token": TOKEN, "n": 3}))
    secrets.create_secret(Name="gh/binary", SecretBinary=TOKEN.encode())
    secrets.create_secret(Name="gh/blank", SecretString="  \n")
    ssm = STACK.moto.boto3_service("ssm", REGION)
    ssm.put_parameter(Name="/gh/token", Value=TOKEN, Type="SecureString")


class TokenFromStoreTest(unittest.TestCase):
    def setUp(self):
        self.fresh_list()

    def fresh_list(self):
        """A list of one repository of a new owner, and the fakes serving it."""
        STACK.clear_fakes()
        self.owner = f"e2e-token-{os.getpid()}-{next(_serial)}"
        STACK.github.handler = self.github_api
        STACK.codeload.handler = lambda request: Reply(200, {"Content-Type": "application/zip"}, ARCHIVE)
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", self.owner), True)
        STACK.put_object(BUCKET, "config.json", json.dumps({"urls": [f"https://github.com/{self.owner}/repo"]}))

    def github_api(self, request):
        if request.path == f"/repos/{self.owner}/repo/zipball":
            return Reply(302, {"Location": f"https://codeload.github.com/{self.owner}/repo/zip/main"})
        return Reply(404)

    def run_function(self, source, invocations=1, deadline_in=None, timeout=120, **env):
        env.setdefault("GITHUB_API_TOKEN", "")
        STACK.proxy.clear()
        return invoke(STACK, None, invocations=invocations, deadline_in=deadline_in, timeout=timeout,
                      REPOMIRROR_GITHUB_TOKEN_FROM=source, **env)

    def assert_token_nowhere(self, run, *tokens):
        outputs = [run.stdout, run.stderr] + [repr(r.body) for r in run.reports]
        for token in tokens or (TOKEN, ROTATED):
            for text in outputs:
                self.assertNotIn(token, text)

    def mirrored(self):
        return [k for k in STACK.list_objects(BUCKET) if k.startswith(self.owner + "/")]

    def test_each_source_form_mirrors_with_the_token_on_the_api_host_only(self):
        for source, store_host in (("secretsmanager:gh/plain", SECRETS_HOST), ("secretsmanager:gh/json#token", SECRETS_HOST),
                                   ("ssm:/gh/token", SSM_HOST)):
            with self.subTest(source):
                self.fresh_list()
                run = self.run_function(source, invocations=2)
                self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")] * 2, run.stderr)
                self.assertEqual(len(run.lines), 4, run.stdout)
                api = STACK.github.requests
                self.assertEqual(len(api), 2)
                self.assertEqual({r.headers.get("Authorization") for r in api}, {f"Bearer {TOKEN}"})
                self.assertTrue(all("Authorization" not in r.headers for r in STACK.codeload.requests))
                # Read once for both invocations of the process, before the list.
                targets = STACK.proxy.targets
                self.assertEqual(targets.count(store_host), 1, targets)
                self.assertEqual(targets[0], store_host)
                keys = self.mirrored()
                self.assertTrue(keys)
                for key in keys:
                    self.assertEqual(STACK.get_object(BUCKET, key), ARCHIVE)
                self.assert_token_nowhere(run)

    def test_failures_fail_the_invocation_before_github_and_s3(self):
        key_id, secret = STACK.moto.create_user(
            f"no-secrets-{os.getpid()}",
            '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]}')
        cases = [
            ("not found", "secretsmanager:gh/absent", {}, [SECRETS_HOST],
             r"^REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh/absent: ResourceNotFoundException: .+\n\t"
             r"status code: 4\d\d, request id: \S+$"),
            ("parameter not found", "ssm:/gh/absent", {}, [SSM_HOST],
             r"^REPOMIRROR_GITHUB_TOKEN_FROM=ssm:/gh/absent: ParameterNotFound: .*\n\tstatus code: 4\d\d, request id: \S*$"),
            ("access denied", "ssm:/gh/token", {"AWS_ACCESS_KEY_ID": key_id, "AWS_SECRET_ACCESS_KEY": secret}, [SSM_HOST],
             r"^REPOMIRROR_GITHUB_TOKEN_FROM=ssm:/gh/token: AccessDenied\w*: .+\n\tstatus code: 4\d\d, request id: \S*$"),
            ("binary secret", "secretsmanager:gh/binary", {}, [SECRETS_HOST],
             r"^REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh/binary: the secret holds SecretBinary, not SecretString$"),
            ("missing key", "secretsmanager:gh/json#password", {}, [SECRETS_HOST],
             r'^REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh/json#password: SecretString has no key "password"$'),
            ("key not a string", "secretsmanager:gh/json#n", {}, [SECRETS_HOST],
             r'^REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh/json#n: the value of key "n" is not a string$'),
            ("empty value", "secretsmanager:gh/blank", {}, [SECRETS_HOST],
             r"^REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh/blank: the token is empty$"),
            ("bad value", "vault:gh", {}, [],
             r'^REPOMIRROR_GITHUB_TOKEN_FROM: invalid value "vault:gh": want secretsmanager:SECRET_ID, '
             r"secretsmanager:SECRET_ID#KEY or ssm:NAME$"),
            ("two places", "ssm:/gh/token", {"GITHUB_API_TOKEN": TOKEN}, [],
             r"^REPOMIRROR_GITHUB_TOKEN_FROM and GITHUB_API_TOKEN are both set"),
        ]
        for name, source, env, targets, message in cases:
            with self.subTest(name):
                self.fresh_list()
                run = self.run_function(source, **env)
                self.assertEqual(len(run.reports), 1, run.stderr)
                report = run.reports[0]
                self.assertEqual(report.kind, "error", report.body)
                self.assertRegex(json.loads(report.body)["errorMessage"], message)
                self.assertEqual(run.stdout, "")
                self.assertEqual(STACK.proxy.targets, targets)  # no S3, no GitHub
                self.assertEqual(STACK.github.requests, [])
                self.assertEqual(self.mirrored(), [])
                # The plain variable's token of the "two places" case is in the caller's own
                # configuration; it must not come back in any output either.
                self.assert_token_nowhere(run)

    @unittest.skipUnless(os.path.exists(FAKETIME_LIB), "needs libfaketime (scripts/setup installs faketime)")
    def test_a_rotated_secret_is_used_once_five_minutes_have_passed(self):
        secrets = STACK.moto.boto3_service("secretsmanager", REGION)
        name = f"gh/rotating-{os.getpid()}"
        secrets.create_secret(Name=name, SecretString=TOKEN)
        offset = os.path.join(STACK.workdir, f"faketime-{os.getpid()}")
        with open(offset, "w") as f:
            f.write("+0\n")
        asan = os.environ.get("ASAN_OPTIONS", "")
        STACK.proxy.clear()
        with Serving(STACK, GITHUB_API_TOKEN="", REPOMIRROR_GITHUB_TOKEN_FROM=f"secretsmanager:{name}",
                     LD_PRELOAD=FAKETIME_LIB, FAKETIME_TIMESTAMP_FILE=offset, FAKETIME_NO_CACHE="1",
                     FAKETIME_DONT_FAKE_MONOTONIC="1",  # timeouts and waits keep their real pace
                     ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0") as fn:
            def invocation():
                report = fn.invoke(timeout=60)
                self.assertEqual((report.kind, report.body), ("response", b"null"))
                return STACK.github.requests[-1].headers.get("Authorization")

            self.assertEqual(invocation(), f"Bearer {TOKEN}")
            secrets.put_secret_value(SecretId=name, SecretString=ROTATED)
            self.assertEqual(invocation(), f"Bearer {TOKEN}")  # kept: read less than 5 minutes ago
            with open(offset, "w") as f:
                f.write("+301\n")  # five minutes and a second later
            self.assertEqual(invocation(), f"Bearer {ROTATED}")
            self.assertEqual(invocation(), f"Bearer {ROTATED}")
            self.assertEqual(STACK.proxy.targets.count(SECRETS_HOST), 2)
        for text in (fn.stdout, fn.stderr):
            self.assertNotIn(TOKEN, text)
            self.assertNotIn(ROTATED, text)

    def test_a_store_that_never_answers_fails_the_invocation_before_its_deadline(self):
        # TLS is served, the request read, and no answer ever comes.
        released = threading.Event()
        silent = FakeHttpsServer(STACK.ca, [SECRETS_HOST.split(":")[0]],
                                 handler=lambda request: released.wait(60) and Reply(500))
        self.addCleanup(silent.stop)
        self.addCleanup(released.set)
        STACK.proxy.set_route(SECRETS_HOST.split(":")[0], silent.addr)
        self.addCleanup(STACK.proxy.remove_route, SECRETS_HOST.split(":")[0])
        began = time.monotonic()
        run = self.run_function("secretsmanager:gh/plain", deadline_in=4, timeout=30)
        took = time.monotonic() - began
        self.assertEqual(len(run.reports), 1, run.stderr)
        report = run.reports[0]
        self.assertEqual(report.kind, "error", report.body)
        self.assertRegex(json.loads(report.body)["errorMessage"],
                         r"^REPOMIRROR_GITHUB_TOKEN_FROM=secretsmanager:gh/plain: Secrets Manager did not answer in "
                         r"time: RequestError: [\s\S]*\"https://secretsmanager\.us-east-1\.amazonaws\.com/\": net/http: request "
                         r"time limit of \d+ ms exceeded$")
        self.assertLess(took, 4 + 2)  # the report came before the deadline, give or take the start-up
        self.assertGreaterEqual(len(silent.requests), 1)
        self.assertEqual(STACK.github.requests, [])
        self.assertEqual(run.stdout, "")

    def test_unset_keeps_the_plain_variable(self):
        run = invoke(STACK, None, GITHUB_API_TOKEN="ghp_plain")
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertEqual([r.headers.get("Authorization") for r in STACK.github.requests], ["Bearer ghp_plain"])
        self.assertFalse(any(t.startswith(("secretsmanager.", "ssm.")) for t in STACK.proxy.targets))


if __name__ == "__main__":
    unittest.main()
