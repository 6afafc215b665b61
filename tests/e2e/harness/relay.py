"""A recording relay before moto: the function's AWS requests (S3, SQS, Secrets Manager,
SSM) are kept as they arrived, headers and bodies, while moto still answers them.

    relay = RecordingRelay(stack)      takes the stack's AWS routes until .stop()
    relay.requests                     [Request] as received (harness.fake_https.Request)
    relay.clear(), relay.stop(), context manager
    relay.answer = callable(request, status, headers, body) -> (status, headers, body)
                                       rewrites moto's answers (a checksum S3 would return)
    relay.intercept = callable(request) -> Reply or None
                                       answers in moto's place, the request not passed on
                                       (a refusal that must leave the object alone)

The proxy's TLS tunnels hide what goes to moto; the relay ends the tunnel with a leaf for
the AWS names and sends each request on to moto over its own connection, unchanged but for
the hop-by-hop headers (the body is already read, so it goes with a Content-Length).

moto 5.2.1 rejects the correct signature of a ListObjectsV2 whose prefix holds "/" (boto3's
too). The relay lets each such listing through moto unchecked (moto's reset-auth counter,
one request at a time); every other request is checked as usual."""

import http.client
import ssl
import threading

from .fake_https import FakeHttpsServer, Reply
from .moto_s3 import s3_hostnames

_AWS_ROUTES = ("s3.amazonaws.com", "*.amazonaws.com")
_NOT_FORWARDED = {"connection", "expect", "transfer-encoding", "content-length", "keep-alive"}


class RecordingRelay:
    def __init__(self, stack):
        self._stack = stack
        self.answer = None
        self.intercept = None
        self._unchecked = threading.Lock()
        self._context = ssl.create_default_context(cafile=stack.ca.ca_path)
        self._server = FakeHttpsServer(stack.ca, s3_hostnames(), handler=self._forward)
        self._saved = [(p, a) for p, a in stack.proxy.routes if p in _AWS_ROUTES]
        for pattern in _AWS_ROUTES:
            stack.proxy.set_route(pattern, self._server.addr)

    @property
    def requests(self):
        return self._server.requests

    def clear(self):
        self._server.clear()

    def stop(self):
        for pattern, addr in self._saved:
            self._stack.proxy.set_route(pattern, addr)
        self._server.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _forward(self, request):
        if self.intercept is not None:
            reply = self.intercept(request)
            if reply is not None:
                return reply
        if request.method == "GET" and "list-type=2" in request.path and self._stack.moto.auth:
            with self._unchecked:
                return self._send(request, unchecked=True)
        return self._send(request)

    def _send(self, request, unchecked=False):
        if unchecked:
            self._stack.moto._set_unchecked(1)
        conn = http.client.HTTPSConnection("127.0.0.1", self._stack.moto.port, context=self._context, timeout=120)
        try:
            headers = {k: v for k, v in request.headers.items() if k.lower() not in _NOT_FORWARDED}
            if request.body or request.method in ("PUT", "POST"):
                headers["Content-Length"] = str(len(request.body))
            conn.request(request.method, request.path, body=request.body, headers=headers)
            answer = conn.getresponse()
            body = answer.read()
            kept, close = [], False
            for name, value in answer.getheaders():
                lname = name.lower()
                if lname == "connection":
                    close = value.lower() == "close"
                elif lname == "transfer-encoding" or (lname == "content-length" and request.method != "HEAD"):
                    continue  # the relay frames the body itself
                else:
                    kept.append((name, value))
            status, reason = answer.status, answer.reason
            if self.answer is not None:
                status, kept, body = self.answer(request, status, kept, body)
                reason = None if status != answer.status else reason
            return Reply(status, kept, body, reason=reason, close=close)
        finally:
            conn.close()
