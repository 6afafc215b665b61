"""SIGTERM to the real function: while archives are in flight (multipart uploads into moto,
slowed by a relay so they are still open when the signal comes, and a download that
stalls with its temporary file open), and while it waits for the next invocation on
either channel. Within 2 s of the signal the process must be gone by SIGTERM, no scratch
or temporary file left, no incomplete upload listed by the bucket and nothing reported
to the host."""

import glob
import itertools
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import Reply
from harness.listener import LoopbackListener
from harness.proxy import splice
from harness.runtime_api_host import RuntimeApiHost
from harness.util import bin_path, processes

STACK = None
BUCKET = harness.DEFAULT_BUCKET
MiB = 1024 * 1024
ARCHIVE = 60 * MiB
STOP_WITHIN = 2.0
# Aborts that reached moto before the process ended are done by then, even on a
# loaded machine.
ABORTS_DONE_WITHIN = 10.0
RELAY_RATE = 4 * MiB  # bytes per second per connection and direction: a 10 MiB part takes 2.5 s
_serial = itertools.count()


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)


class ThrottledRelay(LoopbackListener):
    """Forwards each connection to target, at most `rate` bytes per second each way."""

    def __init__(self, target, rate):
        super().__init__("relay")
        self.target, self.rate = target, rate
        self.start_accepting()

    def _handle(self, client, serial):
        backend = None
        try:
            backend = socket.create_connection(self.target, timeout=5)
            backend.settimeout(None)
            self._track(backend)
            splice(client, backend, self.rate)
        except OSError:
            pass
        finally:
            if backend is not None:
                self._untrack(backend)
            self._untrack(client)


def files_under(directory):
    return sorted(os.path.join(root, name) for root, _, names in os.walk(directory) for name in names)


class StopTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()
        self.owner = f"e2e-stop-{os.getpid()}-{next(_serial)}"
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", self.owner), True)
        STACK.github.handler = lambda request: Reply(
            302, {"Location": f"https://codeload.github.com{request.path.replace('/repos', '', 1)}"})
        STACK.codeload.handler = self.archive
        self.relay = ThrottledRelay(STACK.moto.addr, RELAY_RATE)
        self.addCleanup(self.relay.stop)
        for pattern in ("s3.amazonaws.com", "*.amazonaws.com"):
            STACK.proxy.set_route(pattern, self.relay.addr)
            self.addCleanup(STACK.proxy.set_route, pattern, STACK.moto.addr)
        self.addCleanup(self.abort_leftovers)

    def archive(self, request):
        if request.path.split("/")[2] == "small":
            return Reply(200, {"Content-Type": "application/zip"}, b"z" * 1000)
        if request.path.split("/")[2] == "stalled":
            # The head and a first piece of the body, then nothing: the download waits
            # with its temporary file open.
            head = f"HTTP/1.1 200 OK\r\nContent-Length: {ARCHIVE}\r\n\r\n".encode()
            return Reply(raw=head + b"z" * 65536)
        return Reply(200, {"Content-Type": "application/zip"}, b"z" * ARCHIVE)

    def open_uploads(self):
        uploads = STACK.s3.list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])
        return [u for u in uploads if u["Key"].startswith(self.owner + "/")]

    def abort_leftovers(self):
        for upload in self.open_uploads():
            STACK.s3.abort_multipart_upload(Bucket=BUCKET, Key=upload["Key"], UploadId=upload["UploadId"])

    def spawn(self, **env):
        return processes.spawn([bin_path("bootstrap")], env=STACK.function_env(**env),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def terminate(self, proc, label):
        """SIGTERM, then the process must be gone within STOP_WITHIN; its output and when
        the signal was sent. The time it took is printed (`ctest -R e2e.test_stop -V |
        grep 'gone after'`)."""
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=STOP_WITHIN)
        except subprocess.TimeoutExpired:
            processes.kill(proc)
            self.fail(f"still running {STOP_WITHIN} s after SIGTERM")
        finally:
            processes.kill(proc)
        print(f"{label}: gone after {(time.monotonic() - sent) * 1000:.0f} ms", file=sys.stderr)
        self.assertEqual(proc.returncode, -signal.SIGTERM, err.decode(errors="replace"))
        return out.decode(errors="replace"), err.decode(errors="replace"), sent

    def stop_in_flight(self, names, uploads, **env):
        """Mirrors names, SIGTERMs once `uploads` multipart uploads are open and every
        stalled download has its temporary file, and checks what is left."""
        STACK.put_object(BUCKET, "config.json",
                         '{"urls": [%s]}' % ", ".join(f'"https://github.com/{self.owner}/{n}"' for n in names))
        host = RuntimeApiHost()
        self.addCleanup(host.stop)
        proc = self.spawn(AWS_LAMBDA_RUNTIME_API=host.address, **env)
        self.addCleanup(processes.kill, proc)
        host.queue("req-1")
        stalled = [n for n in names if n == "stalled"]
        harness.wait_until(
            lambda: len(self.open_uploads()) == uploads and all(
                glob.glob(f"/tmp/{self.owner}/{n}/*.zip.part-*") for n in stalled),
            timeout=60, interval=0.02, message=f"{uploads} open uploads and the stalled download")

        out, err, sent = self.terminate(proc, f"{len(names)} in flight")
        self.assertEqual(files_under(os.path.join("/tmp", self.owner)), [])
        # The aborts were sent before the end; moto may still be at them, the more so
        # when the stop says they had not finished within its bound. An abort that was
        # never sent leaves its upload open, and fails here.
        overran = "clean-up step(s) unfinished after 300 ms" in err
        wait = ABORTS_DONE_WITHIN if overran else max(0.0, sent + STOP_WITHIN - time.monotonic())
        harness.wait_until(lambda: not self.open_uploads(), timeout=wait,
                           message=f"no open uploads {wait:.1f} s after the process ended; log: {err}")
        self.assertEqual([k for k in STACK.list_objects(BUCKET) if k.startswith(self.owner + "/")], [])
        self.assertEqual(host.reports, [], out)
        self.assertIn("SIGTERM received, stopping", err)

    def test_stop_during_a_multipart_upload(self):
        self.stop_in_flight(["big"], uploads=1)

    def test_stop_while_streaming(self):
        self.stop_in_flight(["big"], uploads=1, REPOMIRROR_STREAM="true")

    def test_stop_with_repositories_side_by_side(self):
        self.stop_in_flight(["big1", "stalled", "big2"], uploads=2, REPOMIRROR_CONCURRENCY=3)

    def test_stop_keeps_the_lines_of_a_repository_already_mirrored(self):
        # "small" is mirrored while "stalled", before it in the list, is still in
        # flight: its lines wait for the earlier block, and the stop writes them.
        # "held" starts on the worker that mirrored "small" once small's block is
        # finished, so its lookup arriving says the block is there to be written.
        STACK.put_object(BUCKET, "config.json", '{"urls": [%s]}' % ", ".join(
            f'"https://github.com/{self.owner}/{n}"' for n in ("stalled", "small", "held")))
        release = threading.Event()
        self.addCleanup(release.set)
        redirect = STACK.github.handler

        def github(request):
            if request.path.split("/")[3] == "held":
                release.wait(30)  # answered only after the test
            return redirect(request)

        STACK.github.handler = github
        host = RuntimeApiHost()
        self.addCleanup(host.stop)
        proc = self.spawn(AWS_LAMBDA_RUNTIME_API=host.address, REPOMIRROR_CONCURRENCY=2)
        self.addCleanup(processes.kill, proc)
        host.queue("req-1")
        harness.wait_until(
            lambda: glob.glob(f"/tmp/{self.owner}/stalled/*.zip.part-*") and any(
                f"/{self.owner}/held/" in r.path for r in STACK.github.requests),
            timeout=60, interval=0.02, message="held looked up while stalled waits, so small's block is finished")
        out, err, _ = self.terminate(proc, "1 in flight, 1 mirrored, 1 looking up")
        self.assertRegex(out, rf"开始下载文件： URL：\S+/{self.owner}/small/\S+，文件名：/tmp/{self.owner}/small/")
        self.assertRegex(out, rf"开始上传文件： 文件名：{self.owner}/small/\d{{8}}-\d{{6}}\.zip\n")
        self.assertEqual(files_under(os.path.join("/tmp", self.owner)), [])
        self.assertEqual(host.reports, [], out)

    def test_stop_while_waiting_for_an_invocation(self):
        with self.subTest(channel="runtime API"):
            host = RuntimeApiHost()
            self.addCleanup(host.stop)
            proc = self.spawn(AWS_LAMBDA_RUNTIME_API=host.address)
            host.wait_receives(1, timeout=10)
            self.terminate(proc, "idle, runtime API")
        with self.subTest(channel="RPC"):
            port = harness.free_port()
            proc = self.spawn(_LAMBDA_SERVER_PORT=port)

            def listening():
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True

            harness.wait_until(listening, timeout=10, message="the RPC listener")
            self.terminate(proc, "idle, RPC")


if __name__ == "__main__":
    unittest.main()
