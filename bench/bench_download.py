#!/usr/bin/env python3
"""Download throughput, peak memory and start-up to the first HTTPS answer of our HTTP
client (tests/http_driver over net::defaultClient()), side by side with the curl CLI.

    bench/bench_download.py [BUILD_DIR] [--size-mib N] [--runs N] [--starts N] [--rows]
                            [--compare DRIVER] [--starts-only]

BUILD_DIR (default build/release) holds tests/http_driver. A local nginx (Debian
nginx-light) is started on loopback with a certificate made for the run, its prefix in a
temporary directory, and stopped at the end. Measured:

  download     GET of an N MiB body (default 512) into a file in /tmp, by http_driver --out
               and by curl -o on the same URL and file system, the two tools alternating and
               each run starting after a sync: throughput (median and best of --runs runs,
               the medians compared) and peak RSS
  first answer from exec to the first HTTPS answer of a small file (median over --starts
               runs), with the system's roots and the run's certificate as a hashed directory
               (SSL_CERT_DIR; curl --capath, with --cacert naming the one certificate so that
               it parses no bundle) and as one bundle file (SSL_CERT_FILE / curl --cacert); the
               runs of all tools take turns, so each sees the same machine load. The bundle
               file's cost over the hashed directory is a figure of its own (goal <= 5 ms)
  reconnects   20 requests to a server that closes every connection, with one bundle file:
               how often the roots were parsed, and the cost of each extra connection

--compare DRIVER also measures the first answer with another http_driver (say, a build of an
earlier commit) in the same turns, shown beside ours; --starts-only measures the first
answer alone.

--rows also prints each figure as "ROW<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>goal"
for scripts/bench.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SYSTEM_BUNDLES = ("/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt")
SYSTEM_DIR = "/etc/ssl/certs"
RECONNECTS = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tempfile.gettempdir()}
    env.update(extra)
    return env


def peak_rss_kib(pid):
    """VmHWM of a running process in KiB, or None once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run_measured(args, env):
    """Runs args to completion; (wall seconds, peak RSS in KiB, stdout). The peak is the
    process's own high-water mark, polled until it exits (rusage would report the forking
    Python parent's size for a small child)."""
    start = time.perf_counter()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(args, env=env, stdout=out, stderr=err)
        peak = 0
        while proc.poll() is None:
            peak = max(peak, peak_rss_kib(proc.pid) or 0)
            time.sleep(0.005)
        elapsed = time.perf_counter() - start
        out.seek(0)
        err.seek(0)
        text, error = out.read().decode(), err.read().decode()
    if proc.returncode != 0:
        sys.exit(f"bench_download: {args[0]} failed ({proc.returncode}): {text} {error}")
    return elapsed, peak, text


def time_to_first_line(args, env):
    """Milliseconds from spawning args to the first line on its stdout (the answer)."""
    start = time.perf_counter()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline()
    elapsed = (time.perf_counter() - start) * 1000
    proc.stdout.close()
    proc.wait()
    if not line.startswith((b"status: 200", b"200")):
        sys.exit(f"bench_download: {args[0]} gave {line!r}")
    return elapsed


class Nginx:
    """nginx on two loopback ports: `port` keeps connections alive (HTTP/2 and HTTP/1.1),
    `closing_port` closes each after one answer."""

    def __init__(self, workdir, root, cert, key):
        self.port, self.closing_port = free_port(), free_port()
        prefix = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    sendfile on;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets off;
    root {root};
    server {{ listen 127.0.0.1:{self.port} ssl http2; keepalive_requests 100000; }}
    server {{ listen 127.0.0.1:{self.closing_port} ssl; keepalive_timeout 0; }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.closing_port), timeout=1).close()
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    sys.exit("bench_download: nginx did not start: " + self.proc.stderr.read().decode())
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def make_certificate(workdir):
    cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=bench.local",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


def make_roots(workdir, cert):
    """The system's roots plus the run's certificate, as one bundle and as a hashed directory."""
    system_bundle = next((p for p in SYSTEM_BUNDLES if os.path.exists(p)), None)
    if system_bundle is None:
        sys.exit("bench_download: no system CA bundle found")
    bundle = os.path.join(workdir, "bundle.pem")
    with open(bundle, "wb") as out:
        for path in (system_bundle, cert):
            with open(path, "rb") as f:
                out.write(f.read())
    hashed = os.path.join(workdir, "hashed")
    os.makedirs(hashed)
    for name in os.listdir(SYSTEM_DIR):
        if name.endswith((".pem", ".crt")) and name != os.path.basename(system_bundle):
            source = os.path.realpath(os.path.join(SYSTEM_DIR, name))
            if os.path.isfile(source):
                os.symlink(source, os.path.join(hashed, name))
    shutil.copy(cert, os.path.join(hashed, "bench.pem"))
    subprocess.run(["openssl", "rehash", hashed], check=True, capture_output=True)
    count = sum(1 for n in os.listdir(hashed) if "." in n and n.split(".")[0].isalnum() and len(n.split(".")[0]) == 8)
    return bundle, hashed, count


def main():
    root_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?", default=os.path.join(root_dir, "build", "release"))
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--starts", type=int, default=30)
    parser.add_argument("--rows", action="store_true")
    parser.add_argument("--compare", metavar="DRIVER")
    parser.add_argument("--starts-only", action="store_true")
    args = parser.parse_args()
    driver = os.path.join(args.build_dir, "tests", "http_driver")
    if not os.access(driver, os.X_OK):
        sys.exit(f"bench_download: {driver} not built")

    workdir = tempfile.mkdtemp(prefix="rm-bench-dl-")
    scratch = tempfile.mkdtemp(prefix="rm-bench-dl-out-", dir="/tmp")
    nginx = None
    try:
        www = os.path.join(workdir, "www")
        os.makedirs(www)
        size = args.size_mib << 20
        block = os.urandom(1 << 20)
        with open(os.path.join(www, "big.bin"), "wb") as f:
            for _ in range(args.size_mib):
                f.write(block)
        with open(os.path.join(www, "small.txt"), "wb") as f:
            f.write(b"small answer\n")
        cert, key = make_certificate(workdir)
        bundle, hashed, hashed_count = make_roots(workdir, cert)
        nginx = Nginx(workdir, www, cert, key)
        base = f"https://127.0.0.1:{nginx.port}"
        closing = f"https://127.0.0.1:{nginx.closing_port}"

        # Download: alternate the tools so both see the same page cache and machine load.
        out = os.path.join(scratch, "download.bin")
        if args.starts_only:
            args.runs = 0
        ours_env = clean_env(SSL_CERT_FILE=cert)
        ours, theirs = [], []
        protocol = ""
        for _ in range(args.runs):
            os.sync()  # start each run with no write-back of the previous one pending
            seconds, rss, text = run_measured([driver, "--out", out, f"{base}/big.bin"], ours_env)
            if os.path.getsize(out) != size:
                sys.exit("bench_download: http_driver wrote a short file")
            protocol = next((l.split(": ", 1)[1] for l in text.splitlines() if l.startswith("protocol: ")), "?")
            ours.append((size / seconds, rss))
            os.unlink(out)
            os.sync()
            seconds, rss, _ = run_measured(["curl", "-sS", "--cacert", cert, "-o", out, f"{base}/big.bin"],
                                           clean_env())
            theirs.append((size / seconds, rss))
            os.unlink(out)
        if not args.starts_only:
            ours_rate = statistics.median(r for r, _ in ours)
            curl_rate = statistics.median(r for r, _ in theirs)
            ours_best = max(r for r, _ in ours)
            curl_best = max(r for r, _ in theirs)
            ours_rss = max(m for _, m in ours) / 1024
            curl_rss = max(m for _, m in theirs) / 1024

        # Exec to the first HTTPS answer: every tool and root source in turn, round after
        # round, so a change of machine load falls on all of them alike.
        small = f"{base}/small.txt"
        curl_small = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}\n"]
        variants = {
            "ours_dir": ([driver, small], clean_env(SSL_CERT_DIR=hashed)),
            "ours_file": ([driver, small], clean_env(SSL_CERT_FILE=bundle)),
            "curl_dir": (curl_small + ["--cacert", cert, "--capath", hashed, small], clean_env()),
            "curl_file": (curl_small + ["--cacert", bundle, small], clean_env()),
        }
        if args.compare:
            variants["other_dir"] = ([args.compare, small], clean_env(SSL_CERT_DIR=hashed))
            variants["other_file"] = ([args.compare, small], clean_env(SSL_CERT_FILE=bundle))
        times = {name: [] for name in variants}
        for _ in range(args.starts):
            for name, (cmd, env) in variants.items():
                times[name].append(time_to_first_line(cmd, env))
        first = {name: statistics.median(values) for name, values in times.items()}
        ours_dir, ours_file, curl_dir, curl_file = (first[n] for n in ("ours_dir", "ours_file", "curl_dir", "curl_file"))
        if args.starts_only:
            return report_starts(args, first, hashed_count)

        # Many connections, one bundle file: parsed once, and what each new connection costs.
        one = statistics.median(run_measured([driver, f"{closing}/small.txt"], clean_env(SSL_CERT_FILE=bundle))[0]
                                for _ in range(5))
        many_runs = [run_measured([driver, "--stats"] + [f"{closing}/small.txt"] * RECONNECTS,
                                  clean_env(SSL_CERT_FILE=bundle)) for _ in range(5)]
        many = statistics.median(r[0] for r in many_runs)
        parses = int(many_runs[0][2].rsplit("root-parses: ", 1)[1].split()[0])
        per_connection = (many - one) / (RECONNECTS - 1) * 1000
    finally:
        if nginx is not None:
            nginx.stop()
        shutil.rmtree(workdir, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)

    gb = 1e9
    print(f"download of {args.size_mib} MiB over {protocol} from nginx to /tmp (median / best of {args.runs} runs)")
    print(f"  {'http_driver':<12} {ours_rate / gb:6.3f} / {ours_best / gb:6.3f} GB/s   peak RSS {ours_rss:6.1f} MiB")
    print(f"  {'curl -o':<12} {curl_rate / gb:6.3f} / {curl_best / gb:6.3f} GB/s   peak RSS {curl_rss:6.1f} MiB")
    print(f"  throughput ratio {ours_rate / curl_rate:5.3f} (goal >= 0.95); peak RSS goal <= 32 MB")
    report_starts(args, first, hashed_count)
    print(f"{RECONNECTS} requests on {RECONNECTS} connections, one bundle file")
    print(f"  root parses {parses} (goal 1); each extra connection {per_connection:5.2f} ms")
    if args.rows:
        rows = [
            ("download throughput GB/s", ours_rate / gb, curl_rate / gb, ours_rate / curl_rate, ">= 0.95 x curl"),
            ("download peak RSS MiB", ours_rss, curl_rss, ours_rss / curl_rss, "<= 32 MB"),
            ("first answer, hashed dir ms", ours_dir, curl_dir, ours_dir / curl_dir, "<= 12 ms"),
            ("first answer, bundle file ms", ours_file, curl_file, ours_file / curl_file, "one parse"),
            ("first answer, bundle over dir ms", ours_file - ours_dir, curl_file - curl_dir,
             (ours_file - ours_dir) / (curl_file - curl_dir), "<= 5 ms"),
            (f"root parses, {RECONNECTS} connections", parses, 1, parses, "1"),
        ]
        for name, mine, ref, ratio, goal in rows:
            print(f"ROW\t{name}\t{mine:.3f}\t{ref:.3f}\t{ratio:.3f}\t{goal}")


def report_starts(args, first, hashed_count):
    print(f"exec to first HTTPS answer (median of {args.starts} runs each, in turns)")
    other = args.compare is not None
    head = f"  {'':32} {'http_driver':>11}"
    if other:
        head += f" {'--compare':>11}"
    print(head + f" {'curl':>11}")
    for label, key, goal in ((f"hashed directory ({hashed_count} roots)", "dir", "(goal <= 12 ms)"),
                             ("one bundle file", "file", "")):
        line = f"  {label:32} {first['ours_' + key]:8.2f} ms"
        if other:
            line += f" {first['other_' + key]:8.2f} ms"
        print(line + f" {first['curl_' + key]:8.2f} ms   {goal}")
    line = f"  {'bundle file over directory':32} {first['ours_file'] - first['ours_dir']:8.2f} ms"
    if other:
        line += f" {first['other_file'] - first['other_dir']:8.2f} ms"
    print(line + f" {first['curl_file'] - first['curl_dir']:8.2f} ms   (goal <= 5 ms)")


if __name__ == "__main__":
    main()
