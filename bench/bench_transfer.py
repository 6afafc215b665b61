#!/usr/bin/env python3
"""Speed and memory of the function's three transfer paths, side by side with the tools a
user would otherwise pick, in one run.

    bench/bench_transfer.py [BUILD_DIR] [--runs N] [--only getobject,download,upload] [--rows]

BUILD_DIR (default build/release) holds bench/transfer_tool; bench/s3_sink is built there
from bench/s3_sink.go with `go build` when it is missing or older than its source. Every
peer speaks TLS under the real host names through a CONNECT proxy, and every client is
configured the same way (the test CA as its only trust, the proxy, static keys).

  getobject  GetObject of a 64 MiB object: `transfer_tool getobject` against `curl
             --aws-sigv4` fetching the same URL, both dropping the body; through the e2e
             harness (its Python CONNECT proxy, moto over TLS, signature checks on), and
             against the sink (its own proxy), which serves made-up objects faster
  download   a 1 GiB archive into /tmp: downloadFile (streamed to a temporary, renamed)
             against `curl -o` through the same proxy, and the design that holds the whole
             body in memory before writing it; through the harness (Python proxy and
             archive host) and through the sink as the archive host
  upload     1 GiB into the sink with 10 MiB parts: the upload manager against a reference
             uploader with the same wire pattern (this file's `reference-upload`: Python
             standard library, 5 threads, MD5 and SHA-256 of each part, http.client over
             TLS) and `aws s3 cp` (10 MiB parts, 5 requests in flight). The design's
             ceiling comes from two rates measured in the same run: MD5 + SHA-256 on one
             core (`transfer_tool digest`) and one TLS stream sending undigested parts
             (`transfer_tool send`); with W = min(5, cores) workers each digesting a part
             and then sending it, the ceiling is W / (1/digest + 1/send). The sink's own
             capacity is shown by curl sending 5 streams of parts, and by the CPU the
             sink spends during our upload. The upload manager's peak RSS is taken at
             100 MiB and at 1 GiB; a second sink that checks Content-MD5 verifies the parts.

Throughput is bytes over the wall time of the whole process (start-up included, alike for
every tool), the median of --runs runs taken in turn so that a change in the machine's
load falls on all tools alike; peak RSS is the process's ru_maxrss from wait4, the largest
of its runs. Outputs are removed and the page cache's dirty pages written back before each
download run. Scratch data lives in a /tmp directory removed at the end. Each goal is
printed as a PASS or MISS line; the exit status is 0 whenever the measurements ran. --rows
also prints each figure as "ROW<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>goal" for
scripts/bench.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import http.client
import json
import os
import queue
import re
import select
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

MiB = 1 << 20
GiB = 1 << 30
PART = 10 * MiB
WORKERS = 5
BUCKET = "bench-bucket"
REGION = "us-east-1"
ACCESS_KEY_ID = "AKIDBENCHEXAMPLE"
SECRET_ACCESS_KEY = "bench/secret/key"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
ARCHIVE_HOST = "codeload.github.com"
RSS_GOAL = 48 * 1000 * 1000  # bytes
RSS_FLAT = 4 * MiB  # "flat": the 1 GiB upload may use at most this much more than 100 MiB
SINK_START_TIMEOUT = 10.0
RUN_TIMEOUT = 120.0  # no single transfer here takes a tenth of this
TIME = "/usr/bin/time"  # GNU time, for the peak RSS


# --- the reference uploader (a child process of the bench: standard library only) --------

def _sigv4_headers(method, host, path, query, payload_hash, extra, now):
    """The headers of a SigV4-signed S3 request (all headers signed, the path used as is)."""
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    headers = {"host": host, "x-amz-date": amz_date, "x-amz-content-sha256": payload_hash}
    headers.update({k.lower(): v for k, v in extra.items()})
    names = sorted(headers)
    quote = lambda text: urllib.parse.quote(text, safe="-_.~")  # noqa: E731
    canonical_query = "&".join(sorted(f"{quote(k)}={quote(v)}" for k, v in query))
    canonical = "\n".join([method, path, canonical_query,
                           "".join(f"{k}:{headers[k].strip()}\n" for k in names), ";".join(names),
                           payload_hash])
    scope = f"{amz_date[:8]}/{REGION}/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + os.environ["AWS_SECRET_ACCESS_KEY"]).encode()
    for piece in (amz_date[:8], REGION, "s3", "aws4_request"):
        key = hmac.new(key, piece.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["authorization"] = (f"AWS4-HMAC-SHA256 Credential={os.environ['AWS_ACCESS_KEY_ID']}/{scope}, "
                                f"SignedHeaders={';'.join(names)}, Signature={signature}")
    del headers["host"]
    return headers


def reference_upload(path, bucket, key):
    """Multipart upload of path with PART-byte parts from WORKERS threads, each on its own
    kept-alive connection through HTTPS_PROXY; the whole part is read into memory, its MD5
    and SHA-256 computed, then sent (without "Expect: 100-continue": http.client cannot
    wait for it)."""
    proxy = urllib.parse.urlsplit(os.environ["HTTPS_PROXY"])
    host = f"{bucket}.s3.amazonaws.com"
    import ssl
    context = ssl.create_default_context(cafile=os.environ["AWS_CA_BUNDLE"])

    def connect():
        conn = http.client.HTTPSConnection(proxy.hostname, proxy.port, context=context, timeout=60)
        conn.set_tunnel(host, 443)
        return conn

    def call(conn, method, query, body=b"", extra=None):
        payload_hash = hashlib.sha256(body).hexdigest()
        headers = _sigv4_headers(method, host, "/" + key, query, payload_hash, extra or {},
                                 datetime.datetime.now(datetime.timezone.utc))
        target = "/" + key + ("?" + urllib.parse.urlencode(query) if query else "")
        conn.request(method, target, body=body, headers=headers)
        answer = conn.getresponse()
        data = answer.read()
        if answer.status != 200:
            raise RuntimeError(f"{method} {target}: {answer.status} {data[:300]!r}")
        return answer, data

    conn = connect()
    _, created = call(conn, "POST", [("uploads", "")])
    upload_id = re.search(rb"<UploadId>([^<]+)</UploadId>", created).group(1).decode()
    size = os.path.getsize(path)
    parts = queue.Queue()
    for number, offset in enumerate(range(0, size, PART), start=1):
        parts.put((number, offset))
    etags, failures = {}, []
    fd = os.open(path, os.O_RDONLY)

    def worker():
        own = connect()
        while not failures:
            try:
                number, offset = parts.get_nowait()
            except queue.Empty:
                return
            try:
                data = os.pread(fd, PART, offset)
                md5 = base64.b64encode(hashlib.md5(data).digest()).decode()
                answer, _ = call(own, "PUT", [("partNumber", str(number)), ("uploadId", upload_id)], data,
                                 {"Content-MD5": md5})
                etags[number] = answer.getheader("ETag")
            except Exception as e:  # noqa: BLE001 - the first failure ends the upload
                failures.append(e)

    threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    document = "<CompleteMultipartUpload>" + "".join(
        f"<Part><PartNumber>{n}</PartNumber><ETag>{etags[n]}</ETag></Part>" for n in sorted(etags)
    ) + "</CompleteMultipartUpload>"
    call(conn, "POST", [("uploadId", upload_id)], document.encode(), {"Content-Type": "application/xml"})
    print(f"bytes={size}")


# --- running and measuring -------------------------------------------------------------

class Run:
    def __init__(self, wall, rss, out):
        self.wall, self.rss, self.out = wall, rss, out

    def internal(self):
        """The "bytes=N seconds=S" line of transfer_tool: (bytes, seconds)."""
        found = re.search(r"bytes=(\d+) seconds=([\d.]+)", self.out)
        if not found:
            raise RuntimeError(f"no bytes/seconds line in {self.out!r}")
        return int(found.group(1)), float(found.group(2))


def measure(args, env):
    """Runs args to its end; its wall time, peak RSS in bytes and standard output.

    The peak RSS is GNU time's (%M): a child's ru_maxrss starts from the RSS of the
    process that forked it, so it must be a small one, not this interpreter."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r") as rss:
        started = time.perf_counter()
        proc = subprocess.Popen([TIME, "-f", "%M", "-o", rss.name, *args], env=env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        # A blocking wait: Popen.wait(timeout) polls in steps of up to 50 ms.
        timer = threading.Timer(RUN_TIMEOUT, proc.kill)
        timer.start()
        try:
            proc.wait()
        finally:
            timer.cancel()
        wall = time.perf_counter() - started
        out.seek(0)
        err.seek(0)
        text = out.read().decode(errors="replace")
        if proc.returncode != 0:
            raise RuntimeError(f"{' '.join(args[:3])} ... failed ({proc.returncode}): "
                               f"{err.read().decode(errors='replace')[-2000:]}")
        return Run(wall, int(rss.read().split()[-1]) * 1024, text)


class Contender:
    """One tool of a comparison: args, env, bytes it moves, and a step before each run."""

    def __init__(self, name, args, env, size, prepare=None):
        self.name, self.args, self.env, self.size, self.prepare = name, args, env, size, prepare
        self.runs = []

    @property
    def rate(self):
        return self.size / self.seconds / 1e9  # GB/s

    @property
    def seconds(self):
        return statistics.median(r.wall for r in self.runs)

    @property
    def best(self):
        return min(r.wall for r in self.runs)

    @property
    def rss(self):
        return max(r.rss for r in self.runs)


def compete(contenders, runs, between=None):
    """Runs every contender `runs` times, in turn."""
    for _ in range(runs):
        for c in contenders:
            if c.prepare:
                c.prepare()
            c.runs.append(measure(c.args, c.env))
            if between:
                between(c)
    return contenders


def print_table(title, contenders, reference=None):
    print(title)
    for c in contenders:
        ratio = ""
        if reference and c is not reference:
            ratio = f"  x{c.rate / reference.rate:5.2f} of {reference.name.split(':')[0]}"
        print(f"  {c.name:<34} {c.rate:6.3f} GB/s  {c.seconds:7.3f} s (best {c.best:6.3f} s)"
              f"  peak RSS {c.rss / 1e6:7.1f} MB{ratio}")


def print_rows(rows):
    """The figures (figure, ours, reference, goal) as scripts/bench reads them."""
    for figure, ours, reference, goal in rows:
        print(f"ROW\t{figure}\t{ours:.3f}\t{reference:.3f}\t{ours / reference:.3f}\t{goal}")


def invoke_once(args, env, out, payload=b"", timeout=600.0):
    """Runs args (bootstrap, perhaps under a wrapper) for one invocation with payload from a
    fake Runtime API host, its standard output into out: (the host's report, seconds from
    the start of the process to the report)."""
    from harness.runtime_api_host import RuntimeApiHost
    host = RuntimeApiHost()
    env = dict(env, AWS_LAMBDA_RUNTIME_API=host.address)
    started = time.perf_counter()
    proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
    try:
        host.queue("bench-1", payload=payload)
        (report,) = host.wait_reports(1, timeout=timeout)
        seconds = time.perf_counter() - started
    finally:
        host.stop()
        timer = threading.Timer(30, proc.kill)
        timer.start()
        proc.wait()
        timer.cancel()
    return report, seconds


def verdict(ok, text):
    print(f"  {'PASS' if ok else 'MISS'}  {text}")
    return ok


# --- peers ----------------------------------------------------------------------------

def build_sink(build_dir):
    root = os.path.dirname(os.path.abspath(__file__))
    source = os.path.join(root, "s3_sink.go")
    binary = os.path.join(build_dir, "bench", "s3_sink")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        subprocess.run(["go", "build", "-o", binary, source], check=True, cwd=root)
    return binary


class Sink:
    """bench/s3_sink as a child, with more of its flags in extra: .proxy (its URL as
    HTTPS_PROXY), .stats()."""

    def __init__(self, binary, cert, check_md5=False, extra=()):
        from harness import processes
        args = [binary, "-cert", cert[0], "-key", cert[1]] + (["-check-md5"] if check_md5 else []) + list(extra)
        self._processes = processes
        self.proc = processes.spawn(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], SINK_START_TIMEOUT)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("s3_sink did not start")
        self.port = int(line.split()[1])
        self.proxy = f"http://127.0.0.1:{self.port}"

    def stats(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", "/__sink/stats")
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def stop(self):
        self._processes.kill(self.proc)
        self.proc.stdout.close()


def write_blob(path, size):
    """size bytes: one random 16 MiB block repeated (digests and TLS cost the same)."""
    block = os.urandom(16 * MiB)
    with open(path, "wb") as f:
        for offset in range(0, size, len(block)):
            f.write(block[:size - offset])


# --- the three benchmarks -------------------------------------------------------------

class Bench:
    def __init__(self, build_dir, runs, workdir):
        from harness import TestCA, s3_hostnames
        self.runs = runs
        self.workdir = workdir
        self.tool = os.path.join(build_dir, "bench", "transfer_tool")
        if not os.access(TIME, os.X_OK):
            sys.exit(f"bench_transfer: {TIME} is missing (Debian package time)")
        if not os.access(self.tool, os.X_OK):
            sys.exit(f"bench_transfer: {self.tool} is missing; build the release preset first")
        self.sink_binary = build_sink(build_dir)
        self.aws = os.path.join(os.path.dirname(sys.executable), "aws")
        self.ca = TestCA(os.path.join(workdir, "ca"))
        self.sink_cert = self.ca.issue(s3_hostnames() + [ARCHIVE_HOST])
        self.home = os.path.join(workdir, "home")
        os.makedirs(self.home)
        self.goals = []
        self.rows = []  # (figure, ours, reference, goal) for scripts/bench

    def env(self, proxy, access_key_id=ACCESS_KEY_ID, secret=SECRET_ACCESS_KEY, **more):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "LANG": "C.UTF-8",
               "AWS_ACCESS_KEY_ID": access_key_id, "AWS_SECRET_ACCESS_KEY": secret, "AWS_S3_REGION": REGION,
               "AWS_CA_BUNDLE": self.ca.ca_path, "HTTPS_PROXY": proxy, "NO_PROXY": "127.0.0.1,localhost"}
        env.update(more)
        return env

    def tool_env(self):
        """The environment of curl: its proxy and trust come from its arguments."""
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}

    def curl(self, proxy, *args):
        return ["curl", "-q", "-sS", "--fail", "--proxy", proxy, "--cacert", self.ca.ca_path, *args]

    def goal(self, ok, text):
        self.goals.append(verdict(ok, text))

    def row(self, figure, ours, reference, goal):
        self.rows.append((figure, ours, reference, goal))

    # 64 MiB GetObject ------------------------------------------------------------------
    def getobject(self, harness_proxy, moto):
        size = 64 * MiB
        key = f"objects/{size}.bin"
        with open(self.blob, "rb") as f:
            moto.boto3_client().put_object(Bucket=BUCKET, Key=key, Body=f.read(size))
        url = f"https://{BUCKET}.s3.amazonaws.com/{key}"
        runs = max(3 * self.runs, 9)  # short runs: more of them
        for where, proxy, key_id, secret in (
                ("harness proxy + moto", harness_proxy, moto.access_key_id, moto.secret_access_key),
                ("sink", self.sink.proxy, ACCESS_KEY_ID, SECRET_ACCESS_KEY)):
            ours = Contender("ours: transfer_tool getobject", [self.tool, "getobject", BUCKET, key],
                             self.env(proxy, key_id, secret), size)
            curl = Contender("curl --aws-sigv4 -o /dev/null", self.curl(
                proxy, "--aws-sigv4", f"aws:amz:{REGION}:s3", "--user", f"{key_id}:{secret}",
                "-H", f"x-amz-content-sha256: {EMPTY_SHA256}", "-o", os.devnull, url), self.tool_env(), size)
            compete([curl, ours], runs)
            print_table(f"GetObject of 64 MiB through {where} (median of {runs})", [curl, ours], curl)
            short = where.split()[0]
            self.row(f"GetObject 64 MiB s, {short}", ours.seconds, curl.seconds, "<= 1.2 x curl")
            if where.startswith("harness"):
                self.goal(ours.seconds <= 1.2 * curl.seconds,
                          f"GetObject time {ours.seconds:.3f} s <= 1.2 x curl's {curl.seconds:.3f} s")

    # 1 GiB archive download ------------------------------------------------------------
    def download(self, harness_proxy):
        out_dir = os.path.join(self.workdir, "scratch")
        scratch = os.path.join(out_dir, "owner", "repo", "20240101-000000.zip")
        curl_out = os.path.join(out_dir, "curl.zip")

        os.makedirs(out_dir, exist_ok=True)

        def clean():
            for path in (scratch, curl_out):
                if os.path.exists(path):
                    os.unlink(path)
            os.sync()

        for where, proxy, url in (
                ("harness proxy + archive host", harness_proxy, f"https://{ARCHIVE_HOST}/owner/repo/zip/refs/heads/main"),
                ("sink as archive host", self.sink.proxy, f"https://{ARCHIVE_HOST}/owner/repo/zip/refs/heads/{GiB}")):
            env = self.env(proxy)
            contenders = [
                Contender("curl -o", self.curl(proxy, "-o", curl_out, url), self.tool_env(), GiB, clean),
                Contender("ours: downloadFile (streamed)", [self.tool, "download", url, scratch], env, GiB, clean),
                Contender("in-memory design", [self.tool, "download-in-memory", url, scratch], env, GiB, clean),
            ]
            compete(contenders, self.runs)
            clean()
            curl, ours, _ = contenders
            print_table(f"download of a 1 GiB archive into /tmp through {where} (median of {self.runs})",
                        contenders, curl)
            short = where.split()[0]
            self.row(f"download 1 GiB GB/s, {short}", ours.rate, curl.rate, ">= 0.9 x curl")
            self.row(f"download peak RSS MB, {short}", ours.rss / 1e6, curl.rss / 1e6, "<= 48 MB")
            self.row(f"in-memory download GB/s, {short}", contenders[2].rate, curl.rate, "for comparison")
            self.goal(ours.rate >= 0.9 * curl.rate, f"streamed download {ours.rate:.3f} GB/s >= 0.9 x curl's "
                      f"{curl.rate:.3f} GB/s ({where})")
            self.goal(ours.rss <= RSS_GOAL, f"download peak RSS {ours.rss / 1e6:.1f} MB <= 48 MB ({where})")

    # 1 GiB multipart upload ------------------------------------------------------------
    def upload(self):
        sink = self.sink
        env = self.env(sink.proxy)
        small = os.path.join(self.workdir, "blob-100m")
        with open(self.blob, "rb") as src, open(small, "wb") as dst:
            dst.write(src.read(100 * MiB))

        # The sink's capacity: curl sending 5 streams of undigested 10 MiB parts.
        part_file = os.path.join(self.workdir, "part")
        with open(self.blob, "rb") as src, open(part_file, "wb") as dst:
            dst.write(src.read(PART))
        per_stream = GiB // PART // WORKERS + 1
        streams = []
        for stream in range(WORKERS):
            targets = []
            for n in range(1, per_stream + 1):
                targets += ["-T", part_file, f"https://{BUCKET}.s3.amazonaws.com/capacity-{stream}"
                                             f"?partNumber={n}&uploadId=curl"]
            streams.append(" ".join(shlex.quote(a) for a in self.curl(sink.proxy, *targets)) + " >/dev/null &")
        capacity = Contender(f"{WORKERS} curl processes, parts undigested",
                             ["/bin/sh", "-c", " ".join(streams) + " wait"], self.tool_env(),
                             WORKERS * per_stream * PART)

        # The two rates of the ceiling, on this machine, now.
        windows = 20
        digest = measure([self.tool, "digest", self.blob, str(windows)], env).internal()
        send = measure([self.tool, "send", BUCKET, "send", self.blob, str(windows)], env).internal()
        digest_rate, send_rate = digest[0] / digest[1] / 1e9, send[0] / send[1] / 1e9
        workers = min(WORKERS, os.cpu_count() or 1)
        ceiling = workers / (1 / digest_rate + 1 / send_rate)

        aws_config = os.path.join(self.workdir, "aws-config")
        aws_env = dict(env, AWS_CONFIG_FILE=aws_config, AWS_SHARED_CREDENTIALS_FILE=os.path.join(self.home, "none"),
                       AWS_DEFAULT_REGION=REGION)
        for name, value in (("multipart_chunksize", "10MB"), ("multipart_threshold", "10MB"),
                            ("max_concurrent_requests", str(WORKERS))):
            subprocess.run([self.aws, "configure", "set", f"default.s3.{name}", value], env=aws_env, check=True)

        ours = Contender("ours: upload manager", [self.tool, "upload", BUCKET, "ours/1g.zip", self.blob], env, GiB)
        ours_small = Contender("ours: upload manager, 100 MiB", [self.tool, "upload", BUCKET, "ours/100m.zip", small],
                               env, 100 * MiB)
        reference = Contender("reference: Python stdlib, 5 threads",
                              [sys.executable, os.path.abspath(__file__), "reference-upload", self.blob, BUCKET,
                               "reference/1g.zip"], env, GiB)
        aws = Contender("aws s3 cp (10 MiB parts, 5 in flight)",
                        [self.aws, "s3", "cp", "--only-show-errors", self.blob, f"s3://{BUCKET}/aws/1g.zip"],
                        aws_env, GiB)
        sink_cpu = {}
        last = [sink.stats()["cpu_seconds"]]

        def after(c):
            now = sink.stats()["cpu_seconds"]
            sink_cpu.setdefault(c.name, []).append((now - last[0]) / c.runs[-1].wall)
            last[0] = now

        contenders = compete([capacity, ours, ours_small, reference, aws], self.runs, between=after)
        print(f"1 GiB multipart upload, 10 MiB parts, into the sink (median of {self.runs})")
        print(f"  one core, MD5 + SHA-256 of 10 MiB windows   {digest_rate:6.3f} GB/s   "
              f"({PART / digest_rate / 1e6:.1f} ms per part)")
        print(f"  one TLS stream sending undigested parts     {send_rate:6.3f} GB/s")
        print(f"  design's ceiling, {workers} workers: {workers} / (1/{digest_rate:.3f} + 1/{send_rate:.3f})"
              f" = {ceiling:.3f} GB/s")
        for c in contenders:
            print(f"  {c.name:<42} {c.rate:6.3f} GB/s  {c.seconds:7.3f} s  peak RSS {c.rss / 1e6:7.1f} MB"
                  f"  sink busy {statistics.median(sink_cpu[c.name]):4.2f} cores")
        print(f"  ours / ceiling x{ours.rate / ceiling:.2f}   ours / reference x{ours.rate / reference.rate:.2f}"
              f"   ours / aws x{ours.rate / aws.rate:.2f}   sink capacity / ours x{capacity.rate / ours.rate:.2f}")
        self.row("upload 1 GiB GB/s vs ceiling", ours.rate, ceiling, ">= 0.85 x ceiling")
        self.row("upload GB/s vs stdlib reference", ours.rate, reference.rate, "same wire pattern")
        self.row("upload GB/s vs aws s3 cp", ours.rate, aws.rate, ">= 2 x aws")
        self.row("upload peak RSS MB vs aws s3 cp", ours.rss / 1e6, aws.rss / 1e6, "<= 48 MB")
        self.row("upload peak RSS MB, 1 GiB/100 MiB", ours.rss / 1e6, ours_small.rss / 1e6, "flat")
        self.row("sink capacity GB/s vs ours", capacity.rate, ours.rate, ">= 1.5 x ours")
        self.goal(capacity.rate >= 1.5 * ours.rate, f"the sink takes {capacity.rate:.3f} GB/s from curl, "
                  f">= 1.5 x ours: not the bottleneck")
        self.goal(ours.rate >= 0.85 * ceiling, f"upload {ours.rate:.3f} GB/s >= 0.85 x ceiling {ceiling:.3f} GB/s")
        self.goal(ours.rate >= 2 * aws.rate, f"upload {ours.rate:.3f} GB/s >= 2 x aws s3 cp's {aws.rate:.3f} GB/s")
        self.goal(ours.rss <= RSS_GOAL, f"upload peak RSS {ours.rss / 1e6:.1f} MB <= 48 MB")
        self.goal(ours.rss - ours_small.rss <= RSS_FLAT, f"upload peak RSS flat: {ours_small.rss / 1e6:.1f} MB at "
                  f"100 MiB, {ours.rss / 1e6:.1f} MB at 1 GiB")

        # The parts' Content-MD5, checked by a second sink on 100 MiB from both uploaders.
        checking = Sink(self.sink_binary, self.sink_cert, check_md5=True)
        try:
            check_env = self.env(checking.proxy)
            measure([self.tool, "upload", BUCKET, "check/ours.zip", small], check_env)
            measure([sys.executable, os.path.abspath(__file__), "reference-upload", small, BUCKET, "check/ref.zip"],
                    check_env)
            stats = checking.stats()
        finally:
            checking.stop()
        self.goal(stats["md5_checked"] == 20 and stats["md5_mismatches"] == 0,
                  f"Content-MD5 checked by the sink on {stats['md5_checked']} parts, "
                  f"{stats['md5_mismatches']} mismatches")

    def run(self, only):
        from harness import CODELOAD_HOST, ConnectProxy, FakeHttpsServer, MotoS3, Reply
        self.blob = os.path.join(self.workdir, "blob-1g")
        write_blob(self.blob, GiB)
        self.sink = Sink(self.sink_binary, self.sink_cert)
        try:
            if "getobject" in only or "download" in only:
                with MotoS3(self.ca, auth=True, workdir=self.workdir) as moto, \
                        FakeHttpsServer(self.ca, [CODELOAD_HOST],
                                        handler=lambda request: Reply(200, body_file=self.blob)) as archive_host, \
                        ConnectProxy([("s3.amazonaws.com", moto.addr), ("*.amazonaws.com", moto.addr),
                                      (CODELOAD_HOST, archive_host.addr)]) as proxy:
                    moto.boto3_client().create_bucket(Bucket=BUCKET)
                    if "getobject" in only:
                        self.getobject(proxy.url, moto)
                    if "download" in only:
                        self.download(proxy.url)
            if "upload" in only:
                self.upload()
        finally:
            self.sink.stop()
        print(f"goals: {sum(self.goals)} of {len(self.goals)} met")


def bench_main(doc, prefix, add_arguments, run):
    """The command line the benchmarks share: BUILD_DIR (default build/release), --runs N
    (default 3), --rows, and what add_arguments(parser) adds. run(args, build_dir, workdir)
    runs with tests/e2e on the module path, in a fresh directory under /tmp removed
    afterwards, and gives the rows, printed with --rows."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("build_dir", nargs="?", default=os.path.join(root, "build", "release"))
    parser.add_argument("--runs", type=int, default=3)
    add_arguments(parser)
    parser.add_argument("--rows", action="store_true", help="also print the figures for scripts/bench")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(root, "tests", "e2e"))
    workdir = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    try:
        rows = run(args, os.path.abspath(args.build_dir), workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if args.rows:
        print_rows(rows)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "reference-upload":
        reference_upload(*sys.argv[2:])
        return

    def run(args, build_dir, workdir):
        bench = Bench(build_dir, args.runs, workdir)
        bench.run(set(args.only.split(",")))
        return bench.rows

    bench_main(__doc__, "rm-bench-", lambda parser: parser.add_argument("--only", default="getobject,download,upload"),
               run)


if __name__ == "__main__":
    main()
