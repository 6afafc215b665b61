"""A scriptable HTTP/1.1 server on loopback, over TLS with a test CA leaf, that can misbehave.

Written on plain sockets (not http.server) because the tests need byte-level control of
the answer: truncated bodies, connection resets, withheld 100 Continue, raw replies."""

import collections
import gzip as gzip_module
import http
import logging
import os
import select
import socket
import ssl
import struct
import subprocess
import time
import traceback

from .listener import LoopbackListener
from .util import processes, wait_until

log = logging.getLogger("harness.fake_https")

_MAX_HEAD = 256 * 1024      # request heads are small; a huge one is a client bug we want to see
_IDLE_TIMEOUT = 60.0        # an idle keep-alive connection is dropped after this
_HANDSHAKE_TIMEOUT = 10.0
_CHUNK = 64 * 1024
_FRONT_START_TIMEOUT = 10.0
# Set by the HTTP/2 front on what it forwards; turned back into Request fields.
_FRONT_PROTOCOL = "x-harness-protocol"
_FRONT_SNI = "x-harness-sni"


class Headers:
    """Case-insensitive, order-keeping header list. h["name"] / h.get(name) give the first
    value, h.get_all(name) every value, h.items() the (name, value) pairs as received."""

    def __init__(self, items=()):
        self._items = list(items)

    def get(self, name, default=None):
        lname = name.lower()
        for k, v in self._items:
            if k.lower() == lname:
                return v
        return default

    def get_all(self, name):
        lname = name.lower()
        return [v for k, v in self._items if k.lower() == lname]

    def __getitem__(self, name):
        value = self.get(name)
        if value is None:
            raise KeyError(name)
        return value

    def __contains__(self, name):
        return self.get(name) is not None

    def items(self):
        return list(self._items)

    def keys(self):
        return [k for k, _ in self._items]

    def __iter__(self):
        return iter(self.keys())

    def __len__(self):
        return len(self._items)

    def __repr__(self):
        return f"Headers({self._items!r})"


class Request:
    """One request as received: .method, .path (raw request target), .version, .headers
    (Headers), .body (bytes; b"" when the server does not keep bodies), .body_length,
    .trailers (Headers, chunked bodies only), .chunked, .host (Host header), .sni (TLS
    server name or None), .connection (serial number of the connection it came on),
    .index (serial number of the request on this server), .expect_continue_sent, .body_read
    (False when an early answer to Expect: 100-continue left the body unread),
    .protocol ("h2" or "http/1.1")."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return f"Request({self.method} {self.path} host={self.host!r} len={self.body_length})"


class Reply:
    """An answer, or a fault.

    status, headers (dict or list of pairs), body (bytes/str), reason (default: the
    standard phrase), gzip (compress body, add Content-Encoding: gzip), truncate_to=N
    (announce the full Content-Length, send N body bytes, close), delay (seconds before
    answering), reset (close with RST before answering), close (Connection: close, then
    close), chunked (Transfer-Encoding: chunked), body_file (stream this file as the body),
    raw (bytes sent as-is instead of a built answer)."""

    def __init__(self, status=200, headers=None, body=b"", reason=None, gzip=False, truncate_to=None,
                 delay=0, reset=False, close=False, chunked=False, body_file=None, raw=None):
        self.status, self.reason = status, reason
        if headers is None:
            headers = []
        self.headers = list(headers.items()) if isinstance(headers, dict) else list(headers)
        self.body = body.encode() if isinstance(body, str) else body
        self.gzip, self.truncate_to, self.delay = gzip, truncate_to, delay
        self.reset, self.close, self.chunked, self.body_file = reset, close, chunked, body_file
        self.raw = raw.encode() if isinstance(raw, str) else raw

    def __repr__(self):
        return f"Reply({self.status})"


class _ConnectionClosed(Exception):
    pass


class _Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(_CHUNK)
        if not data:
            raise _ConnectionClosed()
        self.buf += data

    def read_until(self, marker, limit):
        while marker not in self.buf:
            if len(self.buf) > limit:
                raise _ConnectionClosed()
            self._fill()
        head, self.buf = self.buf.split(marker, 1)
        return head

    def read_exact(self, n, sink):
        while n > 0:
            if not self.buf:
                self._fill()
            take = self.buf[:n]
            self.buf = self.buf[n:]
            n -= len(take)
            sink(take)


def _reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


def _set_rst_on_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class FakeHttpsServer(LoopbackListener):
    """Scriptable HTTP/1.1 server on 127.0.0.1, port 0, started at construction.

    ca, hostnames: the leaf it presents (SANs = hostnames + 127.0.0.1 + localhost); pass
    cert=(cert_path, key_path) to present another one (e.g. ca.untrusted_issue(...)).
    tls=False serves plain HTTP. Answers come from the script queue (.script([...]),
    consumed in order; an item is a Reply or a callable(request) -> Reply), then from
    handler(request) -> Reply, else 404.

    .requests, .wait_for_requests(n, timeout), .clear(), .reset() (clear, script
    dropped, no handler, expect_continue True), .connections (connections
    accepted), .expect_continue: for a body
    announced with Expect: 100-continue, True (default) sends 100 Continue, False sends
    nothing and waits for the body, a callable(request) -> Reply or None may answer at
    once without reading the body (None: send 100 Continue),
    .keep_bodies (default True), .port, .url, .addr, .stop(), context manager.

    http2=True puts a Node front (h2_front.js) before the server that offers ALPN h2 and
    HTTP/1.1 and forwards each request over its own inner HTTP/1.1 connection: requests
    carry .protocol and .sni as the client spoke them, .connection and .connections then
    count inner connections, .chunked describes the inner request, 100 Continue is the
    front's, and faults reach the client as a reset stream (h2) or connection."""

    def __init__(self, ca, hostnames, handler=None, tls=True, http2=False, cert=None):
        if http2 and not tls:
            raise ValueError("HTTP/2 is served over TLS only (no h2c)")
        super().__init__("fake-https")
        self.hostnames = list(hostnames)
        self.handler = handler
        self.tls = tls
        self.expect_continue = True
        self.keep_bodies = True
        self._script = collections.deque()
        self._requests = []
        self._context = None
        self._front = None
        self._front_port = None
        if tls:
            if cert is None:
                names = self.hostnames + [n for n in ("127.0.0.1", "localhost") if n not in self.hostnames]
                cert = ca.issue(names)
            self.cert_path, self.key_path = cert
        if tls and http2:
            self.start_accepting()
            self._start_front()
            return
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.cert_path, self.key_path)
            ctx.set_alpn_protocols(["http/1.1"])
            self._sni = {}
            ctx.sni_callback = self._on_sni
            self._context = ctx
        self.start_accepting()

    # --- public ----------------------------------------------------------------------
    @property
    def port(self):
        return self._front_port or super().port

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def script(self, replies):
        with self._lock:
            self._script.extend(replies)

    def clear_script(self):
        with self._lock:
            self._script.clear()

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def connections(self):
        with self._lock:
            return self._accepted

    def clear(self):
        with self._lock:
            self._requests.clear()
            self._accepted = 0

    def reset(self):
        """Back to a fresh server's state: no records, no script, no handler, 100 Continue sent."""
        self.clear()
        self.clear_script()
        self.handler = None
        self.expect_continue = True

    def wait_for_requests(self, n, timeout=10.0):
        return wait_until(lambda: len(self.requests) >= n and self.requests, timeout,
                          message=f"{n} request(s) on {self.hostnames}")

    def stop(self):
        if self._front is not None:
            processes.kill(self._front)
            self._front.stdout.close()
        super().stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _start_front(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "h2_front.js")
        self._front = processes.spawn(["node", script, self.cert_path, self.key_path, str(super().port)],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self._front.stdout], [], [], _FRONT_START_TIMEOUT)
        line = self._front.stdout.readline().decode() if ready else ""
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError(f"the HTTP/2 front did not start within {_FRONT_START_TIMEOUT}s")
        self._front_port = int(line.split()[1])

    # --- serving ---------------------------------------------------------------------
    def _on_sni(self, ssl_sock, server_name, ctx):
        self._sni[id(ssl_sock)] = server_name

    def _handle(self, raw_sock, serial):
        sock = raw_sock
        try:
            raw_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sni = None
            if self._context is not None:
                raw_sock.settimeout(_HANDSHAKE_TIMEOUT)
                try:
                    sock = self._context.wrap_socket(raw_sock, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                sni = self._sni.pop(id(sock), None)
                self._track(sock)
            sock.settimeout(_IDLE_TIMEOUT)
            conn = _Conn(sock)
            while not self._stopping:
                if not self._serve_one(conn, serial, sni):
                    return
        except (_ConnectionClosed, OSError, ssl.SSLError):
            pass
        finally:
            self._untrack(raw_sock)
            self._untrack(sock)

    def _serve_one(self, conn, serial, sni):
        """Reads one request and answers it; False when the connection must end."""
        head = conn.read_until(b"\r\n\r\n", _MAX_HEAD).decode("latin-1")
        while head.startswith("\r\n"):  # tolerate stray CRLF between requests
            head = head[2:]
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            conn.sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return False
        method, target, version = parts
        items = []
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                items.append((k.strip(), v.strip()))
        protocol = "http/1.1"
        if self._front is not None:
            protocol = next((v for k, v in items if k.lower() == _FRONT_PROTOCOL), protocol)
            sni = next((v for k, v in items if k.lower() == _FRONT_SNI), "") or None
            # The front's own Connection header is not the client's (h2 has none).
            items = [(k, v) for k, v in items if k.lower() not in (_FRONT_PROTOCOL, _FRONT_SNI, "connection")]
        headers = Headers(items)

        request = Request(method=method, path=target, version=version, headers=headers, body=b"",
                          body_length=0, body_read=False, trailers=Headers(), chunked=False,
                          host=headers.get("host"), sni=sni, connection=serial, index=None,
                          expect_continue_sent=False, protocol=protocol)
        if headers.get("expect", "").lower() == "100-continue" and self.expect_continue:
            early = self.expect_continue(request) if callable(self.expect_continue) else None
            if early is not None:
                # A final answer instead of 100 Continue: the body is never read, so the
                # connection cannot be used again.
                self._record(request, take_script=False)
                self._send(conn.sock, early, method, True)
                return False
            conn.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            request.expect_continue_sent = True

        body_parts = []

        def sink(data):
            request.body_length += len(data)
            if self.keep_bodies:
                body_parts.append(data)

        request.chunked = "chunked" in headers.get("transfer-encoding", "").lower()
        if request.chunked:
            trailer_items = []
            while True:
                size_line = conn.read_until(b"\r\n", _MAX_HEAD).decode("latin-1")
                size = int(size_line.split(";", 1)[0].strip(), 16)
                if size == 0:
                    while True:
                        line = conn.read_until(b"\r\n", _MAX_HEAD).decode("latin-1")
                        if not line:
                            break
                        k, _, v = line.partition(":")
                        trailer_items.append((k.strip(), v.strip()))
                    break
                conn.read_exact(size, sink)
                conn.read_until(b"\r\n", 16)
            request.trailers = Headers(trailer_items)
        elif "content-length" in headers:
            conn.read_exact(int(headers["content-length"]), sink)
        request.body = b"".join(body_parts)
        request.body_read = True
        item = self._record(request)
        reply = self._answer_for(item, request)

        client_close = (headers.get("connection", "").lower() == "close"
                        or (version == "HTTP/1.0" and headers.get("connection", "").lower() != "keep-alive"))
        return self._send(conn.sock, reply, method, client_close)

    def _record(self, request, take_script=True):
        """Files the request and takes the next scripted answer, if any."""
        with self._lock:
            request.index = len(self._requests)
            self._requests.append(request)
            return self._script.popleft() if take_script and self._script else None

    def _answer_for(self, item, request):
        try:
            if item is not None:
                return item(request) if callable(item) and not isinstance(item, Reply) else item
            if self.handler is not None:
                reply = self.handler(request)
                if reply is not None:
                    return reply
            return Reply(404, {"Content-Type": "text/plain"}, b"no scripted answer\n")
        except Exception:  # noqa: BLE001 - a broken handler shows up as a 500 with its traceback
            text = traceback.format_exc()
            log.error("fake server handler failed:\n%s", text)
            return Reply(500, {"Content-Type": "text/plain"}, text)

    def _send(self, sock, reply, method, client_close):
        if reply.delay:
            time.sleep(reply.delay)
        if reply.reset:
            _set_rst_on_close(sock)
            sock.close()
            return False
        if reply.raw is not None:
            sock.sendall(reply.raw)
            return not (reply.close or client_close)

        headers = list(reply.headers)
        names = {k.lower() for k, _ in headers}
        body = reply.body
        if reply.gzip:
            body = gzip_module.compress(body)
            if "content-encoding" not in names:
                headers.append(("Content-Encoding", "gzip"))
        total = os.path.getsize(reply.body_file) if reply.body_file else len(body)
        no_body = method == "HEAD" or reply.status in (204, 304) or 100 <= reply.status < 200
        if reply.chunked:
            if "transfer-encoding" not in names:
                headers.append(("Transfer-Encoding", "chunked"))
        elif "content-length" not in names and not (reply.status in (204, 304) or reply.status < 200):
            headers.append(("Content-Length", str(total)))
        closing = reply.close or client_close or reply.truncate_to is not None
        if closing and "connection" not in names:
            headers.append(("Connection", "close"))
        reason = reply.reason if reply.reason is not None else _reason(reply.status)
        head = f"HTTP/1.1 {reply.status} {reason}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        sock.sendall(head.encode("latin-1"))
        if no_body:
            return not closing

        limit = reply.truncate_to if reply.truncate_to is not None else total
        sent = 0
        for piece in self._body_pieces(reply, body):
            if sent >= limit:
                break
            piece = piece[:limit - sent]
            self._write(sock, piece, reply.chunked)
            sent += len(piece)
        if reply.truncate_to is not None:
            return False
        if reply.chunked:
            sock.sendall(b"0\r\n\r\n")
        return not closing

    @staticmethod
    def _body_pieces(reply, body):
        if reply.body_file:
            with open(reply.body_file, "rb") as f:
                while True:
                    data = f.read(_CHUNK)
                    if not data:
                        return
                    yield data
        else:
            for i in range(0, len(body), _CHUNK):
                yield body[i:i + _CHUNK]

    @staticmethod
    def _write(sock, data, chunked):
        if chunked:
            sock.sendall(f"{len(data):x}\r\n".encode() + data + b"\r\n")
        else:
            sock.sendall(data)
