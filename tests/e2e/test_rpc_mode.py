"""The RPC mode against a host written with Go's own net/rpc and encoding/gob.

rpc_probe serves the channel with a handler picked by RPC_PROBE_HANDLER;
tests/peers/rpc_host.go (built here with the machine's Go) makes the calls a
list of steps describes and prints the replies as JSON."""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness.util import bin_path, free_port, processes, wait_until

PEER_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "rpc_host.go")
SANITIZER_REPORT = re.compile(r"WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:")
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$")

_build_dir = None


def setUpModule():
    global _build_dir
    _build_dir = tempfile.mkdtemp(prefix="rpc_host.")
    env = dict(os.environ, GOCACHE=os.path.join(_build_dir, "cache"), GOPATH=os.path.join(_build_dir, "path"),
               CGO_ENABLED="0")
    subprocess.run(["go", "build", "-o", os.path.join(_build_dir, "rpc_host"), PEER_SOURCE],
                   env=env, cwd=_build_dir, check=True, timeout=300, capture_output=True)


def tearDownModule():
    shutil.rmtree(_build_dir, ignore_errors=True)


def invoke(label, conn=0, asynchronous=False, payload_size=0, **record):
    for name in ("Payload", "ClientContext"):  # bytes on the wire, base64 in the host's JSON
        if name in record:
            record[name] = base64.b64encode(record[name].encode()).decode()
    return {"label": label, "conn": conn, "method": "Function.Invoke", "record": record,
            "payload_size": payload_size, "async": asynchronous}


def call(label, method, conn=0, asynchronous=False):
    return {"label": label, "conn": conn, "method": method, "async": asynchronous}


class RpcModeTest(unittest.TestCase):
    def start(self, handler, **env):
        """Starts rpc_probe with handler on a free port; returns the port. free_port() is
        free only a moment ago, so a probe that finds its port taken is started again on
        another."""
        for _ in range(5):
            port = free_port()
            self.stderr = tempfile.TemporaryFile()
            probe_env = dict(os.environ, _LAMBDA_SERVER_PORT=str(port), RPC_PROBE_HANDLER=handler, **env)
            self.probe = processes.spawn([bin_path("rpc_probe")], env=probe_env, stdout=subprocess.DEVNULL,
                                         stderr=self.stderr)

            def listening_or_exited():
                if self.probe.poll() is not None:
                    return "exited"
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return self.probe.poll() is None and "listening"

            state = wait_until(listening_or_exited, timeout=20, message="the probe to listen")
            time.sleep(0.05)  # a port taken by another listener answers too: the probe must still be there
            if state == "listening" and self.probe.poll() is None:
                self.addCleanup(self.stop)
                return port
            self.stderr.seek(0)
            log = self.stderr.read().decode(errors="replace")
            self.stderr.close()
            self.assertIn("address already in use", log)
        self.fail("every port free_port() gave was taken before the probe bound it")

    def stop(self):
        processes.kill(self.probe)
        self.stderr.seek(0)
        log = self.stderr.read().decode(errors="replace")
        self.stderr.close()
        self.assertIsNone(SANITIZER_REPORT.search(log), log)

    def host(self, port, steps, timeout=60):
        done = subprocess.run([os.path.join(_build_dir, "rpc_host"), "-addr", f"127.0.0.1:{port}",
                               "-timeout", f"{timeout}s"], input=json.dumps(steps).encode(),
                              capture_output=True, timeout=timeout + 10)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return json.loads(done.stdout)

    def replies(self, port, steps, **kwargs):
        return {r["label"]: r for r in self.host(port, steps, **kwargs)["results"]}

    def assertServing(self, port):
        """A ping on a new connection is answered and the probe still runs."""
        got = self.replies(port, [call("alive", "Function.Ping")])
        self.assertEqual(got["alive"]["rpc_error"], "")
        self.assertIsNone(self.probe.poll())

    def test_success_gives_null_for_any_record(self):
        port = self.start("ok")
        got = self.replies(port, [
            call("ping", "Function.Ping"),
            invoke("zero"),
            invoke("full", Payload='{"hello":"world"}', RequestId="8f5c6f4e-1d2b", XAmznTraceId="Root=1-5e1b",
                   Deadline={"Seconds": 1700000003, "Nanos": 250000000},
                   InvokedFunctionArn="arn:aws:lambda:us-east-1:123456789012:function:backup",
                   CognitoIdentityId="us-east-1:1111", CognitoIdentityPoolId="us-east-1:6666",
                   ClientContext='{"client":{"installation_id":"i-1"},"env":{"k":"v"},"custom":{"x":"é中"}}'),
            invoke("negative deadline", RequestId="é中🙂", Deadline={"Seconds": -2, "Nanos": -500000000}),
            invoke("not json", Payload="\x00\xff not json"),
            invoke("large", payload_size=5 * 1024 * 1024),
            call("ping again", "Function.Ping"),
        ])
        self.assertEqual(len(got), 7)
        for label, reply in got.items():
            with self.subTest(label):
                self.assertEqual(reply["rpc_error"], "")
                self.assertIsNone(reply["error"])
                self.assertEqual(reply["payload"], "" if label.startswith("ping") else "null")

    def test_error_is_reported_in_the_record(self):
        port = self.start("error")
        got = self.replies(port, [invoke("err", XAmznTraceId="Root=1-é中")])["err"]
        self.assertEqual(got["rpc_error"], "")
        self.assertEqual(got["payload"], "")
        self.assertEqual(got["error"], {"Message": "probe failed; trace Root=1-é中", "Type": "ProbeError",
                                        "StackTrace": None, "ShouldExit": False})

    def test_bad_client_context_is_an_error_without_the_handler(self):
        port = self.start("abort")  # a called handler would abort
        got = self.replies(port, [invoke("bad", ClientContext="{not json")])["bad"]
        self.assertEqual(got["rpc_error"], "")
        self.assertIsNotNone(got["error"])
        self.assertFalse(got["error"]["ShouldExit"])
        self.assertTrue(got["error"]["Message"])

    def test_abort_sets_should_exit_and_the_process_serves_on(self):
        port = self.start("abort")
        got = self.replies(port, [invoke("abort"), call("ping after", "Function.Ping"), invoke("abort again")])
        for label in ("abort", "abort again"):
            with self.subTest(label):
                error = got[label]["error"]
                self.assertEqual(got[label]["rpc_error"], "")
                self.assertEqual((error["Message"], error["Type"], error["ShouldExit"]),
                                 ("session create failed", "SessionError", True))
                frames = error["StackTrace"]
                self.assertTrue(0 < len(frames) <= 32, frames)
                self.assertIn("createSession", [f["Label"] for f in frames])
        self.assertEqual(got["ping after"]["rpc_error"], "")
        self.assertServing(port)

    def test_concurrent_calls_on_several_connections(self):
        pause_ms = 400
        port = self.start("slow", RPC_PROBE_SLEEP_MS=str(pause_ms))
        steps = []
        for conn in range(3):
            steps += [invoke(f"c{conn}-i{i}", conn=conn, asynchronous=True, RequestId=f"{conn}-{i}")
                      for i in range(4)]
            steps.append(call(f"c{conn}-ping", "Function.Ping", conn=conn, asynchronous=True))
        run = self.host(port, steps)
        results = run["results"]
        self.assertEqual(len(results), 15)
        for r in results:
            with self.subTest(r["label"]):
                self.assertEqual(r["rpc_error"], "")
                self.assertIsNone(r["error"])
                self.assertEqual(r["payload"], "" if r["label"].endswith("ping") else "null")
        # Twelve invokes one after the other would take 12 pauses.
        self.assertLess(run["elapsed_ms"], 4 * pause_ms, run)
        # Each ping, sent after its connection's invokes, is answered while they run.
        for conn in range(3):
            order = [r["label"] for r in results if r["conn"] == conn]
            self.assertEqual(order[0], f"c{conn}-ping", order)

    def test_unknown_method_gets_an_rpc_error_and_the_connection_goes_on(self):
        port = self.start("ok")
        got = self.replies(port, [call("nope", "Function.Nope"), call("service", "Nope.Ping"),
                                  call("no dot", "NoDot"), call("ping", "Function.Ping"), invoke("invoke")])
        self.assertEqual(got["nope"]["rpc_error"], "rpc: can't find method Function.Nope")
        self.assertEqual(got["service"]["rpc_error"], "rpc: can't find service Nope.Ping")
        self.assertEqual(got["no dot"]["rpc_error"], "rpc: service/method request ill-formed: NoDot")
        self.assertEqual(got["ping"]["rpc_error"], "")
        self.assertEqual((got["invoke"]["rpc_error"], got["invoke"]["payload"]), ("", "null"))

    def test_broken_stream_ends_only_its_connection(self):
        port = self.start("ok")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"\x80garbage")  # not a gob length prefix
            s.settimeout(10)
            self.assertEqual(s.recv(1), b"")  # closed by the function
        self.assertServing(port)


class RpcModeFailureTest(unittest.TestCase):
    def run_probe(self, handler, port):
        env = dict(os.environ, _LAMBDA_SERVER_PORT=str(port), RPC_PROBE_HANDLER=handler)
        proc = processes.spawn([bin_path("rpc_probe")], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, stderr = proc.communicate(timeout=20)
        finally:
            processes.kill(proc)
        return proc.returncode, stderr.decode(errors="replace")

    def test_port_in_use_logs_the_listener_error(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            code, log = self.run_probe("ok", port)
        self.assertEqual(code, 1)
        line = LOG_LINE.match(log)
        self.assertIsNotNone(line, log)
        self.assertEqual(line.group(1), f"listen tcp 127.0.0.1:{port}: bind: address already in use")

    def test_empty_handler_cannot_be_registered(self):
        code, log = self.run_probe("none", free_port())
        self.assertEqual(code, 1)
        line = LOG_LINE.match(log)
        self.assertIsNotNone(line, log)
        self.assertEqual(line.group(1), "failed to register handler function")


if __name__ == "__main__":
    unittest.main()
