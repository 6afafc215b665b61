"""Whole accounts in config.json ("accounts") and other GitHub hosts (REPOMIRROR_GITHUB_URL):
the real function against moto and a fake GitHub whose organisations and users are listed
page by page (harness.fake_accounts). Checks the run's lines in list order, the requests
GitHub received (paths, hosts, the token), the bucket's archives, the run report through
REPOMIRROR_FAIL_ON_ERROR and the metrics line, the requests of an incremental second run,
and what the dispatcher queues."""

import concurrent.futures
import itertools
import json
import os
import re
import shutil
import unittest

import harness
from harness import FakeHttpsServer, Reply
from harness.fake_accounts import FakeAccounts
from harness.function import Serving, invoke

STACK = None
BUCKET = harness.DEFAULT_BUCKET
TOKEN = harness.DEFAULT_TOKEN
STAMP = r"\d{8}-\d{6}"
REGION = "eu-west-1"
ACCOUNT = "123456789012"
SQS_HOST = f"sqs.{REGION}.amazonaws.com"
_serial = itertools.count()


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)


def lower_sorted(names):
    return sorted(names, key=lambda n: (n.lower(), n))


class AccountsTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()
        self.tag = f"{os.getpid()}-{next(_serial)}"
        self.gh = FakeAccounts(STACK.github, STACK.codeload).install("https://api.github.com")
        self.owners = []

    def owner(self, prefix, kind="org"):
        name = f"{prefix}-{self.tag}"
        self.owners.append(name)
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", name), True)
        return name, (self.gh.organization(name) if kind == "org" else self.gh.user(name))

    def objects(self):
        return {k: v for k, v in STACK.list_objects(BUCKET).items() if k.split("/")[0] in self.owners}

    def archives(self):
        """{OWNER/NAME: [keys]} of the archives in the bucket."""
        out = {}
        for key in self.objects():
            if key.endswith(".zip"):
                out.setdefault(key.rsplit("/", 1)[0], []).append(key)
        return out

    def run_config(self, config, expect="null", **env):
        run = invoke(STACK, config, **env)
        (report,) = run.reports
        if expect == "null":
            self.assertEqual((report.kind, report.body), ("response", b"null"), run.stdout + run.stderr)
        return run, report

    def serve_once(self, config, **env):
        """One invocation of a serving process, whose output goes to files: a run of a
        thousand lines would fill a pipe that is read only at the end."""
        STACK.put_object(BUCKET, "config.json", json.dumps(config))
        with Serving(STACK, **env) as fn:
            report = fn.invoke({}, timeout=120)
        self.assertEqual((report.kind, report.body), ("response", b"null"), fn.stderr)
        return fn

    def mirrored_in_lines(self, lines):
        """OWNER/NAME of each upload line, in order."""
        return [m.group(1) for m in (re.search(r"文件名：([^/]+/[^/]+)/" + STAMP + r"\.zip$", ln) for ln in lines)
                if m and "开始上传文件" in m.string]

    def test_an_organisation_a_user_and_the_own_user_expand_the_list_in_order(self):
        org, org_model = self.owner("org")
        pub, pub_model = self.owner("pub", "user")
        me, me_model = self.owner("me", "user")
        self.gh.own_login = me.upper()  # logins compare without regard to case
        names = [f"{'Svc' if i % 7 == 0 else 'svc'}-{i:03d}" for i in range(250)]
        for i, name in enumerate(names):
            org_model.add(name, size=200 + i)
            flags = {}
            if i % 10 == 3:
                flags["fork"] = True
            if i % 25 == 4:
                flags["archived"] = True
            if i % 50 == 5:
                flags["disabled"] = True
            if flags:
                self.gh.flags(org, name, **flags)
        for name in ("tool", "Alpha", "secret"):
            pub_model.add(name)
        self.gh.flags(pub, "secret", private=True)
        for name in ("diary", "Blog"):
            me_model.add(name)
            self.gh.flags(me, name, private=True)
        me_model.add("public-me")
        # A "urls" entry the organisation lists again under another letter case.
        urls = [f"https://github.com/{org}/SVC-000", f"https://github.com/{pub}/tool"]
        config = {"urls": urls, "accounts": [
            {"url": f"https://github.com/{org}", "forks": False, "exclude": ["*-1?9"]},
            f"https://github.com/{pub}",
            {"url": f"https://github.com/{me}/", "include": ["d*", "b*"]}]}
        run, _ = self.run_config(config, REPOMIRROR_CONCURRENCY=8)

        kept = [n for i, n in enumerate(names)
                if i % 10 != 3 and i % 50 != 5 and not re.fullmatch(r".*-1.9", n) and n.lower() != "svc-000"]
        want = ([f"{org}/SVC-000", f"{pub}/tool"] + [f"{org}/{n}" for n in lower_sorted(kept)]
                + [f"{pub}/Alpha"] + [f"{me}/{n}" for n in lower_sorted(["diary", "Blog"])])
        self.assertEqual(self.mirrored_in_lines(run.lines), want, run.stdout)
        self.assertEqual(len(run.lines), 2 * len(want), run.stdout)  # nothing but the two lines each
        archives = self.archives()
        self.assertEqual(sorted(archives), sorted(want))
        for full, keys in archives.items():
            owner, name = full.split("/")
            (key,) = keys
            model = {org: org_model, pub: pub_model, me: me_model}[owner]
            stored = STACK.get_object(BUCKET, key)
            # SVC-000 is the organisation's Svc-000 written by hand: GitHub's names ignore case.
            self.assertEqual(stored, model.archive("Svc-000" if name == "SVC-000" else name), full)

        listing = [r.path for r in self.gh.api_requests() if "/zipball" not in r.path]
        org_id = [p for p in listing if p.startswith("/organizations/")]
        self.assertEqual(listing[0], f"/users/{org}")
        self.assertEqual(listing[1], f"/orgs/{org}/repos?type=all&per_page=100")
        self.assertEqual(len(org_id), 2)  # pages 2 and 3, found through Link
        # The own login is asked once, at the first user account.
        self.assertEqual(listing[4:], [f"/users/{pub}", "/user", f"/users/{pub}/repos?type=owner&per_page=100",
                                       f"/users/{me}", "/user/repos?affiliation=owner&per_page=100"])
        for request in STACK.github.requests:
            self.assertEqual(request.headers.get("authorization"), f"Bearer {TOKEN}")
        for request in STACK.codeload.requests:
            self.assertIsNone(request.headers.get("authorization"))

    def test_listings_that_fail_are_one_line_and_one_failed_entry_each(self):
        ghost = f"ghost-{self.tag}"
        broken, broken_model = self.owner("notjson")
        away, away_model = self.owner("away")
        loop, loop_model = self.owner("loop")
        fine, fine_model = self.owner("fine")
        for model in (broken_model, away_model, loop_model):
            model.add("x")
        for name in ("b", "a"):
            fine_model.add(name)
        self.gh.per_page = 100
        self.gh.fault(broken, 1, lambda request, reply: Reply(200, {"Content-Type": "text/html"}, b"<html>busy</html>"))

        def elsewhere(request, reply):
            reply.headers.append(("Link", '<https://evil.example/organizations/1/repos?page=2>; rel="next"'))
            return reply

        def again(request, reply):
            reply.headers.append(("Link", f'<https://api.github.com/orgs/{loop}/repos?type=all&per_page=100>; '
                                  'rel="next"'))
            return reply

        self.gh.fault(away, 1, elsewhere)
        self.gh.fault(loop, 1, again)
        accounts = [f"https://github.com/{n}" for n in (ghost, broken, away, loop, fine)]
        config = {"urls": [f"https://github.com/{fine}/a"], "accounts": accounts}
        run, report = self.run_config(config, expect=None, REPOMIRROR_FAIL_ON_ERROR="true", REPOMIRROR_METRICS="emf")

        listing_lines = [ln for ln in run.lines if ln.startswith("listing ")]
        self.assertEqual(listing_lines, [
            f"listing https://github.com/{ghost} failed: unexpected status code: 404 Not Found",
            f"listing https://github.com/{broken} failed: page 1 (https://api.github.com/orgs/{broken}/repos?"
            "type=all&per_page=100): not a JSON list",
            f"listing https://github.com/{away} failed: page 2 (https://evil.example/organizations/1/repos?page=2): "
            "the next page is not on the API",
            f"listing https://github.com/{loop} failed: page 2 (https://api.github.com/orgs/{loop}/repos?"
            "type=all&per_page=100): the next page was read before: the pages loop",
        ])
        # The pages read before a failure are kept: away's and loop's first pages.
        self.assertEqual(self.mirrored_in_lines(run.lines),
                         [f"{fine}/a", f"{away}/x", f"{loop}/x", f"{fine}/b"])
        self.assertFalse(any("evil.example" in t for t in STACK.proxy.targets), STACK.proxy.targets)
        self.assertEqual(report.kind, "error")
        error = json.loads(report.body)
        self.assertEqual(error["errorType"], "MirrorIncomplete")
        self.assertTrue(error["errorMessage"].startswith("4 of 8 repositories not mirrored: "), error)
        for account in accounts[:4]:
            self.assertIn(account, error["errorMessage"])
        metrics = json.loads(run.lines[-1])
        self.assertEqual((metrics["Mirrored"], metrics["Failed"]), (4, 4))

    def test_a_second_run_over_unchanged_accounts_asks_github_for_the_listing_only(self):
        org, model = self.owner("inc")
        names = [f"r{i:04d}" for i in range(1000)]
        for name in names[:3]:
            model.add(name)
        skip = {"REPOMIRROR_SKIP_UNCHANGED": "true", "REPOMIRROR_CONCURRENCY": "8"}
        config = {"accounts": [f"https://github.com/{org}"]}
        self.run_config(config, **skip)
        marker = json.loads(STACK.get_object(BUCKET, f"{org}/r0000/latest.json"))
        self.assertEqual(marker["pushed_at"], self.gh.repository(org, "r0000")["pushed_at"])
        self.assertEqual(marker["commit"], model.head("r0000"))

        # 997 more, whose markers a first run would have written; seeded here to spare
        # the suite a thousand archives.
        for name in names[3:]:
            model.add(name)

        def seed(name):
            STACK.put_object(BUCKET, f"{org}/{name}/latest.json", json.dumps({
                "commit": model.head(name), "key": f"{org}/{name}/20260101-000000.zip", "etag": "",
                "pushed_at": self.gh.repository(org, name)["pushed_at"]}))

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(seed, names[3:]))
        STACK.clear_fakes()
        self.gh.install("https://api.github.com")
        moved = model.move("r0500")
        run = self.serve_once(config, **skip)
        requests = [r.path for r in STACK.github.requests]
        # users/NAME, ten pages, and for the one moved repository its head and its archive.
        self.assertEqual(len(requests), 13, requests)
        self.assertEqual(sum(1 for p in requests if "/repos?" in p or p.startswith("/organizations/")), 10)
        self.assertEqual([p for p in requests if p.startswith("/repos/")],
                         [f"/repos/{org}/r0500/commits/HEAD", f"/repos/{org}/r0500/zipball"])
        self.assertEqual(self.mirrored_in_lines(run.lines), [f"{org}/r0500"])
        self.assertEqual(sum(1 for ln in run.lines if ln.startswith("unchanged since ")), 999)
        self.assertEqual(json.loads(STACK.get_object(BUCKET, f"{org}/r0500/latest.json"))["commit"], moved)

        STACK.clear_fakes()
        self.gh.install("https://api.github.com")
        self.serve_once(config, **skip)
        self.assertEqual(len(STACK.github.requests), 11, [r.path for r in STACK.github.requests])

    def test_the_dispatcher_queues_the_expanded_list(self):
        org, model = self.owner("disp")
        for name in ("b", "A", "c"):
            model.add(name)
        sqs = STACK.moto.boto3_service("sqs", REGION)
        queue_name = f"accounts-{self.tag}"
        queue = sqs.create_queue(QueueName=queue_name, Attributes={"VisibilityTimeout": "0"})["QueueUrl"]
        self.addCleanup(sqs.delete_queue, QueueUrl=queue)
        config = {"urls": [f"https://github.com/{org}/c"], "accounts": [f"https://github.com/{org}"]}
        self.run_config(config, REPOMIRROR_QUEUE_URL=f"https://{SQS_HOST}/{ACCOUNT}/{queue_name}")
        bodies = []
        for _ in range(5):
            got = sqs.receive_message(QueueUrl=queue, MaxNumberOfMessages=10).get("Messages", [])
            if not got:
                break
            bodies += [m["Body"] for m in got]
            sqs.delete_message_batch(QueueUrl=queue, Entries=[
                {"Id": str(i), "ReceiptHandle": m["ReceiptHandle"]} for i, m in enumerate(got)])
        self.assertEqual(sorted(bodies), sorted(f"https://github.com/{org}/{n}" for n in ("c", "A", "b")))
        self.assertEqual(self.objects(), {})
        self.assertEqual([r.path for r in STACK.github.requests],
                         [f"/users/{org}", f"/orgs/{org}/repos?type=all&per_page=100"])


class EnterpriseHostsTest(unittest.TestCase):
    """REPOMIRROR_GITHUB_URL: a Server (API under /api/v3, archives under /codeload on the
    same host) and a ghe.com host (api. and codeload. subdomains), each behind its own fake."""

    SERVER = "ghe.example.test"
    CLOUD = "octo.ghe.com"

    @classmethod
    def setUpClass(cls):
        cls.server = FakeHttpsServer(STACK.ca, [cls.SERVER])
        cls.cloud = FakeHttpsServer(STACK.ca, [f"api.{cls.CLOUD}", f"codeload.{cls.CLOUD}"])
        for host, server in ((cls.SERVER, cls.server), (f"api.{cls.CLOUD}", cls.cloud),
                             (f"codeload.{cls.CLOUD}", cls.cloud)):
            STACK.proxy.set_route(host, server.addr)

    @classmethod
    def tearDownClass(cls):
        for host in (cls.SERVER, f"api.{cls.CLOUD}", f"codeload.{cls.CLOUD}"):
            STACK.proxy.remove_route(host)
        cls.server.stop()
        cls.cloud.stop()

    def setUp(self):
        STACK.clear_fakes()
        self.server.reset()
        self.cloud.reset()
        self.team = f"team-{os.getpid()}-{next(_serial)}"
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", self.team), True)

    def keys(self):
        return sorted(k.rsplit("/", 1)[0] for k in STACK.list_objects(BUCKET) if k.startswith(self.team + "/"))

    def test_a_server_host_is_asked_under_api_v3_and_its_archives_get_no_token(self):
        gh = FakeAccounts(self.server, self.server, web_host=self.SERVER, api_prefix="/api/v3",
                          archive_base=f"https://{self.SERVER}/codeload")
        gh.install(f"https://{self.SERVER}", archive_path_prefix="/codeload")
        model = gh.organization(self.team)
        for name in ("a", "x"):
            model.add(name)
        config = {"urls": [f"https://{self.SERVER}/{self.team}/a", f"https://github.com/{self.team}/b"],
                  "accounts": [f"https://{self.SERVER}/{self.team}", f"https://github.com/{self.team}"]}
        run = invoke(STACK, config, REPOMIRROR_GITHUB_URL=f"https://{self.SERVER}")
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        self.assertIn(f'refused repository URL "https://github.com/{self.team}/b": not on {self.SERVER}', run.lines)
        self.assertIn(f'refused account URL "https://github.com/{self.team}": not on {self.SERVER}', run.lines)
        self.assertEqual(self.keys(), [f"{self.team}/a", f"{self.team}/x"])
        api = [r for r in self.server.requests if r.path.startswith("/api/v3/")]
        archives = [r for r in self.server.requests if r.path.startswith("/codeload/")]
        self.assertEqual(len(api) + len(archives), len(self.server.requests))
        self.assertEqual([r.path for r in api][:2],
                         [f"/api/v3/users/{self.team}", f"/api/v3/orgs/{self.team}/repos?type=all&per_page=100"])
        self.assertEqual(len(archives), 2)
        for request in api:
            self.assertEqual(request.headers.get("authorization"), f"Bearer {TOKEN}")
        for request in archives:
            self.assertIsNone(request.headers.get("authorization"), request.path)
        self.assertEqual(STACK.github.requests, [])
        self.assertEqual(STACK.codeload.requests, [])

    def test_a_ghe_com_host_has_its_api_on_the_api_subdomain(self):
        gh = FakeAccounts(self.cloud, self.cloud, web_host=self.CLOUD, archive_base=f"https://codeload.{self.CLOUD}")
        gh.install(f"https://api.{self.CLOUD}", archive_host=f"codeload.{self.CLOUD}")
        gh.own_login = "someone-else"
        model = gh.user(self.team)
        model.add("r")
        config = {"accounts": [f"https://{self.CLOUD}/{self.team}"]}
        run = invoke(STACK, config, REPOMIRROR_GITHUB_URL=f"https://{self.CLOUD}")
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stdout + run.stderr)
        self.assertEqual(self.keys(), [f"{self.team}/r"])
        seen = [(r.host, r.path, r.headers.get("authorization")) for r in self.cloud.requests]
        bearer = f"Bearer {TOKEN}"
        self.assertEqual(seen[:3], [
            (f"api.{self.CLOUD}", f"/users/{self.team}", bearer),
            (f"api.{self.CLOUD}", "/user", bearer),
            (f"api.{self.CLOUD}", f"/users/{self.team}/repos?type=owner&per_page=100", bearer)])
        self.assertEqual(seen[3:], [(f"api.{self.CLOUD}", f"/repos/{self.team}/r/zipball", bearer),
                                    (f"codeload.{self.CLOUD}", f"/{self.team}/r/legacy.zip/HEAD", None)])

    def test_bad_values_are_refused_before_anything_is_asked(self):
        for value, want in (("http://ghe.example.test", "want an https:// URL"),
                            ("https://ghe.example.test/api/v3", "want no path"),
                            ("https://ghe.example.test:0", "want a port from 1 to 65535"),
                            ("https://u:secret@ghe.example.test", "want no user information")):
            with self.subTest(value=value):
                STACK.proxy.clear()
                run = invoke(STACK, {"urls": []}, REPOMIRROR_GITHUB_URL=value)
                (report,) = run.reports
                error = json.loads(report.body)
                self.assertEqual(error["errorType"], "InvalidSetting")
                self.assertIn("REPOMIRROR_GITHUB_URL: invalid value ", error["errorMessage"])
                self.assertIn(want, error["errorMessage"])
                self.assertNotIn("secret", report.body.decode() + run.stdout + run.stderr)
                self.assertEqual(STACK.proxy.targets, [])


if __name__ == "__main__":
    unittest.main()
