#!/usr/bin/env python3
"""Runtime client start-up and loop cost, side by side with a minimal libcurl client.

    bench/bench_runtime.py [BUILD_DIR] [--runs N] [--invocations N]

BUILD_DIR (default build/release) holds bootstrap, tests/runtime_probe and
bench/minimal_runtime. Measured over loopback against a raw-socket fake Runtime API:

  cold start   from posix_spawn of the program to the arrival of its first GET of "next"
               (median and p90 over --runs runs; the program is killed after the GET)
  loop         receive, call, report "null": the wall time of --invocations invocations
               on one kept-alive connection divided by their number, median of --rounds
               rounds, and the CPU time the client process used per invocation (its
               start-up included, which is small over that many invocations); the fake
               host's share of the wall time is the same in both rows

The figures of the minimal client (bench/minimal_runtime.cpp: one easy handle, GET, POST,
nothing checked) are the floor; the ratio column is ours / minimal.
"""

import argparse
import os
import signal
import socket
import statistics
import sys
import time

PREFIX = b"/2018-06-01/runtime/invocation/"
HEADER_END = b"\r\n\r\n"


def read_request(conn, pending):
    """One request from conn as (request line, body), with `pending` the bytes read ahead."""
    while HEADER_END not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None, pending
        pending += chunk
    head, _, rest = pending.partition(HEADER_END)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None, b""
        rest += chunk
    return head.split(b"\r\n", 1)[0], rest[:length], rest[length:]


def invocation_answer(index, payload=b"{}"):
    deadline = int(time.time() * 1000) + 60_000
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            b"Lambda-Runtime-Aws-Request-Id: req-%d\r\nLambda-Runtime-Deadline-Ms: %d\r\n"
            b"Lambda-Runtime-Trace-Id: Root=1-5759e988-bd862e3fe1be46a994272793;Sampled=1\r\n"
            b"Lambda-Runtime-Invoked-Function-Arn: arn:aws:lambda:us-east-1:123456789012:function:f\r\n"
            b"Content-Length: %d\r\n\r\n" % (index, deadline, len(payload))) + payload


ACCEPTED = b"HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"status\":\"OK\"}\n"


def spawn(program, address, handler="quiet"):
    env = {"PATH": "/usr/bin:/bin", "AWS_LAMBDA_RUNTIME_API": address, "REPOMIRROR_PROBE_HANDLER": handler}
    devnull = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
               (os.POSIX_SPAWN_DUP2, devnull, 2)]
    try:
        return os.posix_spawn(program, [program], env, file_actions=actions)
    finally:
        os.close(devnull)


def reap(pid):
    """Kills and reaps pid; the CPU seconds (user + system) it used."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_utime + usage.ru_stime


def cold_start(program, listener):
    """Milliseconds from the spawn of program to the arrival of its first GET of "next"."""
    address = "127.0.0.1:%d" % listener.getsockname()[1]
    started = time.perf_counter_ns()
    pid = spawn(program, address)
    try:
        conn, _ = listener.accept()
        with conn:
            line, _, _ = read_request(conn, b"")
            arrived = time.perf_counter_ns()
            if line is None or not line.startswith(b"GET " + PREFIX + b"next"):
                raise RuntimeError(f"{program}: unexpected first request {line!r}")
    finally:
        reap(pid)
    return (arrived - started) / 1e6


def loop_cost(program, listener, invocations):
    """Milliseconds per invocation of program's receive-call-report loop: (wall, client CPU)."""
    address = "127.0.0.1:%d" % listener.getsockname()[1]
    answers = [invocation_answer(i) for i in range(invocations)]
    pid = spawn(program, address)
    try:
        conn, _ = listener.accept()
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pending = b""
            first = None
            for i in range(invocations):
                line, _, pending = read_request(conn, pending)
                if line is None or not line.startswith(b"GET "):
                    raise RuntimeError(f"{program}: expected a receive, got {line!r}")
                if first is None:
                    first = time.perf_counter_ns()
                conn.sendall(answers[i])
                line, body, pending = read_request(conn, pending)
                if line is None or not line.startswith(b"POST " + PREFIX + b"req-%d/response" % i) or body != b"null":
                    raise RuntimeError(f"{program}: unexpected report {line!r} {body!r}")
                conn.sendall(ACCEPTED)
            line, _, pending = read_request(conn, pending)  # the next receive: the last report is done
            finished = time.perf_counter_ns()
    except BaseException:
        reap(pid)
        raise
    cpu = reap(pid)
    return (finished - first) / 1e6 / invocations, cpu * 1000 / invocations


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("build_dir", nargs="?", default=os.path.join(root, "build", "release"))
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--invocations", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5, help="loop measurements per program")
    parser.add_argument("--rows", action="store_true", help="also print ROW lines for scripts/bench")
    args = parser.parse_args()

    programs = {"minimal_runtime": os.path.join(args.build_dir, "bench", "minimal_runtime"),
                "bootstrap": os.path.join(args.build_dir, "bootstrap"),
                "runtime_probe": os.path.join(args.build_dir, "tests", "runtime_probe")}
    for path in programs.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"bench_runtime: {path} is missing; build the release preset first")

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(10)  # a program that dies before connecting must not hang the bench
    with listener:
        # Runs alternate between the programs, so that a change in the machine's load
        # during the bench falls on all of them alike.
        starts = {name: [] for name in programs}
        for path in programs.values():  # warm the page cache
            cold_start(path, listener)
        for _ in range(args.runs):
            for name, path in programs.items():
                starts[name].append(cold_start(path, listener))
        loops = {name: [] for name in ("minimal_runtime", "runtime_probe")}
        for _ in range(args.rounds):
            for name in loops:
                loops[name].append(loop_cost(programs[name], listener, args.invocations))

    base = statistics.median(starts["minimal_runtime"])
    print(f"cold start, exec to first GET of next (median / p90 over {args.runs} runs)")
    for name, samples in starts.items():
        samples.sort()
        median, p90 = statistics.median(samples), samples[int(len(samples) * 0.9)]
        ratio = "" if name == "minimal_runtime" else f"   ratio {median / base:5.2f}"
        print(f"  {name:<16} {median:7.2f} ms / {p90:6.2f} ms{ratio}")
    print(f"loop, receive + call + report null, per invocation "
          f"(median of {args.rounds} rounds of {args.invocations} invocations)")
    print(f"  {'':<16} {'wall':>9} {'client CPU':>12}")
    base_wall = statistics.median(wall for wall, _ in loops["minimal_runtime"])
    base_cpu = statistics.median(cpu for _, cpu in loops["minimal_runtime"])
    for name, samples in loops.items():
        wall = statistics.median(w for w, _ in samples)
        cpu = statistics.median(c for _, c in samples)
        ratio = "" if name == "minimal_runtime" else f"   ratio {wall / base_wall:5.2f} / {cpu / base_cpu:5.2f}"
        print(f"  {name:<16} {wall * 1000:6.1f} us {cpu * 1000:9.1f} us{ratio}")
    if args.rows:
        boot = statistics.median(starts["bootstrap"])
        probe_cpu = statistics.median(c for _, c in loops["runtime_probe"])
        probe_wall = statistics.median(w for w, _ in loops["runtime_probe"])
        print(f"ROW\tcold start, exec to GET next\t{boot:.2f} ms\t{base:.2f} ms\t{boot / base:.2f}\t<= 5 ms")
        print(f"ROW\tloop per invocation (wall)\t{probe_wall * 1000:.0f} us\t{base_wall * 1000:.0f} us"
              f"\t{probe_wall / base_wall:.2f}\t<= 200 us")
        print(f"ROW\tloop per invocation (CPU)\t{probe_cpu * 1000:.0f} us\t{base_cpu * 1000:.0f} us"
              f"\t{probe_cpu / base_cpu:.2f}\t-")


if __name__ == "__main__":
    main()
