#!/usr/bin/env python3
"""Repositories side by side: whole invocations of the release `bootstrap` at
REPOMIRROR_CONCURRENCY = 1, 8 and 16, side by side in one run, with a round trip of 20 ms
on every connection.

    bench/bench_parallel.py [BUILD_DIR] [--runs N] [--delay-ms D] [--rows]

The GitHub API, the archive host and S3 are bench/s3_sink (built into BUILD_DIR/bench
from bench/s3_sink.go when missing or older), which answers the lookups with redirects to
made-up archives and drops what is uploaded; run with -delay, it holds every chunk of
every connection D ms (default 10) in each direction, the CONNECT and TLS handshakes
included. The function runs as deployed: one invocation from a fake Runtime API host,
configured only by its environment (the test CA as its only trust, the sink as its
proxy).

  list    100 repositories (80 of 50 KB, 15 of 5 MB, 5 of 40 MB, in a fixed shuffled
          order) at N = 1, 8 and 16; goal: N = 8 at least 5 x faster than N = 1
  large   one 1 GiB archive at N = 1 and N = 8; goal: N = 8 within 5 % of N = 1
  memory  8 archives of 200 MiB at N = 8; goal: peak RSS at most 64 MB

Each figure is the median wall time of --runs runs (default 3, taken in turn) from the process's start
to the host receiving the invocation's report; peak RSS is GNU time's of bootstrap. Each
run's transcript is checked (two start lines per repository, answer null). Each goal is
printed as a PASS or MISS line; the exit status is 0 whenever the measurements ran. --rows
also prints each figure as "ROW<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>goal" for
scripts/bench.
"""

import os
import random
import shutil
import statistics
import sys
import tempfile

from bench_transfer import Sink, bench_main, build_sink, invoke_once  # the same sink, its build, the command line

MiB = 1 << 20
GiB = 1 << 30
KB, MB = 1000, 1000 * 1000
BUCKET = "bench-bucket"
TIME = "/usr/bin/time"
RUN_TIMEOUT = 600.0
RSS_GOAL = 64 * MB


class Bench:
    def __init__(self, build_dir, runs, delay_ms, workdir):
        from harness import TestCA, s3_hostnames
        self.bootstrap = os.path.join(build_dir, "bootstrap")
        if not os.access(self.bootstrap, os.X_OK):
            sys.exit(f"bench_parallel: {self.bootstrap} is missing; build the release preset first")
        if not os.access(TIME, os.X_OK):
            sys.exit(f"bench_parallel: {TIME} is missing (Debian package time)")
        self.runs, self.delay_ms, self.workdir = runs, delay_ms, workdir
        self.sink_binary = build_sink(build_dir)
        self.ca = TestCA(os.path.join(workdir, "ca"))
        self.cert = self.ca.issue(s3_hostnames() + ["api.github.com", "codeload.github.com"])
        self.home = os.path.join(workdir, "home")
        os.makedirs(self.home)
        self.owner = f"rm-bench-{os.getpid()}"
        self.goals, self.rows = [], []

    def env(self, proxy, concurrency):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "LANG": "C.UTF-8",
                "AWS_ACCESS_KEY_ID": "AKIDBENCHEXAMPLE", "AWS_SECRET_ACCESS_KEY": "bench/secret/key",
                "AWS_S3_REGION": "us-east-1", "AWS_S3_BUCKET": BUCKET, "GITHUB_API_TOKEN": "bench-token",
                "AWS_CA_BUNDLE": self.ca.ca_path, "HTTPS_PROXY": proxy, "NO_PROXY": "127.0.0.1,localhost",
                "REPOMIRROR_CONCURRENCY": str(concurrency)}

    def invoke(self, proxy, concurrency, repositories):
        """One invocation: (seconds to the report, peak RSS in bytes)."""
        with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile("r") as rss:
            report, seconds = invoke_once([TIME, "-f", "%M", "-o", rss.name, self.bootstrap],
                                          self.env(proxy, concurrency), out, timeout=RUN_TIMEOUT)
            out.seek(0)
            lines = out.read().decode(errors="replace").splitlines()
            if report.body != b"null" or len(lines) != 2 * repositories:
                raise RuntimeError(f"N={concurrency}: answer {report.body[:200]!r}, {len(lines)} lines: {lines[:6]}")
            return seconds, int(rss.read().split()[-1]) * 1024

    def scenario(self, name, sizes, concurrencies):
        """Runs the list of sizes at each concurrency, in turn, --runs times: {N: (seconds, rss)}."""
        list_path = os.path.join(self.workdir, f"{name}.json")
        urls = [f"https://github.com/{self.owner}/{name}{i:03d}-{size}" for i, size in enumerate(sizes)]
        with open(list_path, "w") as f:
            f.write('{"urls": [' + ", ".join(f'"{u}"' for u in urls) + "]}")
        sink = Sink(self.sink_binary, self.cert, extra=["-list", list_path, "-delay", f"{self.delay_ms}ms"])
        results = {n: [] for n in concurrencies}
        try:
            for _ in range(self.runs):
                for n in concurrencies:
                    results[n].append(self.invoke(sink.proxy, n, len(urls)))
        finally:
            sink.stop()
            shutil.rmtree(os.path.join("/tmp", self.owner), ignore_errors=True)
        return {n: (statistics.median(r[0] for r in runs), max(r[1] for r in runs)) for n, runs in results.items()}

    def goal(self, ok, text):
        print(f"  {'PASS' if ok else 'MISS'}  {text}")
        self.goals.append(ok)

    def run(self):
        rtt = 2 * self.delay_ms
        sizes = [50 * KB] * 80 + [5 * MB] * 15 + [40 * MB] * 5
        random.Random(12).shuffle(sizes)
        listed = self.scenario("r", sizes, (1, 8, 16))
        print(f"list: 100 repositories ({sum(sizes) / MB:.0f} MB), round trip {rtt} ms")
        for n, (seconds, rss) in listed.items():
            print(f"  N = {n:<3} {seconds:7.2f} s   x{listed[1][0] / seconds:5.2f} of N = 1   peak RSS {rss / MB:6.1f} MB")
        speedup8, speedup16 = listed[1][0] / listed[8][0], listed[1][0] / listed[16][0]
        self.rows.append(("list of 100, N=8 vs N=1 (s)", listed[8][0], listed[1][0], ">= 5 x faster"))
        self.rows.append(("list of 100, N=16 vs N=1 (s)", listed[16][0], listed[1][0], "reported"))
        self.goal(speedup8 >= 5, f"N = 8 is x{speedup8:.2f} of N = 1 (>= 5); N = 16: x{speedup16:.2f}")

        large = self.scenario("big", [GiB], (1, 8))
        print(f"large: one 1 GiB archive, round trip {rtt} ms")
        for n, (seconds, rss) in large.items():
            print(f"  N = {n:<3} {seconds:7.2f} s   {GiB / seconds / 1e9:6.3f} GB/s   peak RSS {rss / MB:6.1f} MB")
        change = large[8][0] / large[1][0] - 1
        self.rows.append(("1 GiB archive, N=8 vs N=1 (s)", large[8][0], large[1][0], "within 5 %"))
        self.goal(abs(change) <= 0.05, f"1 GiB at N = 8 takes {change * 100:+.1f} % of N = 1's time (within 5 %)")

        memory = self.scenario("m", [200 * MiB] * 8, (8,))
        seconds, rss = memory[8]
        print(f"memory: 8 archives of 200 MiB at N = 8: {seconds:.2f} s, peak RSS {rss / MB:.1f} MB")
        self.rows.append(("8 x 200 MiB at N=8, peak RSS MB", rss / MB, RSS_GOAL / MB, "<= 64 MB"))
        self.goal(rss <= RSS_GOAL, f"peak RSS {rss / MB:.1f} MB <= 64 MB")
        print(f"goals: {sum(self.goals)} of {len(self.goals)} met")


def main():
    def run(args, build_dir, workdir):
        bench = Bench(build_dir, args.runs, args.delay_ms, workdir)
        bench.run()
        return bench.rows

    bench_main(__doc__, "rm-bench-parallel-", lambda parser: parser.add_argument("--delay-ms", type=int, default=10),
               run)


if __name__ == "__main__":
    main()
