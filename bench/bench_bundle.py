#!/usr/bin/env python3
"""A repository kept as a git bundle: the function (REPOMIRROR_FORMATS=bundle) against the
script a user would write, side by side in one run, with the same git server and bucket.

    bench/bench_bundle.py [BUILD_DIR] [--runs N] [--megabytes N] [--rows]

BUILD_DIR (default build/release) holds bootstrap. Real git serves a repository of about
--megabytes (default 200) of history (commits of incompressible files and a text file
edited throughout, so the pack has deltas; repacked with bitmaps, as a hosting service
keeps its repositories) through the e2e harness's git server (in a process of its own) as
github.com, behind TLS and the CONNECT proxy; moto behind the same proxy is the bucket. Timed, each --runs times
(default 3) in turns, medians reported:

  function  bootstrap storing OWNER/REPO/STAMP.bundle (one invocation, its process start
            included), under /usr/bin/time for its peak RSS
  script    git clone --mirror, git bundle create --all, aws s3 cp, rm -rf: what a user
            would run, with the same proxy and CA
  floor     the function's own fetch request sent with curl, its answer to /dev/null: the
            server's pack time and the transfer, which no client can beat
  upload    as many bytes PUT into the bucket by curl --aws-sigv4 in one request: what the
            bucket stand-in (moto, Python) takes to receive them, the other floor
  clone     git clone --mirror alone

Goals: function <= 0.3 x script, function <= 1.2 x floor, peak RSS <= 80 MB, no scratch
space (the function writes no file). The server answers each request whole once git has
produced it (the harness's server is not streaming); that is the same for every contender.

--rows also prints "ROW<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>goal" for scripts/bench.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness.git_server import GIT_HOST, git, make_repository, pkt, refs_of  # noqa: E402
from harness.runtime_api_host import RuntimeApiHost  # noqa: E402
from harness.util import bin_path, processes  # noqa: E402

OWNER, NAME = "bench-bundle", "history"
MB = 1000 * 1000
FILE_SIZE = 2_500_000


def build(megabytes):
    def fill(run):
        top = run("rev-parse", "--show-toplevel").strip()
        run("config", "core.bigFileThreshold", "1m")
        for i in range(max(1, megabytes * MB // FILE_SIZE)):
            with open(os.path.join(top, f"data-{i % 7}.bin"), "wb") as f:
                f.write(os.urandom(FILE_SIZE))
            with open(os.path.join(top, "notes.txt"), "a") as f:
                f.write("".join(f"note {i}.{j}: the history grows by one more file\n" for j in range(300)))
            run("add", ".")
            run("commit", "-qm", f"commit {i}")
            if i % 10 == 0:
                run("tag", "-a", "-m", f"release {i}", f"v{i}")
        run("branch", "stable", "HEAD~3")
    return fill


def fetch_body(bare):
    wants = sorted(set(refs_of(bare).values()))
    return (pkt("command=fetch\n") + pkt("object-format=sha1\n") + b"0001" + pkt("no-progress\n") +
            pkt("ofs-delta\n") + b"".join(pkt(f"want {w}\n") for w in wants) + pkt("done\n") + b"0000")


def timed(args, env, cwd=None):
    start = time.perf_counter()
    subprocess.run(args, env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - start


class Bench:
    def __init__(self, stack, bare, workdir, pack_bytes):
        self.stack, self.bare, self.workdir = stack, bare, workdir
        self.upload_path = os.path.join(workdir, "upload.bin")
        with open(self.upload_path, "wb") as f:
            f.write(os.urandom(pack_bytes))
        self.git_url = f"https://github.com/{OWNER}/{NAME}.git"
        self.tool_env = {**os.environ, "HTTPS_PROXY": stack.proxy.url, "https_proxy": stack.proxy.url,
                         "GIT_SSL_CAINFO": stack.ca.ca_path, "AWS_CA_BUNDLE": stack.ca.ca_path,
                         "AWS_ACCESS_KEY_ID": stack.moto.access_key_id,
                         "AWS_SECRET_ACCESS_KEY": stack.moto.secret_access_key,
                         "AWS_DEFAULT_REGION": "us-east-1", "AWS_REQUEST_CHECKSUM_CALCULATION": "when_required",
                         "NO_PROXY": "127.0.0.1,localhost"}
        self.body_path = os.path.join(workdir, "fetch-request")
        with open(self.body_path, "wb") as f:
            f.write(fetch_body(bare))

    def clear_bucket(self):
        for key in self.stack.list_objects(harness.DEFAULT_BUCKET):
            if key.startswith(OWNER + "/"):
                self.stack.s3.delete_object(Bucket=harness.DEFAULT_BUCKET, Key=key)

    def function(self):
        host = RuntimeApiHost()
        rss_path = os.path.join(self.workdir, "rss")
        env = self.stack.function_env(AWS_LAMBDA_RUNTIME_API=host.address, REPOMIRROR_FORMATS="bundle")
        start = time.perf_counter()
        proc = processes.spawn(["/usr/bin/time", "-f", "%M", "-o", rss_path, bin_path("bootstrap")], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            host.queue("req-1")
            reports = host.wait_reports(1, timeout=600)
            elapsed = time.perf_counter() - start
        finally:
            host.stop()
            out, err = proc.communicate(timeout=30)
            processes.kill(proc)
        if [(r.kind, r.body) for r in reports] != [("response", b"null")]:
            raise SystemExit(f"the function failed: {reports!r}\n{out.decode()}\n{err.decode()}")
        lines = out.decode().splitlines()
        if len(lines) != 1 or not lines[0].startswith("bundling "):
            raise SystemExit(f"the function did not store the bundle: {out.decode()}")
        key = lines[0].split(" into ")[1]
        size = self.stack.s3.head_object(Bucket=harness.DEFAULT_BUCKET, Key=key)["ContentLength"]
        with open(rss_path) as f:
            rss_kb = int(f.read().split()[-1])
        return elapsed, rss_kb, size

    def script(self):
        mirror = os.path.join(self.workdir, "mirror.git")
        bundle = os.path.join(self.workdir, "repo.bundle")
        start = time.perf_counter()
        subprocess.run(["git", "-c", f"http.proxy={self.stack.proxy.url}", "clone", "-q", "--mirror", self.git_url,
                        mirror], env=self.tool_env, check=True)
        subprocess.run(["git", "-C", mirror, "bundle", "create", "-q", bundle, "--all"], env=self.tool_env,
                       check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["aws", "s3", "cp", "--quiet", bundle,
                        f"s3://{harness.DEFAULT_BUCKET}/{OWNER}/{NAME}/script.bundle"], env=self.tool_env, check=True)
        shutil.rmtree(mirror)
        os.unlink(bundle)
        return time.perf_counter() - start

    def floor(self):
        return timed(["curl", "-sS", "--fail", "--proxy", self.stack.proxy.url, "--cacert", self.stack.ca.ca_path,
                      "-H", "Git-Protocol: version=2", "-H", "Content-Type: application/x-git-upload-pack-request",
                      "-H", "Accept: application/x-git-upload-pack-result", "--data-binary", f"@{self.body_path}",
                      "-o", "/dev/null", self.git_url + "/git-upload-pack"], self.tool_env)

    def upload(self):
        return timed(["curl", "-sS", "--fail", "--proxy", self.stack.proxy.url, "--cacert", self.stack.ca.ca_path,
                      "--aws-sigv4", "aws:amz:us-east-1:s3",
                      "--user", f"{self.stack.moto.access_key_id}:{self.stack.moto.secret_access_key}",
                      "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", self.upload_path,
                      f"https://{harness.DEFAULT_BUCKET}.s3.amazonaws.com/{OWNER}/{NAME}/upload.bin"], self.tool_env)

    def clone(self):
        mirror = os.path.join(self.workdir, "clone.git")
        elapsed = timed(["git", "-c", f"http.proxy={self.stack.proxy.url}", "clone", "-q", "--mirror", self.git_url,
                         mirror], self.tool_env)
        shutil.rmtree(mirror)
        return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--megabytes", type=int, default=200)
    parser.add_argument("--rows", action="store_true")
    args = parser.parse_args()
    os.environ["REPOMIRROR_BIN_DIR"] = os.path.abspath(args.build)
    workdir = tempfile.mkdtemp(prefix="rm-bench-bundle-")
    try:
        with harness.Stack() as stack:
            stack.create_bucket(harness.DEFAULT_BUCKET)
            stack.put_object(harness.DEFAULT_BUCKET, "config.json",
                             json.dumps({"urls": [f"https://github.com/{OWNER}/{NAME}"]}))
            root = os.path.join(workdir, "git")
            os.makedirs(root)
            # The git server runs in a process of its own, so that it shares no
            # interpreter lock with the proxy, which carries the upload too.
            cert, key = stack.ca.issue([GIT_HOST])
            server = processes.spawn([sys.executable, "-m", "harness.git_server", root, cert, key],
                                     cwd=os.path.join(ROOT, "tests", "e2e"), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
            port = int(server.stdout.readline())
            stack.proxy.set_route(GIT_HOST, ("127.0.0.1", port))
            try:
                made = time.perf_counter()
                bare = make_repository(root, f"{OWNER}/{NAME}.git", build(args.megabytes))
                git("-c", "core.bigFileThreshold=1m", "repack", "-q", "-a", "-d", "-b", cwd=bare)
                pack_bytes = sum(os.path.getsize(os.path.join(bare, "objects", "pack", p))
                                 for p in os.listdir(os.path.join(bare, "objects", "pack")) if p.endswith(".pack"))
                print(f"repository: {pack_bytes / MB:.0f} MB of pack, {len(refs_of(bare))} refs "
                      f"(made in {time.perf_counter() - made:.0f} s)")
                measure(Bench(stack, bare, workdir, pack_bytes), args.runs, args.rows)
            finally:
                processes.kill(server)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


def measure(bench, runs, rows):
    times = {"function": [], "script": [], "floor": [], "upload": [], "clone": []}
    rss, sizes = [], []
    order = list(times)
    for round_number in range(runs):
        for name in order[round_number % len(order):] + order[:round_number % len(order)]:
            if name == "function":
                elapsed, rss_kb, size = bench.function()
                rss.append(rss_kb)
                sizes.append(size)
            else:
                elapsed = getattr(bench, name)()
            times[name].append(elapsed)
            bench.clear_bucket()
        print(f"round {round_number + 1}: " + ", ".join(f"{n} {times[n][-1]:.2f} s" for n in order) +
              f"; function peak RSS {rss[-1] / 1024:.1f} MiB, bundle {sizes[-1] / MB:.0f} MB")
    median = {n: statistics.median(v) for n, v in times.items()}
    peak = max(rss) / 1024
    checks = [
        ("function / script", median["function"] / median["script"], 0.3),
        ("function / floor", median["function"] / median["floor"], 1.2),
        ("peak RSS (MiB)", peak, 80),
    ]
    for label, value, goal in checks:
        print(f"  {'PASS' if value <= goal else 'MISS'}  {label}: {value:.3f} (goal <= {goal})")
    slower = max(median["floor"], median["upload"])
    print(f"  (report) function / the slower of floor and upload: {median['function'] / slower:.3f}")
    print(f"  function {median['function']:.2f} s, script {median['script']:.2f} s, floor {median['floor']:.2f} s, "
          f"upload {median['upload']:.2f} s, "
          f"git clone --mirror alone {median['clone']:.2f} s: the function stores the bundle at "
          f"{median['clone'] / median['function']:.2f} x the speed of the clone alone")
    if rows:
        print(f"ROW\tbundle vs script (s)\t{median['function']:.3f}\t{median['script']:.3f}\t"
              f"{median['function'] / median['script']:.3f}\t<= 0.3")
        print(f"ROW\tbundle vs curl floor (s)\t{median['function']:.3f}\t{median['floor']:.3f}\t"
              f"{median['function'] / median['floor']:.3f}\t<= 1.2")
        print(f"ROW\tbundle vs slower floor (s)\t{median['function']:.3f}\t"
              f"{max(median['floor'], median['upload']):.3f}\t"
              f"{median['function'] / max(median['floor'], median['upload']):.3f}\t(report)")
        print(f"ROW\tbundle peak RSS (MiB)\t{peak:.1f}\t-\t-\t<= 80")
        print(f"ROW\tbundle vs git clone --mirror (s)\t{median['function']:.3f}\t{median['clone']:.3f}\t"
              f"{median['function'] / median['clone']:.3f}\t(report)")


if __name__ == "__main__":
    sys.exit(main())
