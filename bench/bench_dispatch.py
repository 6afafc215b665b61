#!/usr/bin/env python3
"""Queueing a list: one dispatcher invocation of the release `bootstrap`
(REPOMIRROR_QUEUE_URL set, a scheduled event as payload) over a config.json of 1,000
URLs, beside the same SendMessageBatch calls made by boto3 (10 entries each, one after
the other, on one client) in the same run, with a round trip of 0 and of 20 ms.

    bench/bench_dispatch.py [BUILD_DIR] [--runs N] [--delay-ms D,...] [--rows]

SQS and S3 are bench/s3_sink (built into BUILD_DIR/bench from bench/s3_sink.go when
missing or older), which takes every entry of a SendMessageBatch call and counts the
calls; with -delay it holds every chunk of every connection D ms in each direction. Both
clients reach it under sqs.eu-west-1.amazonaws.com through its CONNECT port, over TLS
with the test CA as their only trust.

Our figure is the wall time from the process's start to the host receiving the report
(start-up and the GetObject of the list included); boto3's is the wall time of its calls
alone, its import and client made before the clock starts. Each is the median of --runs
runs (default 3, taken in turn). Goals: at most 100 calls for the 1,000 URLs, and at most
2 x boto3's time. --rows also prints each figure as
"ROW<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>goal" for scripts/bench.
"""

import json
import os
import statistics
import sys
import tempfile
import time

from bench_transfer import Sink, bench_main, build_sink, invoke_once

REGION = "eu-west-1"
QUEUE_URL = f"https://sqs.{REGION}.amazonaws.com/123456789012/bench"
URLS = 1000
MAX_CALLS = 100
RUN_TIMEOUT = 300.0
SCHEDULED_EVENT = b'{"version":"0","source":"aws.events","detail-type":"Scheduled Event","detail":{}}'


class Bench:
    def __init__(self, build_dir, runs, workdir):
        from harness import TestCA, s3_hostnames
        self.bootstrap = os.path.join(build_dir, "bootstrap")
        if not os.access(self.bootstrap, os.X_OK):
            sys.exit(f"bench_dispatch: {self.bootstrap} is missing; build the release preset first")
        self.runs, self.workdir = runs, workdir
        self.sink_binary = build_sink(build_dir)
        self.ca = TestCA(os.path.join(workdir, "ca"))
        self.cert = self.ca.issue(s3_hostnames())
        self.home = os.path.join(workdir, "home")
        os.makedirs(self.home)
        self.urls = [f"https://github.com/rm-bench/repository-{i:04d}" for i in range(URLS)]
        self.list_path = os.path.join(workdir, "config.json")
        with open(self.list_path, "w") as f:
            json.dump({"urls": self.urls}, f)
        self.goals, self.rows = [], []

    def ours(self, sink):
        """One dispatcher invocation: seconds to the report."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "LANG": "C.UTF-8",
               "AWS_ACCESS_KEY_ID": "AKIDBENCHEXAMPLE", "AWS_SECRET_ACCESS_KEY": "bench/secret/key",
               "AWS_S3_REGION": REGION, "AWS_S3_BUCKET": "bench-bucket", "GITHUB_API_TOKEN": "bench-token",
               "AWS_CA_BUNDLE": self.ca.ca_path, "HTTPS_PROXY": sink.proxy, "NO_PROXY": "127.0.0.1,localhost",
               "REPOMIRROR_QUEUE_URL": QUEUE_URL}
        with tempfile.TemporaryFile() as out:
            report, seconds = invoke_once([self.bootstrap], env, out, SCHEDULED_EVENT, RUN_TIMEOUT)
            out.seek(0)
            printed = out.read()
        if report.body != b"null" or printed:
            raise RuntimeError(f"dispatcher: answer {report.body[:200]!r}, output {printed[:300]!r}")
        return seconds

    def reference(self, sink):
        """The same calls by boto3: seconds."""
        import boto3
        from botocore.config import Config
        sqs = boto3.client("sqs", region_name=REGION, aws_access_key_id="AKIDBENCHEXAMPLE",
                           aws_secret_access_key="bench/secret/key", verify=self.ca.ca_path,
                           config=Config(proxies={"https": sink.proxy}, retries={"max_attempts": 1}))
        batches = [self.urls[i:i + 10] for i in range(0, len(self.urls), 10)]
        started = time.perf_counter()
        for batch in batches:
            answer = sqs.send_message_batch(QueueUrl=QUEUE_URL, Entries=[
                {"Id": str(i), "MessageBody": url} for i, url in enumerate(batch)])
            if len(answer.get("Successful", [])) != len(batch):
                raise RuntimeError(f"boto3: {answer}")
        seconds = time.perf_counter() - started
        sqs.close()
        return seconds

    def scenario(self, delay_ms):
        sink = Sink(self.sink_binary, self.cert, extra=["-list", self.list_path, "-delay", f"{delay_ms}ms"])
        ours, reference, calls = [], [], []
        try:
            for _ in range(self.runs):
                before = sink.stats()
                ours.append(self.ours(sink))
                after = sink.stats()
                if after["messages"] - before["messages"] != URLS:
                    raise RuntimeError(f"dispatcher queued {after['messages'] - before['messages']} of {URLS}")
                calls.append(after["batches"] - before["batches"])
                reference.append(self.reference(sink))
        finally:
            sink.stop()
        return statistics.median(ours), statistics.median(reference), max(calls)

    def goal(self, ok, text):
        print(f"  {'PASS' if ok else 'MISS'}  {text}")
        self.goals.append(ok)

    def run(self, delays):
        for delay_ms in delays:
            ours, reference, calls = self.scenario(delay_ms)
            rtt = 2 * delay_ms
            print(f"dispatch: {URLS} URLs, round trip {rtt} ms: ours {ours:.3f} s in {calls} calls, "
                  f"boto3 {reference:.3f} s in {URLS // 10} calls")
            self.rows.append((f"dispatch {URLS} URLs, RTT {rtt} ms (s)", ours, reference, "<= 2 x"))
            self.goal(calls <= MAX_CALLS, f"round trip {rtt} ms: {calls} SendMessageBatch calls (<= {MAX_CALLS})")
            self.goal(ours <= 2 * reference, f"round trip {rtt} ms: x{ours / reference:.2f} of boto3's time (<= 2)")


def main():
    def run(args, build_dir, workdir):
        bench = Bench(build_dir, args.runs, workdir)
        bench.run([int(d) for d in args.delay_ms.split(",")])
        return bench.rows

    bench_main(__doc__, "rm-bench-dispatch-", lambda parser: parser.add_argument(
        "--delay-ms", default="0,10", help="comma-separated delays, each a separate scenario"), run)


if __name__ == "__main__":
    main()
