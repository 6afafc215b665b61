"""The runtime client (tests/tools/runtime_probe, host::startRuntime with a chosen handler)
against a fake Runtime API host: channel choice, reports, aborts and every fault that ends
the process."""

import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from harness.runtime_api_host import PREFIX, RuntimeApiHost
from harness.util import free_port, processes, wait_until

PROBE = os.path.join(os.environ.get("REPOMIRROR_TEST_BIN_DIR", "../../build/debug/tests"), "runtime_probe")
LOG_LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n")
PANIC_LINE = "calling the handler function resulted in a panic, the process should exit"


class Probe:
    """One runtime_probe process; its standard output and error go to files."""

    def __init__(self, handler="ok", api=None, server_port=None, env=None):
        self._dir = tempfile.TemporaryDirectory(prefix="runtime-probe-")
        self._out = open(os.path.join(self._dir.name, "stdout"), "wb+")
        self._err = open(os.path.join(self._dir.name, "stderr"), "wb+")
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "REPOMIRROR_PROBE_HANDLER": handler,
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
                    "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "")}
        if api is not None:
            full_env["AWS_LAMBDA_RUNTIME_API"] = api
        if server_port is not None:
            full_env["_LAMBDA_SERVER_PORT"] = str(server_port)
        full_env.update(env or {})
        self.proc = processes.spawn([PROBE], env=full_env, stdout=self._out, stderr=self._err)

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def stdout(self):
        self._out.seek(0)
        return self._out.read().decode(errors="replace")

    def stderr(self):
        self._err.seek(0)
        return self._err.read().decode(errors="replace")

    def log_messages(self):
        """The messages of the runtime client's log lines, each checked for its stamp."""
        text = self.stderr()
        lines = text.splitlines(keepends=True)
        messages = []
        for line in lines:
            match = LOG_LINE.fullmatch(line)
            assert match, f"not a log line: {line!r} in {text!r}"
            messages.append(match.group(1))
        return messages

    def calls(self):
        return self.stdout().count("handler called\n")

    def stop(self):
        processes.kill(self.proc)
        self._out.close()
        self._err.close()
        self._dir.cleanup()


class RuntimeApiTestCase(unittest.TestCase):
    def setUp(self):
        self.host = RuntimeApiHost()
        self.addCleanup(self.host.stop)

    def probe(self, handler="ok", **kwargs):
        kwargs.setdefault("api", self.host.address)
        probe = Probe(handler, **kwargs)
        self.addCleanup(probe.stop)
        return probe

    def assertEndsWith(self, probe, message):
        """The process ended with status 1 after exactly one log line, `message`."""
        self.assertEqual(probe.wait(), 1, probe.stderr())
        self.assertEqual(probe.log_messages(), [message])

    def url(self, suffix):
        return self.host.base_url + suffix


class ChannelChoiceTest(RuntimeApiTestCase):
    def test_neither_variable_writes_one_line_and_exits(self):
        for env in ({}, {"_LAMBDA_SERVER_PORT": "", "AWS_LAMBDA_RUNTIME_API": ""}):
            with self.subTest(env=env):
                probe = Probe("ok", env=env)
                self.addCleanup(probe.stop)
                self.assertEndsWith(probe, "expected AWS Lambda environment variables "
                                           "[_LAMBDA_SERVER_PORT AWS_LAMBDA_RUNTIME_API] are not defined")
        self.assertEqual(self.host.connections, 0)

    def test_an_empty_server_port_leaves_the_runtime_api_mode(self):
        probe = self.probe(server_port="")
        self.host.queue("a")
        self.assertEqual(self.host.wait_reports(1)[0].kind, "response")
        self.assertIsNone(probe.proc.poll())

    def test_the_server_port_wins_and_the_runtime_api_is_never_contacted(self):
        port = free_port()
        probe = self.probe(server_port=port)

        def listening():
            self.assertIsNone(probe.proc.poll(), probe.stderr())
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True

        wait_until(listening, timeout=10, message="the RPC listener")
        time.sleep(0.2)
        self.assertIsNone(probe.proc.poll(), probe.stderr())
        self.assertEqual(self.host.connections, 0)


class ReportTest(RuntimeApiTestCase):
    def test_any_payload_gives_null_over_one_kept_alive_connection(self):
        big = os.urandom(6 * 1024 * 1024)
        probe = self.probe("ok")
        for i, payload in enumerate((b"", b"not json {", big, b'{"a":1}')):
            self.host.queue(f"id-{i}", payload)
        reports = self.host.wait_reports(4, timeout=30)
        for i, report in enumerate(reports):
            with self.subTest(report=i):
                self.assertEqual(report.path, f"{PREFIX}id-{i}/response")
                self.assertEqual(report.body, b"null")
                self.assertEqual(report.headers.get("Content-Type"), "application/json")
                self.assertTrue(report.headers.get("User-Agent"))
        self.host.wait_receives(5)  # and the next receive is outstanding
        self.assertEqual(probe.calls(), 4)
        self.assertEqual(self.host.connections, 1)
        for request in self.host.requests:
            self.assertTrue(request.headers.get("User-Agent"))
            self.assertEqual(request.connection, 1)
        self.assertIsNone(probe.proc.poll())
        self.assertEqual(probe.stderr(), "")

    def test_an_error_is_reported_with_message_and_type_only(self):
        probe = self.probe("error")
        self.host.queue("e-1")
        self.host.queue("e-2")
        reports = self.host.wait_reports(2)
        for report in reports:
            self.assertEqual(report.kind, "error")
            self.assertEqual(report.headers.get("Content-Type"), "application/json")
            self.assertEqual(report.body, b'{"errorMessage":"probe handler failed","errorType":"ProbeError"}')
        self.assertEqual([r.request_id for r in reports], ["e-1", "e-2"])
        self.assertIsNone(probe.proc.poll())

    def test_an_abort_is_reported_with_frames_then_the_process_exits(self):
        probe = self.probe("abort")
        self.host.queue("a-1")
        self.host.queue("a-2")
        self.assertEndsWith(probe, PANIC_LINE)
        self.assertEqual(len(self.host.reports), 1)
        report = self.host.reports[0]
        self.assertEqual(report.path, f"{PREFIX}a-1/error")
        document = json.loads(report.body)
        self.assertEqual(list(document), ["errorMessage", "errorType", "stackTrace"])
        self.assertEqual(document["errorMessage"], "probe storage session failed")
        self.assertEqual(document["errorType"], "ProbeAbort")
        frames = document["stackTrace"]
        self.assertTrue(0 < len(frames) <= 32, frames)
        for frame in frames:
            self.assertEqual(list(frame), ["path", "line", "label"])
            self.assertIsInstance(frame["line"], int)
        self.assertIn({"path": "tools/runtime_probe.cpp", "label": "abortProbe"},
                      [{"path": f["path"], "label": f["label"]} for f in frames])
        self.assertEqual(self.host.receives, 1)  # a-2 is never received

    def test_a_deadline_long_past_is_not_enforced(self):
        self.probe("slow", env={"REPOMIRROR_PROBE_SLOW_MS": "300"})
        self.host.queue("late", deadline_ms=int(time.time() * 1000) - 60_000)
        self.assertEqual(self.host.wait_reports(1)[0].body, b"null")

    def test_a_report_answered_other_than_202_ends_the_process(self):
        for status in (200, 500):
            for handler, kind, what in (("ok", "response", "functionResponse"), ("error", "error", "error")):
                with self.subTest(status=status, handler=handler):
                    self.host.report_status = status
                    probe = self.probe(handler)
                    self.host.queue("r-1")
                    self.assertEndsWith(probe, f"unexpected error occurred when sending the function {what} "
                                               f"to the API: failed to POST to {self.url('r-1/' + kind)}: "
                                               f"got unexpected status code: {status}")

    def test_a_missing_request_id_reports_to_an_empty_path_segment(self):
        for handler, kind in (("ok", "response"), ("error", "error")):
            with self.subTest(handler=handler):
                self.host.reports.clear()
                probe = self.probe(handler)
                self.host.queue(request_id=None)
                self.assertEqual(self.host.wait_reports(1)[0].path, f"{PREFIX}/{kind}")
                probe.stop()

    def test_a_request_id_that_does_not_fit_a_path_ends_the_process(self):
        probe = self.probe("ok")
        self.host.queue("bad id")
        self.assertEqual(probe.wait(), 1)
        [message] = probe.log_messages()
        prefix = ("unexpected error occurred when sending the function functionResponse to the API: "
                  f"failed to construct POST request to {self.url('bad id/response')}: ")
        self.assertTrue(message.startswith(prefix), message)
        self.assertEqual(self.host.reports, [])

    def test_the_trace_id_is_set_before_each_call_and_empty_when_absent(self):
        self.probe("env")
        self.host.queue("t-1", trace_id="Root=1-abc")
        self.host.queue("t-2", trace_id=None)
        messages = [json.loads(r.body)["errorMessage"] for r in self.host.wait_reports(2)]
        self.assertEqual(messages, ["Root=1-abc", ""])


class InvokeParsingTest(RuntimeApiTestCase):
    DEADLINE_MESSAGE = ("unexpected error occurred when parsing the invoke: "
                        "failed to parse contents of header: Lambda-Runtime-Deadline-Ms")

    def test_a_bad_deadline_ends_the_process_before_the_handler(self):
        for deadline in (None, "", "1e3", "12.5", "9223372036854775808"):
            with self.subTest(deadline=deadline):
                probe = self.probe("ok")
                self.host.queue("d-1", deadline_ms=deadline)
                self.assertEndsWith(probe, self.DEADLINE_MESSAGE)
                self.assertEqual(probe.calls(), 0)
        self.assertEqual(self.host.reports, [])

    def test_a_trailer_is_not_a_header(self):
        probe = self.probe("ok")
        self.host.queue_raw(200, headers={"Lambda-Runtime-Aws-Request-Id": "d-4", "Transfer-Encoding": "chunked",
                                          "Trailer": "Lambda-Runtime-Deadline-Ms"},
                            body=b"2\r\n{}\r\n0\r\nLambda-Runtime-Deadline-Ms: 1\r\n\r\n")
        self.assertEndsWith(probe, self.DEADLINE_MESSAGE)
        self.assertEqual(probe.calls(), 0)

    def test_a_signed_deadline_is_taken(self):
        self.probe("ok")
        self.host.queue("d-2", deadline_ms="+5")
        self.host.queue("d-3", deadline_ms="-5")
        self.assertEqual([r.body for r in self.host.wait_reports(2)], [b"null", b"null"])

    def test_a_bad_client_context_is_reported_without_calling_the_handler(self):
        probe = self.probe("ok")
        self.host.queue("c-1", client_context="not json")
        self.host.queue("c-2", client_context='{"env":{"A":1}}')
        self.host.queue("c-3", client_context='{"client":{"app_title":"t"},"env":{"A":"b"},"custom":null}')
        reports = self.host.wait_reports(3)
        self.assertEqual([r.kind for r in reports], ["error", "error", "response"])
        for report in reports[:2]:
            self.assertEqual(list(json.loads(report.body)), ["errorMessage", "errorType"])
        self.assertEqual(probe.calls(), 1)

    def test_a_bad_cognito_identity_ends_the_process(self):
        for identity in ("not json", "[1]", '{"cognitoIdentityId":5}'):
            with self.subTest(identity=identity):
                probe = self.probe("ok")
                self.host.queue("g-1", cognito_identity=identity)
                self.assertEqual(probe.wait(), 1)
                [message] = probe.log_messages()
                self.assertTrue(message.startswith("unexpected error occurred when parsing the invoke: "
                                                   "failed to unmarshal cognito identity json: "), message)
                self.assertEqual(probe.calls(), 0)
        self.assertEqual(self.host.reports, [])


class ReceiveFaultTest(RuntimeApiTestCase):
    def test_a_receive_answered_other_than_200_ends_the_process(self):
        for status in (204, 500):
            with self.subTest(status=status):
                probe = self.probe("ok")
                self.host.queue_raw(status, body=b"" if status == 204 else b'{"errorType":"x"}')
                self.assertEndsWith(probe, f"failed to GET {self.url('next')}: got unexpected status code: {status}")
                self.assertEqual(probe.calls(), 0)

    def test_an_unreachable_host_ends_the_process(self):
        address = f"127.0.0.1:{free_port()}"
        probe = self.probe("ok", api=address)
        self.assertEqual(probe.wait(), 1)
        [message] = probe.log_messages()
        self.assertTrue(message.startswith("failed to get the next invoke: "), message)

    def test_a_malformed_endpoint_ends_the_process(self):
        probe = self.probe("ok", api="bad host:x")
        self.assertEqual(probe.wait(), 1)
        [message] = probe.log_messages()
        prefix = "failed to construct GET request to http://bad host:x/2018-06-01/runtime/invocation/next: "
        self.assertTrue(message.startswith(prefix), message)

    def test_a_receive_answer_cut_inside_its_head_ends_the_process(self):
        for cut in (b"HTTP/1.1 200 OK\r\n", b"HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Request-Id: x\r\n"):
            with self.subTest(cut=cut):
                probe = self.probe("ok")
                self.host.queue_cut(cut)
                self.assertEndsWith(probe, "failed to get the next invoke: unexpected EOF")
                self.assertEqual(probe.calls(), 0)

    def test_a_chunked_payload_without_its_last_chunk_ends_the_process(self):
        probe = self.probe("ok")
        self.host.queue_cut(b"HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Request-Id: x\r\nLambda-Runtime-Deadline-Ms: 1\r\n"
                            b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
        self.assertEqual(probe.wait(), 1)
        [message] = probe.log_messages()
        self.assertTrue(message.startswith("failed to read the invoke payload: "), message)
        self.assertEqual(probe.calls(), 0)

    def test_a_header_line_over_the_limit_is_named(self):
        probe = self.probe("ok")
        self.host.queue_cut(b"HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Request-Id: " + b"x" * 200_000 + b"\r\n\r\n")
        self.assertEndsWith(probe, "failed to get the next invoke: "
                                   "net/http: a header line of the answer is over the limit of 102400 bytes")

    def test_a_truncated_payload_ends_the_process(self):
        probe = self.probe("ok")
        self.host.queue_raw(200, headers={"Lambda-Runtime-Aws-Request-Id": "x", "Lambda-Runtime-Deadline-Ms": "1",
                                          "Content-Length": "100", "Connection": "close"}, body=b"short")
        self.assertEqual(probe.wait(), 1)
        [message] = probe.log_messages()
        self.assertTrue(message.startswith("failed to read the invoke payload: "), message)


if __name__ == "__main__":
    unittest.main()
