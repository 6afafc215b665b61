#!/usr/bin/env python3
"""Runtime client start-up and loop cost, side by side with a minimal libcurl client.

    bench/bench_runtime.py [BUILD_DIR] [--runs N] [--invocations N] [--rounds N] [--rows]

BUILD_DIR (default build/release) holds bootstrap, tests/runtime_probe and bench/
minimal_runtime, socket_runtime and runtime_host. Measured over loopback:

  cold start   from posix_spawn of the program to the arrival of its first GET of "next"
               at a raw-socket listener in this script (median and p90 over --runs runs;
               the program is killed after the GET)
  loop         receive, call, report "null" against bench/runtime_host (a fake Runtime
               API in C++: one thread, blocking sockets): the wall time of --invocations
               invocations on one kept-alive connection divided by their number, median
               of --rounds rounds; the CPU time the client process used per invocation
               (its start-up included, which is small over that many invocations); and
               the CPU time the host used per invocation over the same span. Host and
               client run on one CPU (--cpu, default the last one this script may use):
               on this machine's virtual CPUs each wake-up of a process on another, idle,
               CPU costs tens of microseconds, and where the scheduler puts the two
               processes swung the wall time between 60 and 330 us per invocation for
               the same client; --no-pin measures that way

The figures of the minimal client (bench/minimal_runtime.cpp: one easy handle, GET, POST,
nothing checked) are the floor for a libcurl client; the ratio column is ours / minimal.
Two more figures show that the host is not what is measured: its CPU per invocation
beside our client's, and the wall time of bench/socket_runtime.cpp, the same exchanges on
one blocking socket with no HTTP library, which is what the host and the loopback device
cost together.
"""

import argparse
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import time

PREFIX = b"/2018-06-01/runtime/invocation/"
HEADER_END = b"\r\n\r\n"
# Bound on the host's start and on one loop measurement; a round takes well under a second.
HOST_TIMEOUT = 60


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


def loop_cost(program, host, invocations):
    """Microseconds per invocation of program's receive-call-report loop against host:
    (wall, client CPU, host CPU)."""
    with subprocess.Popen([host, str(invocations)], stdout=subprocess.PIPE) as server:
        try:
            ready, _, _ = select.select([server.stdout], [], [], HOST_TIMEOUT)
            line = server.stdout.readline().decode() if ready else ""
            if not line.startswith("PORT "):
                raise RuntimeError(f"{host} did not start")
            pid = spawn(program, "127.0.0.1:" + line.split()[1])
            try:
                out, _ = server.communicate(timeout=HOST_TIMEOUT)
            finally:
                cpu = reap(pid)
        except BaseException:
            server.kill()
            raise
    if server.returncode != 0:
        raise RuntimeError(f"{host} failed with {program}")
    figures = dict(line.split() for line in out.decode().splitlines())
    return (int(figures["WALL_NS"]) / 1e3 / invocations, cpu * 1e6 / invocations,
            int(figures["CPU_NS"]) / 1e3 / invocations)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("build_dir", nargs="?", default=os.path.join(root, "build", "release"))
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--invocations", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=7, help="loop measurements per program")
    parser.add_argument("--cpu", type=int, help="the CPU of the loop measurement")
    parser.add_argument("--no-pin", action="store_true", help="let the scheduler place host and client")
    parser.add_argument("--rows", action="store_true", help="also print ROW lines for scripts/bench")
    args = parser.parse_args()

    programs = {"minimal_runtime": os.path.join(args.build_dir, "bench", "minimal_runtime"),
                "bootstrap": os.path.join(args.build_dir, "bootstrap"),
                "runtime_probe": os.path.join(args.build_dir, "tests", "runtime_probe")}
    socket_client = os.path.join(args.build_dir, "bench", "socket_runtime")
    host = os.path.join(args.build_dir, "bench", "runtime_host")
    for path in [*programs.values(), socket_client, host]:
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
    loops = {"minimal_runtime": [], "runtime_probe": [], "socket_runtime": []}
    clients = {"minimal_runtime": programs["minimal_runtime"], "runtime_probe": programs["runtime_probe"],
               "socket_runtime": socket_client}
    allowed = os.sched_getaffinity(0)
    cpu = max(allowed) if args.cpu is None else args.cpu
    if not args.no_pin:
        os.sched_setaffinity(0, {cpu})  # inherited by host and client
    try:
        for _ in range(args.rounds):
            for name, path in clients.items():
                loops[name].append(loop_cost(path, host, args.invocations))
    finally:
        os.sched_setaffinity(0, allowed)
    base = statistics.median(starts["minimal_runtime"])
    print(f"cold start, exec to first GET of next (median / p90 over {args.runs} runs)")
    for name, samples in starts.items():
        samples.sort()
        median, p90 = statistics.median(samples), samples[int(len(samples) * 0.9)]
        ratio = "" if name == "minimal_runtime" else f"   ratio {median / base:5.2f}"
        print(f"  {name:<16} {median:7.2f} ms / {p90:6.2f} ms{ratio}")
    placement = "placed by the scheduler" if args.no_pin else f"host and client on CPU {cpu}"
    print(f"loop, receive + call + report null, per invocation, against bench/runtime_host, {placement} "
          f"(median of {args.rounds} rounds of {args.invocations} invocations)")
    print(f"  {'':<16} {'wall':>9} {'client CPU':>12} {'host CPU':>10}")
    loop = {name: [statistics.median(sample[i] for sample in samples) for i in range(3)]
            for name, samples in loops.items()}
    base_wall, base_cpu, _ = loop["minimal_runtime"]
    for name, (wall, cpu, host_cpu) in loop.items():
        ratio = "" if name != "runtime_probe" else f"   ratio {wall / base_wall:5.2f} / {cpu / base_cpu:5.2f}"
        print(f"  {name:<16} {wall:6.1f} us {cpu:9.1f} us {host_cpu:7.1f} us{ratio}")
    probe_wall, probe_cpu, probe_host = loop["runtime_probe"]
    socket_wall = loop["socket_runtime"][0]
    print(f"  host check: the host's CPU is {probe_host / probe_cpu:.2f} of runtime_probe's; a socket-only "
          f"client takes {socket_wall:.1f} us, {socket_wall / probe_wall:.2f} of runtime_probe's wall")
    if args.rows:
        boot = statistics.median(starts["bootstrap"])
        print(f"ROW\tcold start, exec to GET next\t{boot:.2f} ms\t{base:.2f} ms\t{boot / base:.2f}\t<= 5 ms")
        print(f"ROW\tloop per invocation (wall)\t{probe_wall:.0f} us\t{base_wall:.0f} us"
              f"\t{probe_wall / base_wall:.2f}\t<= 200 us")
        print(f"ROW\tloop per invocation (client CPU)\t{probe_cpu:.0f} us\t{base_cpu:.0f} us"
              f"\t{probe_cpu / base_cpu:.2f}\t-")
        # The host's share: ours is the host's CPU, the reference our client's.
        print(f"ROW\tloop host CPU / our client CPU\t{probe_host:.0f} us\t{probe_cpu:.0f} us"
              f"\t{probe_host / probe_cpu:.2f}\t-")
        # The wall time of the host and loopback alone: a client with no HTTP library.
        print(f"ROW\tloop wall, socket-only client\t{socket_wall:.0f} us\t{probe_wall:.0f} us"
              f"\t{socket_wall / probe_wall:.2f}\t-")


if __name__ == "__main__":
    main()
