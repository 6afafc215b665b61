"""A fake AWS Lambda Runtime API host: plain HTTP/1.1 on 127.0.0.1, port 0.

    host = RuntimeApiHost(report_status=202)
    host.address                      "127.0.0.1:PORT", the value of AWS_LAMBDA_RUNTIME_API
    host.queue(request_id="req-1", payload=b"", headers=None, deadline_ms=<in an hour>,
               trace_id=..., function_arn=..., client_context=None, cognito_identity=None)
                                      one invocation for a later GET of "next"; None for
                                      request_id / deadline_ms / trace_id / function_arn
                                      leaves that header out; `headers` adds or replaces
                                      headers (a None value removes one)
    host.queue_raw(status, headers=None, body=b"")
                                      an arbitrary answer to one GET of "next" (faults);
                                      with a Transfer-Encoding header, body is sent as
                                      given (already chunked)
    host.queue_cut(raw)               bytes sent as they are to one GET of "next", then
                                      the connection closed (an answer cut short)
    host.report_status                status answered to reports: an int, or a callable
                                      (Report) -> int; 202 by default
    host.wait_reports(n, timeout=10)  the first n reports, once they have arrived
    host.wait_receives(n, timeout=10) waits until n GETs of "next" have arrived
    host.reports                      [Report]: .kind ("response" | "error" | None),
                                      .request_id .path .headers .body .connection
    host.requests                     [Request] of every request: .method .path .headers
                                      .connection
    host.receives                     the number of GETs of "next" so far
    host.connections                  the number of TCP connections accepted so far
    host.stop()                       also a context manager

A GET of "next" with nothing queued is held open until something is queued or the host
stops (then the connection is closed without an answer), as the real host does while no
event is pending.
"""

import collections
import dataclasses
import http.server
import socket
import socketserver
import sys
import threading
import time

from .util import WaitTimeout

PREFIX = "/2018-06-01/runtime/invocation/"
POLL_INTERVAL = 0.02  # seconds between serve_forever's looks at a stop
_DEFAULT = object()


@dataclasses.dataclass
class Request:
    method: str
    path: str
    headers: object  # email.message.Message: case-insensitive .get(), .get_all()
    connection: int


@dataclasses.dataclass
class Report:
    kind: str  # "response" or "error" (None for any other POST path)
    request_id: str
    path: str
    headers: object
    body: bytes
    connection: int


@dataclasses.dataclass
class _Answer:
    status: int
    headers: list  # [(name, value)]
    body: bytes
    raw: bytes = None  # sent in place of a built answer, then the connection closed


class RuntimeApiHost:
    def __init__(self, report_status=202):
        self.report_status = report_status
        self.reports = []
        self.requests = []
        self.receives = 0
        self.connections = 0
        self._answers = collections.deque()
        self._cond = threading.Condition()
        self._stopped = False
        host = self

        class Handler(_Handler):
            owner = host

        self._server = _Server(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self.address = f"127.0.0.1:{self.port}"
        self.base_url = f"http://{self.address}{PREFIX}"
        # shutdown() waits for serve_forever to look at its flag, which it does once per
        # poll interval (0.5 s by default): every stop() would pay that.
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": POLL_INTERVAL},
                                        name="runtime-api-host", daemon=True)
        self._thread.start()

    # Scripting

    def queue(self, request_id="req-1", payload=b"", headers=None, deadline_ms=_DEFAULT,
              trace_id="Root=1-5759e988-bd862e3fe1be46a994272793;Parent=53995c3f42cd8ad8;Sampled=1",
              function_arn="arn:aws:lambda:us-east-1:123456789012:function:repomirror",
              client_context=None, cognito_identity=None):
        if deadline_ms is _DEFAULT:
            deadline_ms = int(time.time() * 1000) + 3600 * 1000
        fields = collections.OrderedDict()
        for name, value in (("Lambda-Runtime-Aws-Request-Id", request_id),
                            ("Lambda-Runtime-Deadline-Ms", deadline_ms),
                            ("Lambda-Runtime-Trace-Id", trace_id),
                            ("Lambda-Runtime-Invoked-Function-Arn", function_arn),
                            ("Lambda-Runtime-Client-Context", client_context),
                            ("Lambda-Runtime-Cognito-Identity", cognito_identity)):
            if value is not None:
                fields[name.lower()] = (name, str(value))
        for name, value in (headers or {}).items():
            if value is None:
                fields.pop(name.lower(), None)
            else:
                fields[name.lower()] = (name, str(value))
        fields["content-type"] = ("Content-Type", "application/json")
        if isinstance(payload, str):
            payload = payload.encode()
        self._push(_Answer(200, list(fields.values()), payload))

    def queue_raw(self, status, headers=None, body=b""):
        self._push(_Answer(status, list((headers or {}).items()), body))

    def queue_cut(self, raw):
        self._push(_Answer(0, [], b"", raw=raw))

    def _push(self, answer):
        with self._cond:
            self._answers.append(answer)
            self._cond.notify_all()

    # Waiting

    def wait_reports(self, n, timeout=10.0):
        self._wait(lambda: len(self.reports) >= n, timeout, f"{n} reports (have {len(self.reports)})")
        with self._cond:
            return list(self.reports[:n])

    def wait_receives(self, n, timeout=10.0):
        self._wait(lambda: self.receives >= n, timeout, f"{n} receives (have {self.receives})")

    def _wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise WaitTimeout(f"timed out after {timeout:.1f}s waiting for {what}")
                self._cond.wait(left)

    # Life

    def stop(self):
        with self._cond:
            self._stopped = True
            self._cond.notify_all()
        self._server.shutdown()
        self._server.server_close()
        self._server.close_open_connections()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # Called from connection threads

    def _connected(self):
        with self._cond:
            self.connections += 1
            return self.connections

    def _record(self, request, report=None):
        with self._cond:
            self.requests.append(request)
            if request.method == "GET" and request.path == PREFIX + "next":
                self.receives += 1
            if report is not None:
                self.reports.append(report)
            self._cond.notify_all()

    def _take(self):
        """The next queued answer, or None once the host stops."""
        with self._cond:
            while not self._answers and not self._stopped:
                self._cond.wait(0.5)
            return self._answers.popleft() if self._answers and not self._stopped else None

    def _status_for(self, report):
        status = self.report_status
        return status(report) if callable(status) else status


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args, **kwargs):
        self._open = set()
        self._open_lock = threading.Lock()
        super().__init__(*args, **kwargs)

    def process_request(self, request, client_address):
        with self._open_lock:
            self._open.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self._open_lock:
            self._open.discard(request)
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        # A client that goes away mid-connection (a probe that exits) is normal here.
        if isinstance(sys.exc_info()[1], (ConnectionError, OSError)):
            return
        super().handle_error(request, client_address)

    def close_open_connections(self):
        with self._open_lock:
            open_now = list(self._open)
        # Shut only: the handler thread closes its own socket (see LoopbackListener.stop).
        for sock in open_now:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    owner = None  # set by RuntimeApiHost

    def setup(self):
        super().setup()
        self.connection_index = self.owner._connected()

    def log_message(self, *args):
        pass

    def do_GET(self):
        request = Request("GET", self.path, self.headers, self.connection_index)
        self.owner._record(request)
        if self.path != PREFIX + "next":
            self._answer(_Answer(404, [], b'{"errorMessage":"not found"}'))
            return
        answer = self.owner._take()
        if answer is None:
            self.close_connection = True
            return
        self._answer(answer)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = Request("POST", self.path, self.headers, self.connection_index)
        kind = request_id = None
        if self.path.startswith(PREFIX):
            rest = self.path[len(PREFIX):]
            for suffix in ("response", "error"):
                if rest.endswith("/" + suffix):
                    kind, request_id = suffix, rest[: -len(suffix) - 1]
        report = Report(kind, request_id, self.path, self.headers, body, self.connection_index)
        status = self.owner._status_for(report)
        self.owner._record(request, report)
        self._answer(_Answer(status, [("Content-Type", "application/json")], b'{"status":"OK"}'))

    def _answer(self, answer):
        if answer.raw is not None:
            self.wfile.write(answer.raw)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(answer.status)
        names = {name.lower() for name, _ in answer.headers}
        for name, value in answer.headers:
            self.send_header(name, value)
        if answer.status not in (204, 304) and not names & {"content-length", "transfer-encoding"}:
            self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        if answer.status not in (204, 304):
            self.wfile.write(answer.body)
        self.wfile.flush()
