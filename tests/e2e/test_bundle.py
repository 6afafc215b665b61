"""Repositories kept as git bundles (REPOMIRROR_FORMATS=bundle): the real function fetches
over smart HTTP protocol v2 from real git (`git http-backend` served as github.com through
the proxy and the test CA) and streams each bundle into moto; real git restores every
stored bundle (`git clone --mirror`, `git fsck --full`, the refs compared with the
server's). Faults are made by rewriting the server's fetch answers."""

import base64
import itertools
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness.fake_github import FakeGitHub
from harness.function import invoke, upload_line
from harness.git_server import GitServer, fetch_answer, git, make_repository, pkt, refs_of, split_fetch_answer

STACK = None
SERVER = None
BUCKET = harness.DEFAULT_BUCKET
OWNER = f"e2e-bundle-{os.getpid()}"
STAMP = r"\d{8}-\d{6}"
BUNDLE = {"REPOMIRROR_FORMATS": "bundle"}
_serial = itertools.count()


def build_full(run):
    """Branches (one with a slash), a lightweight tag, an annotated tag, a tag of that tag, a
    tag of a tree, a binary blob, and a text file grown over commits (deltas)."""
    top = run("rev-parse", "--show-toplevel").strip()
    for i in range(6):
        with open(os.path.join(top, "story.txt"), "a") as f:
            f.write("".join(f"line {i}.{j} of a story that grows\n" for j in range(200)))
        if i == 2:
            with open(os.path.join(top, "logo.bin"), "wb") as f:
                f.write(bytes(range(256)) * 40 + b"\0\xff" * 100)
        run("add", ".")
        run("commit", "-qm", f"commit {i}")
    run("branch", "feature/slash", "HEAD~2")
    run("branch", "dev", "HEAD~1")
    run("tag", "light", "HEAD~3")
    run("tag", "-a", "-m", "annotated", "v1.0", "HEAD~1")
    run("tag", "-a", "-m", "a tag of a tag", "v1.0-signed", "v1.0")
    run("tag", "-a", "-m", "a tag of a tree", "tree-tag", "HEAD^{tree}")


def build_small(run):
    top = run("rev-parse", "--show-toplevel").strip()
    with open(os.path.join(top, "README"), "w") as f:
        f.write("small\n")
    run("add", ".")
    run("commit", "-qm", "one")
    run("tag", "-a", "-m", "first", "v1")


def build_big(run):
    """About 12 MiB of pack, so the upload is a multipart one by the time the pack ends."""
    top = run("rev-parse", "--show-toplevel").strip()
    with open(os.path.join(top, "noise.bin"), "wb") as f:
        f.write(os.urandom(12 * 1024 * 1024))
    run("add", ".")
    run("commit", "-qm", "noise")


def setUpModule():
    global STACK, SERVER
    STACK = harness.module_stack(BUCKET)
    SERVER = GitServer(STACK.ca, os.path.join(STACK.workdir, "git")).install(STACK)
    unittest.addModuleCleanup(SERVER.stop)
    for name, build, fmt in (("full", build_full, "sha1"), ("small", build_small, "sha1"),
                             ("sha256", build_full, "sha256"), ("big", build_big, "sha1"),
                             ("secret", build_small, "sha1")):
        make_repository(SERVER.root, f"{OWNER}/{name}.git", build, object_format=fmt)
    os.makedirs(os.path.join(SERVER.root, OWNER, "empty.git"))
    git("init", "-q", "--bare", os.path.join(SERVER.root, OWNER, "empty.git"))


def url(name):
    return f"https://github.com/{OWNER}/{name}"


def start_line(name):
    return f"bundling https://github.com/{OWNER}/{name}.git into {OWNER}/{name}/"


class BundleTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()
        SERVER.http.clear()
        SERVER.fault = None
        self.scratch = tempfile.mkdtemp(prefix="rm-bundle-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.removeStored()

    def removeStored(self):
        for key in STACK.list_objects(BUCKET):
            if key.startswith(OWNER + "/"):
                STACK.s3.delete_object(Bucket=BUCKET, Key=key)

    def run_list(self, names, **env):
        run = invoke(STACK, {"urls": [url(n) for n in names]}, **{**BUNDLE, **env})
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        return run

    def stored(self, name, suffix=".bundle"):
        return sorted(k for k in STACK.list_objects(BUCKET) if k.startswith(f"{OWNER}/{name}/") and k.endswith(suffix))

    def fetch_bundle(self, key):
        path = os.path.join(self.scratch, f"{next(_serial)}.bundle")
        with open(path, "wb") as f:
            f.write(STACK.get_object(BUCKET, key))
        return path

    def restore(self, key):
        """A mirror clone of the stored bundle, fsck'ed; gives its directory."""
        target = os.path.join(self.scratch, f"restored-{next(_serial)}")
        git("clone", "-q", "--mirror", self.fetch_bundle(key), target)
        git("fsck", "--full", "--strict", cwd=target)
        return target

    def server_repo(self, name):
        return os.path.join(SERVER.root, OWNER, f"{name}.git")

    def open_uploads(self):
        return STACK.s3.list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])

    # --- complete bundles ------------------------------------------------------------
    def test_each_repository_is_stored_as_a_bundle_git_restores(self):
        names = ["full", "sha256", "empty"]
        run = self.run_list(names)
        self.assertEqual(len(run.lines), 3, run.stdout)
        for line, name in zip(run.lines, names):
            self.assertRegex(line, "^" + re.escape(start_line(name)) + STAMP + r"\.bundle$")
        for name in names:
            [key] = self.stored(name)
            self.assertEqual(self.stored(name, ".zip"), [])
            restored = self.restore(key)
            self.assertEqual(refs_of(restored), refs_of(self.server_repo(name)), name)
        full = self.fetch_bundle(self.stored("full")[0])
        with open(full, "rb") as f:
            self.assertTrue(f.read().startswith(b"# v2 git bundle\n"))
        with open(self.fetch_bundle(self.stored("sha256")[0]), "rb") as f:
            self.assertTrue(f.read().startswith(b"# v3 git bundle\n@object-format=sha256\n"))
        # A plain clone checks out the default branch.
        work = os.path.join(self.scratch, "work")
        git("clone", "-q", full, work)
        self.assertEqual(git("rev-parse", "HEAD", cwd=work), git("rev-parse", "main", cwd=self.server_repo("full")))
        self.assertTrue(os.path.exists(os.path.join(work, "logo.bin")))
        # Each request carried protocol version 2 and the token for the git host alone.
        want = "Basic " + base64.b64encode(f"x-access-token:{harness.DEFAULT_TOKEN}".encode()).decode()
        self.assertTrue(SERVER.requests)
        for request in SERVER.requests:
            self.assertEqual(request.headers.get("git-protocol"), "version=2")
            self.assertEqual(request.headers.get("authorization"), want)
        self.assertEqual(STACK.github.requests + STACK.codeload.requests, [])
        self.assertEqual(self.open_uploads(), [])

    def test_zip_and_bundle_share_the_stamp(self):
        github = FakeGitHub(OWNER).install(STACK)
        github.add("small")
        run = self.run_list(["small"], REPOMIRROR_FORMATS="zip,bundle")
        [archive] = self.stored("small", ".zip")
        [bundle] = self.stored("small")
        self.assertEqual(archive[:-len(".zip")], bundle[:-len(".bundle")])
        self.assertEqual(run.lines[1:], [upload_line(archive), start_line("small") + bundle.split("/")[-1]])
        self.assertEqual(refs_of(self.restore(bundle)), refs_of(self.server_repo("small")))

    # --- faults ------------------------------------------------------------------------
    def fault_cases(self):
        def with_pack(change):
            def fault(request, reply):
                if b"command=fetch" not in request.body:
                    return reply
                head, pack = split_fetch_answer(reply.body)
                return harness.Reply(reply.status, reply.headers, change(head, pack))
            return fault

        def flip(pack):
            middle = len(pack) // 2
            return pack[:middle] + bytes([pack[middle] ^ 0x20]) + pack[middle + 1:]

        err = pkt("ERR upload-pack: not our ref 1234567890123456789012345678901234567890\n")
        return [
            ("flipped byte", with_pack(lambda h, p: fetch_answer(flip(p), h)), "fetch: "),
            ("pack cut short", with_pack(lambda h, p: fetch_answer(p[:-5000], h)), "fetch: the pack ends inside"),
            ("wrong trailer", with_pack(lambda h, p: fetch_answer(p[:-1] + bytes([p[-1] ^ 1]), h)),
             "fetch: the pack's trailing checksum does not match"),
            ("ERR line", with_pack(lambda h, p: err), "fetch: the server answered ERR: upload-pack: not our ref"),
            ("empty 200", with_pack(lambda h, p: b""), "fetch: the fetch answer is empty"),
            ("answer broken off", with_pack(lambda h, p: fetch_answer(p, h, end=b"")),
             "fetch: the fetch answer ends before its final flush"),
        ]

    def test_a_bad_answer_fails_and_stores_nothing(self):
        for what, fault, cause in self.fault_cases():
            with self.subTest(what):
                SERVER.http.clear()
                SERVER.fault = fault
                run = self.run_list(["big"])
                self.assertRegex(run.lines[0], "^" + re.escape(start_line("big")) + STAMP + r"\.bundle$")
                key = run.lines[0].split(" into ")[1]
                git_url = f"https://github.com/{OWNER}/big.git"
                self.assertEqual(len(run.lines), 4, run.stdout)
                for attempt, line in zip((2, 3), run.lines[1:3]):
                    self.assertTrue(line.startswith(f"trying {git_url} again (attempt {attempt} of 3): {cause}"), line)
                self.assertTrue(run.lines[3].startswith(f"bundle {key} not stored: {cause}"), run.lines[3])
                self.assertEqual(self.stored("big"), [])
                self.assertEqual(self.open_uploads(), [])
                self.assertEqual(sum(r.path.endswith("info/refs?service=git-upload-pack") for r in SERVER.requests), 3)

    def test_a_broken_answer_is_fetched_again_from_discovery(self):
        broken = {"left": 1}

        def once(request, reply):
            if b"command=fetch" in request.body and broken["left"]:
                broken["left"] -= 1
                return harness.Reply(200, reply.headers, reply.body[:len(reply.body) // 2])
            return reply

        SERVER.fault = once
        run = self.run_list(["full"])
        self.assertEqual(len(run.lines), 2, run.stdout)
        self.assertIn("again (attempt 2 of 3): fetch: the fetch answer ends before its final flush", run.lines[1])
        [key] = self.stored("full")
        self.assertEqual(refs_of(self.restore(key)), refs_of(self.server_repo("full")))

    def test_a_private_repository_takes_the_token_as_basic_auth(self):
        SERVER.private[f"{OWNER}/secret.git"] = "s3cr3t-token"
        self.addCleanup(SERVER.private.clear)
        run = self.run_list(["secret"], GITHUB_API_TOKEN="s3cr3t-token")
        [key] = self.stored("secret")
        self.assertEqual(refs_of(self.restore(key)), refs_of(self.server_repo("secret")))
        self.assertNotIn("s3cr3t", run.stdout + run.stderr)
        for server in (STACK.github, STACK.codeload):
            self.assertEqual(server.requests, [])
        hosts = {target.rsplit(":", 1)[0] for target in STACK.proxy.targets}
        self.assertEqual({h for h in hosts if not h.endswith("amazonaws.com")}, {"github.com"})

        SERVER.http.clear()
        run = self.run_list(["secret"], GITHUB_API_TOKEN="wrong-token")
        self.assertEqual(len(run.lines), 1, run.stdout)
        self.assertRegex(run.lines[0], r"^bundle \S+ not stored: discovery: unexpected status code: 401 Unauthorized$")
        self.assertEqual(len(SERVER.requests), 1)
        self.assertNotIn("wrong-token", run.stdout + run.stderr)


class IncrementalBundleTest(unittest.TestCase):
    """REPOMIRROR_SKIP_UNCHANGED=true: the ref list in the bundle marker, and with
    REPOMIRROR_BUNDLE_CHAIN incremental bundles on a repository the test moves."""

    def setUp(self):
        STACK.clear_fakes()
        SERVER.http.clear()
        SERVER.fault = None
        self.name = f"moving-{next(_serial)}"
        self.work = os.path.join(SERVER.root, ".work", OWNER, f"{self.name}.git")
        self.bare = make_repository(SERVER.root, f"{OWNER}/{self.name}.git", build_full)
        self.scratch = tempfile.mkdtemp(prefix="rm-bundle-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def run_bundles(self, **env):
        # Keys carry the second: keep each run's apart from the one before.
        time.sleep(1.1)
        run = invoke(STACK, {"urls": [url(self.name)]},
                     **{**BUNDLE, "REPOMIRROR_SKIP_UNCHANGED": "true", **env})
        self.assertEqual([(r.kind, r.body) for r in run.reports], [("response", b"null")], run.stderr)
        return run

    def in_work(self, *args):
        return git(*args, cwd=self.work, env={**os.environ, "HOME": os.path.join(SERVER.root, ".home"),
                                               "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "T",
                                               "GIT_AUTHOR_EMAIL": "t@example.com", "GIT_COMMITTER_NAME": "T",
                                               "GIT_COMMITTER_EMAIL": "t@example.com"})

    def commit(self, text):
        with open(os.path.join(self.work, "story.txt"), "a") as f:
            f.write(text * 50)
        self.in_work("commit", "-qam", text.strip())

    def publish(self):
        self.in_work("push", "-q", "--mirror", "--force", self.bare)

    def marker(self):
        return json.loads(STACK.get_object(BUCKET, f"{OWNER}/{self.name}/latest-bundle.json"))

    def bundle_file(self, key):
        path = os.path.join(self.scratch, key.replace("/", "_"))
        with open(path, "wb") as f:
            f.write(STACK.get_object(BUCKET, key))
        return path

    def stored_key(self, run):
        [line] = [l for l in run.lines if l.startswith("bundling ")]
        return line.split(" into ")[1]

    def test_unchanged_refs_fetch_nothing(self):
        first = self.stored_key(self.run_bundles())
        marker = self.marker()
        self.assertEqual(marker["key"], first)
        self.assertEqual(marker["chain"], [first])
        self.assertEqual(dict(marker["refs"]), refs_of(self.bare))
        SERVER.http.clear()
        run = self.run_bundles()
        self.assertEqual(run.lines, [f"unchanged since {first}: {url(self.name)}"])
        self.assertEqual([b"command=fetch" in r.body for r in SERVER.requests if r.method == "POST"], [False])
        self.assertEqual(self.marker(), marker)
        # A moved tag alone is a change.
        self.in_work("tag", "-f", "light", "HEAD")
        self.publish()
        self.assertNotEqual(self.stored_key(self.run_bundles()), first)

    def test_a_chain_restores_to_the_servers_refs(self):
        chain_env = {"REPOMIRROR_BUNDLE_CHAIN": "3"}
        keys = [self.stored_key(self.run_bundles(**chain_env))]
        # A branch moved, one force-pushed, one deleted, a tag added.
        self.commit("moved main\n")
        self.in_work("checkout", "-q", "dev")
        self.in_work("reset", "-q", "--hard", "main~4")
        self.commit("rewritten dev\n")
        self.in_work("checkout", "-q", "main")
        self.in_work("branch", "-D", "feature/slash")
        self.in_work("tag", "-a", "-m", "second", "v2.0")
        self.publish()
        keys.append(self.stored_key(self.run_bundles(**chain_env)))
        self.commit("moved again\n")
        self.in_work("branch", "topic", "HEAD~1")
        self.publish()
        keys.append(self.stored_key(self.run_bundles(**chain_env)))
        self.assertEqual(self.marker()["chain"], keys)
        server_refs = refs_of(self.bare)

        files = [self.bundle_file(k) for k in keys]
        with open(files[0], "rb") as f:
            self.assertNotIn(b"\n-", f.read().split(b"\n\n", 1)[0])
        for path in files[1:]:
            with open(path, "rb") as f:
                header, pack = f.read().split(b"\n\n", 1)
            prerequisites = [l[1:].decode() for l in header.split(b"\n") if l.startswith(b"-")]
            self.assertTrue(prerequisites, header)
            # A thin pack: its deltas lean on objects of the earlier bundles.
            empty = os.path.join(self.scratch, f"empty-{next(_serial)}")
            git("init", "-q", "--bare", empty)
            indexed = subprocess.run(["git", "index-pack", "--stdin"], cwd=empty, input=pack, capture_output=True)
            self.assertNotEqual(indexed.returncode, 0)
            self.assertIn(b"unresolved delta", indexed.stderr)

        restored = os.path.join(self.scratch, "restored")
        git("clone", "-q", "--mirror", files[0], restored)
        for path in files[1:]:
            git("fetch", "-q", "--prune", path, "+refs/*:refs/*", cwd=restored)
        git("fsck", "--full", "--strict", cwd=restored)
        self.assertEqual(refs_of(restored), server_refs)

        # After K-1 incremental bundles the next one is complete again.
        self.commit("and again\n")
        self.publish()
        fourth = self.stored_key(self.run_bundles(**chain_env))
        self.assertEqual(self.marker()["chain"], [fourth])
        alone = os.path.join(self.scratch, "alone")
        git("clone", "-q", "--mirror", self.bundle_file(fourth), alone)
        git("fsck", "--full", "--strict", cwd=alone)
        self.assertEqual(refs_of(alone), refs_of(self.bare))
