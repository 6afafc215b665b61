#!/usr/bin/env python3
"""Runs the function end to end on this machine, with every peer on loopback.

Makes a few small git repositories and their zip archives (git archive), starts moto as
S3 (over TLS, signatures checked), a stand-in GitHub API that answers the archive lookup
with a redirect to a stand-in archive host serving those archives, a CONNECT proxy, a
test CA and a fake Lambda Runtime API host; puts config.json into the bucket, sends two
invocations to one bootstrap process and shows its log, the host's verdict and the
bucket, each archive checked against its source. Stops everything it started.

Usage: scripts/demo_stack.py BOOTSTRAP     (exit status 0 when every check passed)"""

import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness import Reply  # noqa: E402
from harness.function import upload_line  # noqa: E402
from harness.runtime_api_host import RuntimeApiHost  # noqa: E402

# The repositories the stand-in GitHub serves, and one it does not know.
REPOS = {
    "demo/alpha": {"README.md": "# alpha\n\nA tiny repository.\n", "src/main.c": "int main(void) { return 0; }\n"},
    "demo/beta": {"README.md": "# beta\n", "data/numbers.txt": "".join(f"{i}\n" for i in range(2000)),
                  "LICENSE": "Public domain.\n"},
    "demo/gamma": {"notes.txt": "gamma\n" * 50},
}
MISSING = "demo/missing"
BRANCH = "main"
INVOCATIONS = 2
REPORT_WAIT = 60.0   # seconds for one invocation of a few small archives
LOG_SETTLE = 0.3     # seconds for the last log lines to reach the files after the verdict
STAMP = re.compile(r"^(?P<repo>[^/]+/[^/]+)/\d{8}-\d{6}\.zip$")
GIT_ENV = {
    "GIT_AUTHOR_NAME": "Demo", "GIT_AUTHOR_EMAIL": "demo@example.com",
    "GIT_COMMITTER_NAME": "Demo", "GIT_COMMITTER_EMAIL": "demo@example.com",
    "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1",
}


def make_archives(workdir):
    """{"owner/name": zip bytes}, each from a fresh repository with one commit."""
    archives = {}
    env = {**os.environ, **GIT_ENV}
    for slug, files in REPOS.items():
        repo = os.path.join(workdir, slug.replace("/", "-"))
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(repo, path)), exist_ok=True)
            with open(os.path.join(repo, path), "w") as f:
                f.write(text)

        def git(*args):
            return subprocess.run(["git", "-C", repo, *args], env=env, check=True, capture_output=True).stdout

        git("init", "-q", "-b", BRANCH)
        git("add", ".")
        git("commit", "-q", "-m", "First commit")
        prefix = f"{slug.replace('/', '-')}-{git('rev-parse', '--short', 'HEAD').decode().strip()}/"
        archives[slug] = git("archive", "--format=zip", f"--prefix={prefix}", "HEAD")
    return archives


def archive_link(slug):
    return f"https://{harness.CODELOAD_HOST}/{slug}/legacy.zip/refs/heads/{BRANCH}"


def github_api(request):
    """GET /repos/OWNER/NAME/zipball: a 302 to the archive host, as GitHub answers."""
    match = re.fullmatch(r"/repos/([^/]+/[^/]+)/zipball/?", request.path)
    if request.method == "GET" and match and match.group(1) in REPOS:
        return Reply(302, {"Location": archive_link(match.group(1))})
    return Reply(404, {"Content-Type": "application/json"},
                 b'{"message":"Not Found","documentation_url":"https://docs.github.com/rest"}')


def archive_host(archives):
    links = {archive_link(slug).split(harness.CODELOAD_HOST, 1)[1]: body for slug, body in archives.items()}

    def handle(request):
        body = links.get(request.path)
        if request.method == "GET" and body is not None:
            return Reply(200, {"Content-Type": "application/zip"}, body)
        return Reply(404, body=b"404: Not Found")
    return handle


def section(title):
    print(f"\n== {title}", flush=True)


class Demo:
    def __init__(self, bootstrap):
        self.bootstrap = os.path.abspath(bootstrap)
        self.failures = []
        self.seen = {"config.json"}

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
            print(f"   CHECK FAILED: {what}", flush=True)
        return ok

    def run(self):
        workdir = tempfile.mkdtemp(prefix="repomirror-demo-")
        # The function's scratch folders (/tmp/OWNER/NAME) outlive its runs; those that
        # this demo made are removed at the end when the function left them empty.
        scratch = {os.path.join("/tmp", *slug.split("/")[:depth]) for slug in REPOS for depth in (1, 2)}
        new_scratch = sorted((d for d in scratch if not os.path.exists(d)), key=len, reverse=True)
        try:
            archives = make_archives(workdir)
            with harness.Stack() as stack, RuntimeApiHost() as host:
                self.serve(stack, host, archives, workdir)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
            for d in new_scratch:
                try:
                    os.rmdir(d)
                except OSError:
                    pass
        self.check_nothing_left()
        if self.failures:
            print(f"\ndemo: {len(self.failures)} check(s) failed", flush=True)
            return 1
        print("\ndemo: every check passed", flush=True)
        return 0

    def serve(self, stack, host, archives, workdir):
        bucket = harness.DEFAULT_BUCKET
        stack.github.handler = github_api
        stack.codeload.handler = archive_host(archives)
        stack.create_bucket(bucket)
        urls = [f"https://github.com/{slug}" for slug in [*REPOS, MISSING]]
        config = json.dumps({"urls": urls}, indent=2)
        stack.put_object(bucket, "config.json", config)
        env = stack.function_env(AWS_LAMBDA_RUNTIME_API=host.address)

        section("set-up")
        for slug, body in archives.items():
            print(f"   source {slug}: git archive --format=zip, {len(body)} bytes")
        print(f"   S3: moto_server over TLS at 127.0.0.1:{stack.moto.port} (signatures checked), bucket {bucket}")
        print(f"   GitHub: stand-ins for {harness.GITHUB_API_HOST} (302 to the archive) and {harness.CODELOAD_HOST}"
              f"; {MISSING} is unknown to them")
        print(f"   proxy {stack.proxy.url} routes *.amazonaws.com and the GitHub hosts; test CA {stack.ca.ca_path}")
        print(f"   Runtime API host {host.address}")
        print("   config.json:\n" + "\n".join("     " + line for line in config.splitlines()))
        shown = ("AWS_LAMBDA_RUNTIME_API", "AWS_S3_BUCKET", "AWS_S3_REGION", "HTTPS_PROXY", "NO_PROXY", "AWS_CA_BUNDLE")
        print("   function environment: " + " ".join(f"{k}={env[k]}" for k in shown)
              + " GITHUB_API_TOKEN, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (set, not shown)")

        out_path, err_path = os.path.join(workdir, "stdout.log"), os.path.join(workdir, "stderr.log")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = harness.processes.spawn([self.bootstrap], env=env, stdout=out, stderr=err)
        self.pids = {"bootstrap": proc.pid, "moto_server": stack.moto.pid}
        print(f"   started {self.bootstrap} (pid {proc.pid})", flush=True)
        offsets = [0, 0]
        try:
            for n in range(1, INVOCATIONS + 1):
                if n > 1:
                    time.sleep(1.1)  # a new second, so the stamps (and keys) are new
                self.invoke(n, stack, host, proc, (out_path, err_path), offsets, archives)
        finally:
            harness.processes.kill(proc)

    def invoke(self, n, stack, host, proc, paths, offsets, archives):
        request_id = f"demo-{n}"
        section(f"invocation {n} (request id {request_id})")
        host.queue(request_id, b"{}")
        try:
            report = host.wait_reports(n, timeout=REPORT_WAIT)[n - 1]
        except harness.WaitTimeout as e:
            report = None
            self.check(False, f"invocation {n}: no verdict ({e}; bootstrap exit status {proc.poll()})")
        time.sleep(LOG_SETTLE)
        logs = []
        for i, (path, name) in enumerate(zip(paths, ("stdout", "stderr"))):
            with open(path, "rb") as f:
                f.seek(offsets[i])
                text = f.read().decode(errors="replace")
                offsets[i] = f.tell()
            logs.append(text)
            print(f"-- function log ({name})")
            print("\n".join("   " + line for line in text.splitlines()) if text else "   (nothing)")
        stdout = logs[0]
        if report is not None:
            verdict = report.body.decode(errors="replace")
            print(f"-- host verdict ({report.kind}): {verdict}")
            self.check((report.kind, verdict) == ("response", "null"), f"invocation {n}: verdict is null")

        print(f"-- bucket s3://{harness.DEFAULT_BUCKET}")
        objects = stack.list_objects(harness.DEFAULT_BUCKET)
        mirrored = set()
        for key, size in sorted(objects.items()):
            note = ""
            if key not in self.seen:
                note = "  new"
                match = STAMP.match(key)
                if match and match.group("repo") in archives:
                    slug = match.group("repo")
                    mirrored.add(slug)
                    same = stack.get_object(harness.DEFAULT_BUCKET, key) == archives[slug]
                    files = len(zipfile.ZipFile(io.BytesIO(archives[slug])).namelist())
                    note += f", identical to the git archive of {slug} ({files} entries)" if same else ", DIFFERS"
                    self.check(same, f"{key} is byte-identical to its source")
                    self.check(upload_line(key) + "\n" in stdout, f"upload line for {key}")
                elif key != "config.json":
                    self.check(False, f"unexpected object {key}")
            print(f"   {size:>8}  {key}{note}")
        self.seen.update(objects)
        self.check(mirrored == set(REPOS), f"invocation {n}: one new archive per known repository")
        self.check(stdout.count("开始下载文件： URL：") == len(REPOS), f"invocation {n}: one download line per archive")
        self.check("GetArchiveLink returned error: " in stdout and "404" in stdout,
                   f"invocation {n}: the lookup failure of {MISSING} is logged")
        targets = sorted(set(stack.proxy.targets))
        print(f"-- proxy tunnels so far: {', '.join(targets)}", flush=True)

    def check_nothing_left(self):
        section("stopped")
        pids = getattr(self, "pids", {})
        left = subprocess.run(["ps", "-o", "pid=,args=", "-p", ",".join(str(p) for p in pids.values())],
                              capture_output=True, text=True).stdout.strip() if pids else ""
        children = subprocess.run(["ps", "-o", "pid=,args=", "--ppid", str(os.getpid())],
                                  capture_output=True, text=True).stdout.strip()
        children = "\n".join(line for line in children.splitlines() if " ps -o " not in line)
        print("   " + ", ".join(f"{name} (pid {pid})" for name, pid in pids.items()) + " stopped; "
              + ("still running:\n" + left + children if left or children else "ps shows none of them left"))
        self.check(not left and not children, "nothing left running")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        return Demo(sys.argv[1]).run()
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
