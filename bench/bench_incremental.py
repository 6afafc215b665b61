#!/usr/bin/env python3
"""Incremental mirroring: a second run over a list whose repositories mostly did not
move, against the first run that stores them all, side by side in one run.

    bench/bench_incremental.py [BUILD_DIR] [--runs N] [--concurrency N ...] [--rows]

BUILD_DIR (default build/release) holds bootstrap. The e2e harness's peers serve it: moto
as S3 behind TLS and the CONNECT proxy, and a model of GitHub (harness.fake_github) whose
zipballs carry their commit as the zip comment. The list is 100 repositories: 80 of 50 KB,
15 of 5 MB and 5 of 40 MB. Each round mirrors the list once with
REPOMIRROR_SKIP_UNCHANGED=true into an empty bucket (the first run: every archive and
marker stored), moves the heads of 5 repositories (one of each size class and three of
50 KB), and mirrors the list again (the second run). Reported: the median wall time of
each run over --runs rounds, their ratio (goal: at most 0.15) and the archives the second
run stored (goal: exactly the 5 moved), at each --concurrency (default 1 and 8). Also
timed: the 5 moved repositories mirrored alone, the part of the second run that no
skipping can save, and from it what each unchanged repository costs. The goal
is printed as a PASS or MISS line; the exit status is 0 whenever the measurements ran.
The peers are Python (moto checks every signature), so an unchanged repository's two small
requests cost more here than against S3 and GitHub; no delay is added to any connection.

--rows also prints "ROW<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>goal" for scripts/bench.
"""

import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness.fake_github import FakeGitHub  # noqa: E402
from harness.function import invoke  # noqa: E402

KB, MB = 1000, 1000 * 1000
SIZES = [50 * KB] * 80 + [5 * MB] * 15 + [40 * MB] * 5
MOVED = (0, 40, 79, 80, 95)  # three of 50 KB, one of 5 MB, one of 40 MB
GOAL = 0.15


def archive_keys(stack, owner):
    return {k for k in stack.list_objects(harness.DEFAULT_BUCKET) if k.startswith(owner + "/") and k.endswith(".zip")}


def timed_run(stack, urls, env):
    start = time.perf_counter()
    run = invoke(stack, {"urls": urls}, timeout=600, **env)
    elapsed = time.perf_counter() - start
    if [r.kind for r in run.reports] != ["response"]:
        raise SystemExit(f"the run failed: {run.reports!r}\n{run.stderr}")
    return elapsed, run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--concurrency", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--rows", action="store_true")
    args = parser.parse_args()
    os.environ["REPOMIRROR_BIN_DIR"] = os.path.abspath(args.build)
    with harness.Stack() as stack:
        stack.create_bucket(harness.DEFAULT_BUCKET)
        for concurrency in args.concurrency:
            measure(stack, args.runs, concurrency, args.rows)
    return 0


def measure(stack, runs, concurrency, rows):
    env = {"REPOMIRROR_SKIP_UNCHANGED": "true", "REPOMIRROR_CONCURRENCY": str(concurrency)}
    firsts, seconds, stored, floors = [], [], [], []
    for round_number in range(runs):
        owner = f"bench-incr-{os.getpid()}-{concurrency}-{round_number}"
        github = FakeGitHub(owner).install(stack)
        names = [f"r{i:03d}" for i in range(len(SIZES))]
        for name, size in zip(names, SIZES):
            github.add(name, size=size)
            github.archive(name)  # the archives are made before the clock runs
        urls = [f"https://github.com/{owner}/{n}" for n in names]

        first, _ = timed_run(stack, urls, env)
        before = archive_keys(stack, owner)
        for i in MOVED:
            github.move(names[i])
            github.archive(names[i])
        second, run = timed_run(stack, urls, env)
        new = archive_keys(stack, owner) - before
        unchanged = sum(line.startswith("unchanged since ") for line in run.lines)
        if {k.split("/")[1] for k in new} != {names[i] for i in MOVED}:
            raise SystemExit(f"the second run stored {sorted(new)}, not the {len(MOVED)} moved")
        # The floor: the moved repositories alone, mirrored in full as the second run must.
        floor, _ = timed_run(stack, [urls[i] for i in MOVED], {"REPOMIRROR_CONCURRENCY": str(concurrency)})
        print(f"N={concurrency} round {round_number + 1}: first {first:.2f} s ({len(before)} archives), "
              f"second {second:.2f} s ({len(new)} archives, {unchanged} unchanged); the {len(MOVED)} moved alone "
              f"{floor:.2f} s, so {(second - floor) / unchanged * 1000:.1f} ms per unchanged repository")
        firsts.append(first)
        seconds.append(second)
        floors.append(floor)
        stored.append(len(new))
        for key in stack.list_objects(harness.DEFAULT_BUCKET):  # keep moto's memory flat
            if key.startswith(owner + "/"):
                stack.s3.delete_object(Bucket=harness.DEFAULT_BUCKET, Key=key)
        stack.clear_fakes()

    first, second = statistics.median(firsts), statistics.median(seconds)
    ratio = second / first
    floor = statistics.median(floors)
    print(f"  {'PASS' if ratio <= GOAL else 'MISS'}  N={concurrency}: second run {second:.2f} s / first run "
          f"{first:.2f} s = {ratio:.3f} (goal <= {GOAL}); the second run stored {max(stored)} archives; "
          f"the moved alone take {floor / first:.3f} of the first run")
    if rows:
        print(f"ROW\tsecond run, 5 of 100 moved, N={concurrency} (s)\t{second:.3f}\t{first:.3f}\t{ratio:.3f}\t<= {GOAL}")

if __name__ == "__main__":
    sys.exit(main())
