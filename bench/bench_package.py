#!/usr/bin/env python3
"""The Lambda package's size and cold start, beside the same binary run from the build tree.

    bench/bench_package.py [BUILD_DIR] [--zip FILE] [--runs N] [--rows]

BUILD_DIR (default build/release) holds bootstrap; --zip names its package (default: built
from it by packaging/build.sh into a temporary directory). The package is unpacked into a
root laid out like Amazon Linux (harness.package), with no /lib and no /usr/lib, and
started there under chroot with the environment Lambda gives a function, so it runs on
its own loader and libraries. Measured over loopback, runs of the two alternating:

  cold start   from the moment before exec to the arrival of the first GET of "next" at a
               raw-socket listener in this script (median and p90 over --runs runs; the
               program is killed after the GET): the unpacked package's /var/task/bootstrap
               beside BUILD_DIR/bootstrap on the machine's own loader and libraries
  size         function.zip, and the packaged bootstrap unpacked (its debug sections kept
               for the abort's stack frames)

The goals: the package starts within 5 ms, and function.zip is at most 9 MB. chroot needs
root; without it the bench says so and exits 0.

--rows also prints "ROW<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>goal" for scripts/bench.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from bench_runtime import PREFIX, read_request  # noqa: E402
from harness.package import LAMBDA_ENV, TASK_ROOT, build, make_root  # noqa: E402

MB = 1000 * 1000
ZIP_GOAL = 9 * MB
START_GOAL_MS = 5.0


def cold_start(program, listener, root=None):
    """Milliseconds from just before exec of program (inside root when given) to the
    arrival of its first GET of "next"."""
    read_end, write_end = os.pipe()

    def before_exec():
        if root is not None:
            os.chroot(root)
            os.chdir("/")
        os.write(write_end, b"%d" % time.monotonic_ns())

    env = {**LAMBDA_ENV, "AWS_LAMBDA_RUNTIME_API": "127.0.0.1:%d" % listener.getsockname()[1]}
    proc = subprocess.Popen([program], env=env, preexec_fn=before_exec, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
    os.close(write_end)
    try:
        conn, _ = listener.accept()
        with conn:
            line, _, _ = read_request(conn, b"")
            arrived = time.monotonic_ns()
        if line is None or not line.startswith(b"GET " + PREFIX + b"next"):
            raise RuntimeError(f"{program}: unexpected first request {line!r}")
        with os.fdopen(read_end, "rb") as r:
            started = int(r.read())
    finally:
        proc.kill()
        proc.wait()
    return (arrived - started) / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--zip", help="the package of BUILD_DIR/bootstrap (default: built here)")
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--rows", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("bench_package: skipped, chroot needs root")
        return
    bootstrap = os.path.join(args.build_dir, "bootstrap")
    if not os.access(bootstrap, os.X_OK):
        sys.exit(f"bench_package: {bootstrap} is missing; build the release preset first")

    workdir = tempfile.mkdtemp(prefix="rm-bench-package-")
    try:
        zip_path = args.zip or os.path.join(workdir, "function.zip")
        if not args.zip:
            build(bootstrap, zip_path)
        ca = harness.TestCA(os.path.join(workdir, "ca"))
        root = make_root(zip_path, workdir, ca.ca_path)
        packaged = TASK_ROOT + "/bootstrap"
        unpacked = os.path.getsize(os.path.join(root, packaged.lstrip("/")))
        starts = {"package": [], "build tree": []}
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        listener.settimeout(10)  # a program that dies before connecting must not hang the bench
        with listener:
            cold_start(packaged, listener, root)  # warm the page cache
            cold_start(bootstrap, listener)
            for _ in range(args.runs):
                starts["package"].append(cold_start(packaged, listener, root))
                starts["build tree"].append(cold_start(bootstrap, listener))
        size = os.path.getsize(zip_path)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"function.zip {size / MB:.2f} MB (goal <= {ZIP_GOAL / MB:.0f} MB); "
          f"bootstrap unpacked {unpacked / MB:.2f} MB")
    print(f"cold start, exec to first GET of next (median / p90 over {args.runs} runs)")
    medians = {}
    for name, samples in starts.items():
        samples.sort()
        medians[name] = statistics.median(samples)
        print(f"  {name:<12} {medians[name]:7.2f} ms / {samples[int(len(samples) * 0.9)]:6.2f} ms")
    ours, reference = medians["package"], medians["build tree"]
    print(f"  ratio {ours / reference:.2f}")
    if args.rows:
        print(f"ROW\tcold start, function.zip in chroot\t{ours:.2f} ms\t{reference:.2f} ms"
              f"\t{ours / reference:.2f}\t<= {START_GOAL_MS:.0f} ms")
        print(f"ROW\tfunction.zip size\t{size / MB:.2f} MB\t{ZIP_GOAL / MB:.2f} MB\t{size / ZIP_GOAL:.2f}\t<= 1")


if __name__ == "__main__":
    main()
