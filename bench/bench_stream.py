#!/usr/bin/env python3
"""Streamed transfer against the scratch file: whole invocations of the release
`bootstrap` with REPOMIRROR_STREAM unset and =true, side by side in one run, with the
download and upload limits measured in the same run.

    bench/bench_stream.py [BUILD_DIR] [--runs N] [--delay-ms D] [--only large,list,memory] [--rows]

The GitHub API, the archive host and S3 are bench/s3_sink (built into BUILD_DIR/bench
from bench/s3_sink.go when missing or older), which answers the lookups with redirects to
made-up archives and drops what is uploaded. The function runs as deployed: one
invocation from a fake Runtime API host, configured only by its environment.

  large   one 1 GiB archive at N = 1, no added delay. Its limits, measured with our own
          code against the same sink in the same run: the download alone
          (`transfer_tool getobject` of 1 GiB, body dropped) and the upload alone
          (`transfer_tool upload` of a 1 GiB file in the page cache, 10 MiB parts, 5 in
          flight). The floor is the slower of the two. Goals: streamed <= 1.15 x the
          floor and <= 0.6 x the scratch-file run; peak RSS streamed <= 80 MB. Also
          reported: the two limits run side by side, the floor when both halves share
          the machine's cores (as they do here, with the sink on the same machine)
  list    100 repositories (80 of 50 KB, 15 of 5 MB, 5 of 40 MB, in a fixed shuffled
          order) at N = 1 and N = 8, the sink holding every chunk D ms (default 10) each
          way; goal: streamed no slower than the scratch file (within 5 %)
  memory  8 archives of 200 MiB streamed at N = 8; goal: peak RSS within the bound README
          states (8 x 65 MB + 15 MB)

Each figure is the median of --runs runs (default 3) taken in turn, so a change in the
machine's load falls on both modes alike; a whole invocation is timed from the process's
start to the host receiving its report, peak RSS is GNU time's. Each run's transcript is
checked (two start lines per repository, answer null). Each goal is printed as a PASS or
MISS line; the exit status is 0 whenever the measurements ran. --rows also prints each
figure as "ROW<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>goal" for scripts/bench.
"""

import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_transfer import Sink, bench_main, build_sink, invoke_once, write_blob

MiB = 1 << 20
GiB = 1 << 30
KB, MB = 1000, 1000 * 1000
BUCKET = "bench-bucket"
TIME = "/usr/bin/time"
RUN_TIMEOUT = 600.0
RSS_GOAL_N1 = 80 * MB
# README's bound: per repository in flight 6 part buffers of 10 MiB (63 MB) and its connections
# and threads, plus the process.
RSS_BOUND_N8 = 8 * 65 * MB + 15 * MB


class Bench:
    def __init__(self, build_dir, runs, delay_ms, workdir):
        from harness import TestCA, s3_hostnames
        self.bootstrap = os.path.join(build_dir, "bootstrap")
        self.tool = os.path.join(build_dir, "bench", "transfer_tool")
        for path in (self.bootstrap, self.tool):
            if not os.access(path, os.X_OK):
                sys.exit(f"bench_stream: {path} is missing; build the release preset first")
        if not os.access(TIME, os.X_OK):
            sys.exit(f"bench_stream: {TIME} is missing (Debian package time)")
        self.runs, self.delay_ms, self.workdir = runs, delay_ms, workdir
        self.sink_binary = build_sink(build_dir)
        self.ca = TestCA(os.path.join(workdir, "ca"))
        self.cert = self.ca.issue(s3_hostnames() + ["api.github.com", "codeload.github.com"])
        self.home = os.path.join(workdir, "home")
        os.makedirs(self.home)
        self.owner = f"rm-bench-stream-{os.getpid()}"
        self.goals, self.rows = [], []

    def env(self, proxy, **more):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "LANG": "C.UTF-8",
               "AWS_ACCESS_KEY_ID": "AKIDBENCHEXAMPLE", "AWS_SECRET_ACCESS_KEY": "bench/secret/key",
               "AWS_S3_REGION": "us-east-1", "AWS_S3_BUCKET": BUCKET, "GITHUB_API_TOKEN": "bench-token",
               "AWS_CA_BUNDLE": self.ca.ca_path, "HTTPS_PROXY": proxy, "NO_PROXY": "127.0.0.1,localhost"}
        env.update({k: str(v) for k, v in more.items()})
        return env

    def invoke(self, proxy, repositories, **more):
        """One invocation: (seconds to the report, peak RSS in bytes)."""
        with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile("r") as rss:
            report, seconds = invoke_once([TIME, "-f", "%M", "-o", rss.name, self.bootstrap],
                                          self.env(proxy, **more), out, timeout=RUN_TIMEOUT)
            out.seek(0)
            lines = out.read().decode(errors="replace").splitlines()
            if report.body != b"null" or len(lines) != 2 * repositories:
                raise RuntimeError(f"{more}: answer {report.body[:200]!r}, {len(lines)} lines: {lines[:6]}")
            return seconds, int(rss.read().split()[-1]) * 1024

    def tool_seconds(self, proxy, *args):
        """transfer_tool's own time for its work (start-up excluded)."""
        done = subprocess.run([self.tool, *args], env=self.env(proxy), capture_output=True, text=True,
                              timeout=RUN_TIMEOUT)
        match = re.search(r"seconds=([0-9.]+)", done.stdout)
        if done.returncode != 0 or match is None:
            raise RuntimeError(f"transfer_tool {args[0]}: {done.stderr.strip()}")
        return float(match.group(1))

    def both_at_once(self, proxy, blob):
        """Wall time of the download and the upload limits run side by side: on a machine
        whose cores are shared, the two halves of a streamed transfer compete for them too."""
        started = time.perf_counter()
        runs = [subprocess.Popen([self.tool, *args], env=self.env(proxy), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
                for args in (("getobject", BUCKET, f"limit/{GiB}"), ("upload", BUCKET, "limit/both", blob))]
        if any(run.wait(timeout=RUN_TIMEOUT) != 0 for run in runs):
            raise RuntimeError("transfer_tool failed running side by side")
        return time.perf_counter() - started

    def list_file(self, name, sizes):
        path = os.path.join(self.workdir, f"{name}.json")
        urls = [f"https://github.com/{self.owner}/{name}{i:03d}-{size}" for i, size in enumerate(sizes)]
        with open(path, "w") as f:
            f.write('{"urls": [' + ", ".join(f'"{u}"' for u in urls) + "]}")
        return path

    def goal(self, ok, text):
        print(f"  {'PASS' if ok else 'MISS'}  {text}")
        self.goals.append(ok)

    def large(self):
        blob = os.path.join(self.workdir, "blob-1g")
        write_blob(blob, GiB)
        sink = Sink(self.sink_binary, self.cert, extra=["-list", self.list_file("big", [GiB])])
        times = {"download": [], "upload": [], "both": [], "file": [], "stream": []}
        rss = {"file": 0, "stream": 0}
        try:
            for _ in range(self.runs):
                times["download"].append(self.tool_seconds(sink.proxy, "getobject", BUCKET, f"limit/{GiB}"))
                times["upload"].append(self.tool_seconds(sink.proxy, "upload", BUCKET, "limit/upload", blob))
                times["both"].append(self.both_at_once(sink.proxy, blob))
                for mode, more in (("file", {}), ("stream", {"REPOMIRROR_STREAM": "true"})):
                    seconds, peak = self.invoke(sink.proxy, 1, **more)
                    times[mode].append(seconds)
                    rss[mode] = max(rss[mode], peak)
                shutil.rmtree(os.path.join("/tmp", self.owner), ignore_errors=True)
        finally:
            sink.stop()
            os.unlink(blob)
        t = {name: statistics.median(values) for name, values in times.items()}
        floor = max(t["download"], t["upload"])
        print(f"large: one 1 GiB archive at N = 1; limits of this run: download {t['download']:.2f} s "
              f"({GiB / t['download'] / 1e9:.2f} GB/s), upload {t['upload']:.2f} s ({GiB / t['upload'] / 1e9:.2f} GB/s)")
        print(f"  both limits at once (download and upload side by side, two processes): {t['both']:.2f} s")
        for mode in ("file", "stream"):
            print(f"  {mode:<7} {t[mode]:7.2f} s   x{t[mode] / floor:5.2f} of the floor   x{t[mode] / t['both']:5.2f} of both"
                  f" at once   peak RSS {rss[mode] / MB:6.1f} MB")
        self.rows.append(("1 GiB streamed vs floor (s)", t["stream"], floor, "<= 1.15 x"))
        self.rows.append(("1 GiB streamed vs both limits at once (s)", t["stream"], t["both"], "reported"))
        self.rows.append(("1 GiB streamed vs scratch file (s)", t["stream"], t["file"], "<= 0.6 x"))
        self.rows.append(("1 GiB streamed, peak RSS MB", rss["stream"] / MB, RSS_GOAL_N1 / MB, "<= 80 MB"))
        self.goal(t["stream"] <= 1.15 * floor, f"streamed takes x{t['stream'] / floor:.2f} of the floor (<= 1.15)")
        self.goal(t["stream"] <= 0.6 * t["file"],
                  f"streamed takes x{t['stream'] / t['file']:.2f} of the scratch-file run (<= 0.6)")
        self.goal(rss["stream"] <= RSS_GOAL_N1, f"streamed peak RSS {rss['stream'] / MB:.1f} MB (<= 80 MB)")

    def listed(self):
        sizes = [50 * KB] * 80 + [5 * MB] * 15 + [40 * MB] * 5
        random.Random(12).shuffle(sizes)
        sink = Sink(self.sink_binary, self.cert,
                    extra=["-list", self.list_file("r", sizes), "-delay", f"{self.delay_ms}ms"])
        runs = {(mode, n): [] for mode in ("file", "stream") for n in (1, 8)}
        try:
            for _ in range(self.runs):
                for (mode, n) in runs:
                    more = {"REPOMIRROR_CONCURRENCY": n}
                    if mode == "stream":
                        more["REPOMIRROR_STREAM"] = "true"
                    runs[mode, n].append(self.invoke(sink.proxy, len(sizes), **more))
        finally:
            sink.stop()
            shutil.rmtree(os.path.join("/tmp", self.owner), ignore_errors=True)
        t = {key: statistics.median(r[0] for r in values) for key, values in runs.items()}
        peak = {key: max(r[1] for r in values) for key, values in runs.items()}
        print(f"list: 100 repositories ({sum(sizes) / MB:.0f} MB), round trip {2 * self.delay_ms} ms")
        for n in (1, 8):
            for mode in ("file", "stream"):
                print(f"  N = {n}  {mode:<7} {t[mode, n]:7.2f} s   peak RSS {peak[mode, n] / MB:6.1f} MB")
            change = t["stream", n] / t["file", n] - 1
            self.rows.append((f"list of 100 at N={n}, streamed vs file (s)", t["stream", n], t["file", n],
                              "within 5 %"))
            self.goal(change <= 0.05, f"N = {n}: streamed takes {change * 100:+.1f} % of the scratch-file time (<= +5 %)")

    def memory(self):
        sink = Sink(self.sink_binary, self.cert, extra=["-list", self.list_file("m", [200 * MiB] * 8)])
        try:
            peak = max(self.invoke(sink.proxy, 8, REPOMIRROR_CONCURRENCY=8, REPOMIRROR_STREAM="true")[1]
                       for _ in range(self.runs))
        finally:
            sink.stop()
        print(f"memory: 8 archives of 200 MiB streamed at N = 8: peak RSS {peak / MB:.1f} MB")
        self.rows.append(("8 x 200 MiB streamed at N=8, peak RSS MB", peak / MB, RSS_BOUND_N8 / MB,
                          f"<= {RSS_BOUND_N8 / MB:.0f} MB"))
        self.goal(peak <= RSS_BOUND_N8, f"peak RSS {peak / MB:.1f} MB (<= {RSS_BOUND_N8 / MB:.0f} MB, README's bound)")

    def run(self, only):
        if "large" in only:
            self.large()
        if "list" in only:
            self.listed()
        if "memory" in only:
            self.memory()
        print(f"goals: {sum(self.goals)} of {len(self.goals)} met")


def main():
    def run(args, build_dir, workdir):
        bench = Bench(build_dir, args.runs, args.delay_ms, workdir)
        bench.run(set(args.only.split(",")))
        return bench.rows

    def arguments(parser):
        parser.add_argument("--delay-ms", type=int, default=10)
        parser.add_argument("--only", default="large,list,memory")

    bench_main(__doc__, "rm-bench-stream-", arguments, run)


if __name__ == "__main__":
    main()
