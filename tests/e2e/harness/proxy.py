"""An HTTP CONNECT proxy on loopback that routes by target host (stdlib sockets, threads)."""

import logging
import socket
import struct
import threading
import time
import urllib.parse

from .listener import LoopbackListener

log = logging.getLogger("harness.proxy")

_MAX_HEAD = 64 * 1024  # a proxy request head is a few hundred bytes; refuse anything absurd
_CONNECT_TIMEOUT = 5.0


def split_host_port(authority, default_port):
    """'host:port', '[v6]:port' or 'host' -> (host lower-cased, port)."""
    if authority.startswith("["):
        end = authority.find("]")
        host = authority[1:end]
        rest = authority[end + 1:]
        port = int(rest[1:]) if rest.startswith(":") else default_port
    elif authority.count(":") == 1:
        host, port_text = authority.split(":")
        port = int(port_text)
    else:
        host, port = authority, default_port
    return host.lower().rstrip("."), port


def route_matches(pattern, host):
    pattern = pattern.lower()
    if pattern.startswith("*."):
        return host.endswith(pattern[1:])
    return host == pattern


class ProxyRequest:
    """One request the proxy received: .method, .target (as sent), .host, .port, .headers
    (list of (name, value)), .routed_to ((host, port) or None when refused)."""

    def __init__(self, method, target, host, port, headers, routed_to):
        self.method, self.target, self.host, self.port = method, target, host, port
        self.headers, self.routed_to = headers, routed_to

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return f"ProxyRequest({self.method} {self.target} -> {self.routed_to})"


def _read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > _MAX_HEAD:
            return None, b""
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def _pipe(src, dst, rate=None):
    """Copies src to dst until EOF, at most `rate` bytes per second when given. A reset on
    src is passed on as a reset of dst: dst gets SO_LINGER 0 and its reading side is shut,
    so the other direction's loop ends and the final close sends RST (a client must see the
    same fault as through no proxy)."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
            if rate:
                time.sleep(len(data) / rate)
    except ConnectionResetError:
        try:
            dst.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            dst.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        return
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def splice(a, b, rate=None):
    """Copies both ways between the sockets a and b until both directions have ended."""
    back = threading.Thread(target=_pipe, args=(b, a, rate), daemon=True)
    back.start()
    _pipe(a, b, rate)
    back.join()


class ConnectProxy(LoopbackListener):
    """CONNECT (and absolute-form plain HTTP) proxy on 127.0.0.1, port 0.

    routes: list of (pattern, (host, port)); pattern is an exact host or "*.suffix"
    (matching any name ending in ".suffix"). Exact patterns win over wildcards, otherwise
    the first match in order. The target's port is ignored for routing. Unknown targets
    get 502 and a log line.

    .url, .port, .targets ("host:port" in arrival order, refused ones included),
    .requests (ProxyRequest objects), .refused ("host:port" refused), .clear(),
    .set_route(pattern, addr), .remove_route(pattern), .routes (list; may be changed
    any time), .start(), .stop(), context manager."""

    def __init__(self, routes=()):
        super().__init__("proxy")
        self.routes = list(routes)
        self._targets = []
        self._requests = []
        self._refused = []

    # --- routing -------------------------------------------------------------------
    def set_route(self, pattern, addr):
        with self._lock:
            self.routes = [(p, a) for p, a in self.routes if p != pattern] + [(pattern, tuple(addr))]

    def remove_route(self, pattern):
        with self._lock:
            self.routes = [(p, a) for p, a in self.routes if p != pattern]

    def resolve(self, host):
        with self._lock:
            routes = list(self.routes)
        for pattern, addr in routes:
            if not pattern.startswith("*.") and route_matches(pattern, host):
                return tuple(addr)
        for pattern, addr in routes:
            if pattern.startswith("*.") and route_matches(pattern, host):
                return tuple(addr)
        return None

    # --- records -------------------------------------------------------------------
    @property
    def targets(self):
        with self._lock:
            return list(self._targets)

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def refused(self):
        with self._lock:
            return list(self._refused)

    def clear(self):
        with self._lock:
            self._targets.clear()
            self._requests.clear()
            self._refused.clear()

    # --- life ----------------------------------------------------------------------
    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self.start_accepting()
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _record(self, req, refused):
        with self._lock:
            self._targets.append(f"{req.host}:{req.port}")
            self._requests.append(req)
            if refused:
                self._refused.append(f"{req.host}:{req.port}")

    def _refuse(self, client, req, why):
        log.warning("proxy refused %s %s: %s", req.method, req.target, why)
        body = f"proxy: {why}\n".encode()
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\n"
                       b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

    def _handle(self, client, serial):
        backend = None
        try:
            head, rest = _read_head(client)
            if head is None:
                return
            lines = head.split("\r\n")
            try:
                method, target, version = lines[0].split(" ", 2)
            except ValueError:
                client.sendall(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
                return
            headers = []
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers.append((k.strip(), v.strip()))
            if method == "CONNECT":
                host, port = split_host_port(target, 443)
            else:
                parsed = urllib.parse.urlsplit(target)
                if parsed.scheme not in ("http",) or not parsed.netloc:
                    client.sendall(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
                    return
                host, port = split_host_port(parsed.netloc.rsplit("@", 1)[-1], 80)
            addr = self.resolve(host)
            req = ProxyRequest(method, target, host, port, headers, addr)
            self._record(req, refused=addr is None)
            if addr is None:
                self._refuse(client, req, f"no route for {host}")
                return
            try:
                backend = socket.create_connection(addr, timeout=_CONNECT_TIMEOUT)
                backend.settimeout(None)
            except OSError as e:
                self._refuse(client, req, f"cannot reach {addr[0]}:{addr[1]} for {host}: {e}")
                return
            self._track(backend)
            if method == "CONNECT":
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            else:
                # One request per connection: origin-form request line, Connection: close.
                parsed = urllib.parse.urlsplit(target)
                path = parsed.path or "/"
                if parsed.query:
                    path += "?" + parsed.query
                kept = [(k, v) for k, v in headers
                        if k.lower() not in ("proxy-connection", "connection", "proxy-authorization", "keep-alive")]
                out = f"{method} {path} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in kept)
                out += "Connection: close\r\n\r\n"
                backend.sendall(out.encode("latin-1"))
            if rest:
                backend.sendall(rest)
            splice(client, backend)
        except OSError:
            pass
        finally:
            if backend is not None:
                self._untrack(backend)
            self._untrack(client)
