"""A recording front for moto: takes the proxy's S3 tunnels, keeps each request's method,
target and headers, and passes the request on to moto unchanged (Host and signature
included, so moto still checks every signature) and moto's answer back.

    front = S3Front(stack).install()   routes *.amazonaws.com and s3.amazonaws.com to it
    front.seen                         [(method, target, Headers)] in arrival order
    front.answer = callable(request, status, headers, body) -> (status, headers, body)
                                       rewrites moto's answers (a checksum S3 would return)
    front.intercept = callable(request) -> Reply or None
                                       answers in moto's place, the request not passed on
                                       (a refusal that must leave the object alone)
    front.uninstall()                  routes back to moto

moto 5.2.1 rejects the correct signature of a ListObjectsV2 whose prefix holds "/" (boto3's
too: it signs the query with "/" as sent, not encoded). The front lets each listing through
moto unchecked (moto's reset-auth counter, one request at a time); every other request is
checked as usual."""

import http.client
import ssl
import threading

from .fake_https import FakeHttpsServer, Reply
from .moto_s3 import s3_hostnames

# Hop-by-hop fields and those the front sets itself; everything else goes on unchanged.
_NOT_PASSED = {"connection", "keep-alive", "transfer-encoding", "expect", "content-length", "te", "upgrade"}
_NOT_RETURNED = {"connection", "keep-alive", "transfer-encoding", "content-length"}


class S3Front:
    def __init__(self, stack):
        self.stack = stack
        self.lock = threading.Lock()
        self.seen = []
        self.answer = None
        self.intercept = None
        self._context = ssl.create_default_context(cafile=stack.ca.ca_path)
        self._context.check_hostname = False
        self.server = FakeHttpsServer(stack.ca, s3_hostnames(), handler=self._forward)
        self.server.keep_bodies = True

    def install(self):
        for pattern in ("s3.amazonaws.com", "*.amazonaws.com"):
            self.stack.proxy.set_route(pattern, self.server.addr)
        return self

    def uninstall(self):
        for pattern in ("s3.amazonaws.com", "*.amazonaws.com"):
            self.stack.proxy.set_route(pattern, self.stack.moto.addr)
        self.server.stop()

    def clear(self):
        with self.lock:
            self.seen.clear()

    def _forward(self, request):
        with self.lock:
            self.seen.append((request.method, request.path, request.headers))
        if self.intercept is not None:
            reply = self.intercept(request)
            if reply is not None:
                return reply
        with self.lock:
            listing = request.method == "GET" and "list-type=2" in request.path
            if listing and self.stack.moto.auth:
                return self._send(request, unchecked=True)
        return self._send(request)

    def _send(self, request, unchecked=False):
        if unchecked:
            self.stack.moto._set_unchecked(1)
        headers = [(k, v) for k, v in request.headers.items() if k.lower() not in _NOT_PASSED]
        headers.append(("Content-Length", str(len(request.body))))
        conn = http.client.HTTPSConnection("127.0.0.1", self.stack.moto.port, context=self._context, timeout=60)
        try:
            conn.putrequest(request.method, request.path, skip_host=True, skip_accept_encoding=True)
            for k, v in headers:
                conn.putheader(k, v)
            conn.endheaders(request.body or None)
            response = conn.getresponse()
            status = response.status
            answer = [(k, v) for k, v in response.getheaders() if k.lower() not in _NOT_RETURNED]
            body = response.read()
        finally:
            conn.close()
        if self.answer is not None:
            status, answer, body = self.answer(request, status, answer, body)
        return Reply(status, answer, body)
