"""Signing in as a GitHub App (REPOMIRROR_GITHUB_APP, REPOMIRROR_GITHUB_APP_KEY_FROM): the
real function reads the App's key from Secrets Manager or Parameter Store (moto), signs a
JWT that the fake GitHub checks with the App's public key (Python's `cryptography`),
exchanges it for installation tokens that expire, and mirrors with them. Every bad setting,
a bad key and a wrong installation fail the invocation before the list is read; no key,
JWT or token appears in any output."""

import itertools
import json
import os
import shutil
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import harness
from harness import FakeGitHubApp, Reply
from harness.fake_accounts import FakeAccounts
from harness.function import invoke

STACK = None
APP = None
BUCKET = harness.DEFAULT_BUCKET
REGION = "us-east-1"
CLIENT_ID = "Iv23liAppTest01"
INSTALLATION = "4242"
SECRETS_HOST = f"secretsmanager.{REGION}.amazonaws.com:443"
SSM_HOST = f"ssm.{REGION}.amazonaws.com:443"
API_HOST = "api.github.com:443"
_serial = itertools.count()


def setUpModule():
    global STACK, APP
    STACK = harness.module_stack(BUCKET)
    APP = FakeGitHubApp(CLIENT_ID, INSTALLATION)
    secrets = STACK.moto.boto3_service("secretsmanager", REGION)
    secrets.create_secret(Name="app/pkcs1", SecretString=APP.private_key_pem())
    secrets.create_secret(Name="app/json", SecretString=json.dumps({"client": CLIENT_ID,
                                                                    "pem": APP.private_key_pem(pkcs8=True)}))
    secrets.create_secret(Name="app/junk", SecretString="-----BEGIN RSA PRIVATE KEY-----\nbm90IGEga2V5\n"
                                                        "-----END RSA PRIVATE KEY-----\n")
    ec_key = ec.generate_private_key(ec.SECP256R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()
    secrets.create_secret(Name="app/ec", SecretString=ec_key)
    ssm = STACK.moto.boto3_service("ssm", REGION)
    ssm.put_parameter(Name="/app/key", Value=APP.private_key_pem(pkcs8=True), Type="SecureString")


def key_lines():
    """Lines of the App's key body, none of which may show up in any output."""
    lines = []
    for pem in (APP.private_key_pem(), APP.private_key_pem(pkcs8=True)):
        lines += [line for line in pem.splitlines() if not line.startswith("-----")]
    return lines


class GitHubAppTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()
        APP.token_life = 3600
        APP.exchanges.clear()
        APP.uses.clear()
        APP.refusals.clear()
        self.owner = f"e2e-app-{os.getpid()}-{next(_serial)}"
        self.github = harness.FakeGitHub(self.owner).install(STACK)
        STACK.github.handler = APP.guard(self.github.api)
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", self.owner), True)

    def repositories(self, n):
        for i in range(n):
            self.github.add(f"r{i}", size=1500)
        return {"urls": [f"https://github.com/{self.owner}/r{i}" for i in range(n)]}

    def stored(self):
        return sorted({k.split("/")[1] for k in STACK.list_objects(BUCKET) if k.startswith(self.owner + "/")})

    def run_app(self, config, key_from="secretsmanager:app/pkcs1", **env):
        env.setdefault("GITHUB_API_TOKEN", None)
        env.setdefault("REPOMIRROR_GITHUB_APP", f"{CLIENT_ID}:{INSTALLATION}")
        env.setdefault("REPOMIRROR_GITHUB_APP_KEY_FROM", key_from)
        STACK.proxy.clear()
        return invoke(STACK, config, **env)

    def assert_no_secret(self, run):
        secrets = key_lines() + [e.token for e in APP.exchanges]
        secrets += [r.headers.get("Authorization", "") for r in STACK.github.requests
                    if r.headers.get("Authorization", "").startswith("Bearer ey")]
        outputs = [run.stdout, run.stderr] + [repr(r.body) for r in run.reports]
        for secret in secrets:
            for text in outputs:
                self.assertNotIn(secret, text)

    def test_each_key_form_signs_in_and_mirrors_with_installation_tokens(self):
        for key_from, store_host in (("secretsmanager:app/pkcs1", SECRETS_HOST),
                                     ("secretsmanager:app/json#pem", SECRETS_HOST), ("ssm:/app/key", SSM_HOST)):
            with self.subTest(key_from):
                self.setUp()
                config = self.repositories(2)
                run = self.run_app(config, key_from, invocations=2)
                self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")] * 2, run.stderr)
                self.assertEqual(self.stored(), ["r0", "r1"], run.stdout)
                self.assertEqual(APP.refusals, [])
                # One exchange serves both invocations of the process; the token goes to the
                # API host only.
                self.assertEqual(len(APP.exchanges), 1)
                token = APP.exchanges[0].token
                self.assertEqual([u.token for u in APP.uses], [token] * 4)
                self.assertTrue(all("Authorization" not in r.headers for r in STACK.codeload.requests))
                targets = STACK.proxy.targets
                self.assertEqual(targets[:2], [store_host, API_HOST])  # the key, the exchange, then the list
                self.assertEqual(targets.count(store_host), 1)
                claims = APP.exchanges[0].jwt_claims
                self.assertAlmostEqual(claims["iat"], APP.exchanges[0].at - 60, delta=5)
                self.assertEqual(claims["exp"] - claims["iat"], 600)
                self.assertEqual(claims["iss"], CLIENT_ID)
                self.assert_no_secret(run)

    def test_the_installation_entry_lists_what_the_app_may_read(self):
        accounts = FakeAccounts(STACK.github, STACK.codeload, per_page=2).install("https://api.github.com")
        other = f"{self.owner}-other"
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", other), True)
        org, user = accounts.organization(self.owner), accounts.user(other)
        for name in ("b", "a", "fork"):
            org.add(name, size=1500)
        user.add("c", size=1500)
        accounts.flags(self.owner, "fork", fork=True)
        # Two pages of the object form; the fork is filtered, a/A is one repository.
        accounts.installation = [(self.owner, "b"), (self.owner, "fork"), (other, "c"), (self.owner, "a")]
        config = {"urls": [f"https://github.com/{self.owner}/A"], "accounts": [{"installation": True, "forks": False}]}
        STACK.github.handler = APP.guard(accounts.api)

        def stored():
            return sorted({"/".join(k.split("/")[:2]) for k in STACK.list_objects(BUCKET)
                           if k.split("/")[0] in (self.owner, other)})

        run = self.run_app(config)
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertEqual(stored(), sorted([f"{self.owner}/A", f"{self.owner}/b", f"{other}/c"]), run.stdout)
        listed = [r.path for r in accounts.api_requests() if r.path.startswith("/installation/")]
        self.assertEqual(listed, ["/installation/repositories?per_page=100", "/installation/repositories?page=2"])
        self.assertEqual(APP.refusals, [])

        # Signed in with a token, the entry fails as one entry and the rest is mirrored.
        STACK.github.handler = accounts.api
        run = invoke(STACK, config, GITHUB_API_TOKEN="ghp_plain", REPOMIRROR_METRICS="emf")
        self.assertIn("listing installation failed: not signed in as a GitHub App (REPOMIRROR_GITHUB_APP): "
                      "a token has no installation", run.lines, run.stdout)
        self.assertEqual(len([r for r in accounts.api_requests() if r.path.startswith("/installation/")]), 2)
        metrics = json.loads(run.lines[-1])
        self.assertEqual((metrics["Mirrored"] + metrics.get("Skipped", 0), metrics["Failed"]), (1, 1), run.stdout)

    def test_a_run_longer_than_a_token_exchanges_again(self):
        # Tokens live 5 minutes and 2 seconds: the function keeps each for 2 seconds. The
        # archive host takes a second per archive, so the run outlives several tokens.
        APP.token_life = 302
        STACK.codeload.handler = lambda request: self.slow_archive(request)
        config = self.repositories(4)
        run = self.run_app(config)
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertEqual(self.stored(), ["r0", "r1", "r2", "r3"], run.stdout)
        self.assertEqual(APP.refusals, [])
        self.assertGreaterEqual(len(APP.exchanges), 2)
        issued = {e.token: e.at for e in APP.exchanges}
        for use in APP.uses:
            self.assertLess(use.at - issued[use.token], 2 + 1.0, use)  # never kept past its renewal
        self.assert_no_secret(run)

    def slow_archive(self, request):
        name = request.path.split("/")[2]
        return Reply(200, {"Content-Type": "application/zip"}, self.github.archive(name), delay=1.0)

    def test_an_exchange_refused_for_the_rate_limit_is_waited(self):
        refused = []
        guarded = APP.guard(self.github.api)

        def api(request):
            if request.method == "POST" and not refused:
                refused.append(time.time())
                return Reply(429, {"Content-Type": "application/json", "retry-after": "1"},
                             b'{"message":"You have exceeded a secondary rate limit."}')
            return guarded(request)
        STACK.github.handler = api
        run = self.run_app(self.repositories(1), REPOMIRROR_RATE_LIMIT="wait")
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertTrue(run.lines[0].startswith("waiting 1 s for GitHub's rate limit (until "), run.stdout)
        self.assertEqual(self.stored(), ["r0"])
        self.assertGreaterEqual(APP.exchanges[0].at - refused[0], 1.0)

    def test_failures_fail_the_invocation_before_the_list(self):
        no_store = []
        cases = [
            ("app without key", {"REPOMIRROR_GITHUB_APP_KEY_FROM": None}, no_store,
             "InvalidSetting", r"^REPOMIRROR_GITHUB_APP and REPOMIRROR_GITHUB_APP_KEY_FROM go together"),
            ("key without app", {"REPOMIRROR_GITHUB_APP": None}, no_store,
             "InvalidSetting", r"^REPOMIRROR_GITHUB_APP and REPOMIRROR_GITHUB_APP_KEY_FROM go together"),
            ("no installation", {"REPOMIRROR_GITHUB_APP": CLIENT_ID}, no_store,
             "InvalidSetting", r'^REPOMIRROR_GITHUB_APP: invalid value "Iv23liAppTest01": want CLIENT_ID:INSTALLATION_ID'),
            ("installation not a number", {"REPOMIRROR_GITHUB_APP": f"{CLIENT_ID}:acme"}, no_store,
             "InvalidSetting", r"^REPOMIRROR_GITHUB_APP: invalid value"),
            ("no client id", {"REPOMIRROR_GITHUB_APP": f":{INSTALLATION}"}, no_store,
             "InvalidSetting", r"^REPOMIRROR_GITHUB_APP: invalid value"),
            ("blank", {"REPOMIRROR_GITHUB_APP": ""}, no_store, "InvalidSetting", r"^REPOMIRROR_GITHUB_APP: invalid value"),
            ("bad key source", {"REPOMIRROR_GITHUB_APP_KEY_FROM": "vault:app"}, no_store,
             "InvalidSetting", r'^REPOMIRROR_GITHUB_APP_KEY_FROM: invalid value "vault:app": want secretsmanager:'),
            ("with a token", {"GITHUB_API_TOKEN": "ghp_plain"}, no_store,
             "InvalidSetting", r"^REPOMIRROR_GITHUB_APP and GITHUB_API_TOKEN are both set"),
            ("with a token source", {"REPOMIRROR_GITHUB_TOKEN_FROM": "ssm:/gh/token"}, no_store,
             "InvalidSetting", r"^REPOMIRROR_GITHUB_APP and REPOMIRROR_GITHUB_TOKEN_FROM are both set"),
            ("missing key", {"REPOMIRROR_GITHUB_APP_KEY_FROM": "secretsmanager:app/absent"}, [SECRETS_HOST],
             "GitHubAppKeyError",
             r"^REPOMIRROR_GITHUB_APP_KEY_FROM=secretsmanager:app/absent: ResourceNotFoundException: "),
            ("junk key", {"REPOMIRROR_GITHUB_APP_KEY_FROM": "secretsmanager:app/junk"}, [SECRETS_HOST],
             "GitHubAppKeyError",
             r"^REPOMIRROR_GITHUB_APP_KEY_FROM=secretsmanager:app/junk: the App's private key is not a PEM private key"),
            ("not RSA", {"REPOMIRROR_GITHUB_APP_KEY_FROM": "secretsmanager:app/ec"}, [SECRETS_HOST],
             "GitHubAppKeyError", r"^REPOMIRROR_GITHUB_APP_KEY_FROM=secretsmanager:app/ec: .* not RSA$"),
            ("wrong installation", {"REPOMIRROR_GITHUB_APP": f"{CLIENT_ID}:9999"}, [SECRETS_HOST, API_HOST],
             "GitHubAppError",
             r"^REPOMIRROR_GITHUB_APP=Iv23liAppTest01:9999: exchanging the App's JWT at POST "
             r"/app/installations/9999/access_tokens: unexpected status code: 404 Not Found \(\"Not Found\"\)$"),
            ("another App's client id", {"REPOMIRROR_GITHUB_APP": f"Iv23other:{INSTALLATION}"},
             [SECRETS_HOST, API_HOST], "GitHubAppError", r"401 Unauthorized \(\"'iss' must be the client ID"),
        ]
        for name, env, targets, kind, message in cases:
            with self.subTest(name):
                self.setUp()
                config = self.repositories(1)
                run = self.run_app(config, **env)
                self.assertEqual(len(run.reports), 1, run.stderr)
                report = json.loads(run.reports[0].body)
                self.assertEqual(run.reports[0].kind, "error")
                self.assertEqual(report["errorType"], kind, report)
                self.assertRegex(report["errorMessage"], message)
                self.assertEqual(run.stdout, "")
                self.assertEqual(STACK.proxy.targets, targets)  # never S3: the list was not read
                self.assertEqual(STACK.codeload.requests, [])
                self.assertEqual(self.stored(), [])
                self.assert_no_secret(run)


if __name__ == "__main__":
    unittest.main()
