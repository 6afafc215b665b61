"""The process-wide HTTP client (net::Client over the libcurl transport) against real peers,
driven through tests/tools/http_driver."""

import gzip
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from harness import ConnectProxy, FakeHttpsServer, Reply, TestCA, bin_path, free_port

CA = None
DRIVER = None
WORKDIR = None
_PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
HANDSHAKE_LIMIT_MS = 1000  # the driver's, in place of the transport's 10 s


def setUpModule():
    global CA, DRIVER, WORKDIR
    DRIVER = bin_path("http_driver")
    WORKDIR = tempfile.mkdtemp(prefix="rm-http-")
    unittest.addModuleCleanup(lambda: shutil.rmtree(WORKDIR, ignore_errors=True))
    CA = TestCA(os.path.join(WORKDIR, "ca"))


def sanitized_build():
    """True for an ASan build, whose allocator keeps freed memory in quarantine (so peak RSS
    says nothing about what the program holds)."""
    cache = os.path.join(os.environ.get("REPOMIRROR_BIN_DIR", ""), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return "REPOMIRROR_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


def write_file(name, data):
    path = os.path.join(WORKDIR, name)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    return path


class Run:
    """One driver run: .rc, .answers (a dict per URL: status, protocol, url, show, body-bytes,
    body, error, error-type, fault), .stats (with --stats: root-parses, peak-rss-kb)."""

    def __init__(self, rc, stdout, stderr):
        self.rc, self.stdout, self.stderr = rc, stdout, stderr
        self.answers, self.stats = [], {}
        lines = stdout.splitlines()
        i = 0
        while i < len(lines):
            key, _, value = lines[i].partition(": ")
            if key in ("status", "error") or (key == "body:" and not self.answers):
                self.answers.append({"show": []})
            if lines[i] == "body:":
                self.answers[-1]["body"] = lines[i + 1] if i + 1 < len(lines) else ""
                i += 2
                continue
            if key in ("root-parses", "peak-rss-kb"):
                self.stats[key] = int(value)
            elif key == "show":
                self.answers[-1]["show"].append(value)
            elif self.answers:
                self.answers[-1][key] = value
            i += 1

    @property
    def answer(self):
        assert len(self.answers) == 1, self.stdout + self.stderr
        return self.answers[0]


def drive(*args, env=None, timeout=60):
    """Runs http_driver with a clean environment (no inherited proxies or root settings)."""
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": WORKDIR}
    full_env.update({k: os.environ[k] for k in _PASSED_THROUGH if k in os.environ})
    full_env.update(env or {})
    try:
        done = subprocess.run([DRIVER, *args], env=full_env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"http_driver {args} did not finish within {timeout}s") from None
    return Run(done.returncode, done.stdout, done.stderr)


def trusting(*args, **kwargs):
    """drive() with the test CA as the system roots."""
    env = {"SSL_CERT_FILE": CA.ca_path}
    env.update(kwargs.pop("env", {}))
    return drive(*args, env=env, **kwargs)


class RedirectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = FakeHttpsServer(CA, ["a.test"])
        cls.plain = FakeHttpsServer(CA, ["b.test"], tls=False)
        cls.addClassCleanup(cls.server.stop)
        cls.addClassCleanup(cls.plain.stop)

    def setUp(self):
        for s in (self.server, self.plain):
            s.reset()

    def test_chain_follows_method_rules_and_sends_referer(self):
        base = self.server.url
        self.server.script([
            Reply(301, {"Location": "/b"}, "moved"),
            Reply(307, {"Location": f"{base}/c"}),
            Reply(200, body="done"),
        ])
        run = trusting("--method", "POST", "--body-file", write_file("payload", "payload"), "--print-body",
                       f"{base}/a")
        self.assertEqual(run.rc, 0, run.stdout + run.stderr)
        self.assertEqual(run.answer["status"], "200 OK")
        self.assertEqual(run.answer["body"], "done")
        self.assertEqual(run.answer["url"], f"{base}/c")
        got = [(r.method, r.path, r.body, r.headers.get("referer")) for r in self.server.requests]
        self.assertEqual(got, [
            ("POST", "/a", b"payload", None),
            ("GET", "/b", b"", f"{base}/a"),      # 301 turns POST into GET without body
            ("GET", "/c", b"", f"{base}/b"),      # 307 keeps the method and body of the request it answers
        ])

    def test_307_and_308_resend_method_and_body(self):
        for code in (307, 308):
            with self.subTest(code=code):
                self.server.clear()
                self.server.script([Reply(code, {"Location": "/next"}), Reply(201)])
                run = trusting("--method", "PUT", "--body-file", write_file("put", "x" * 5000),
                               f"{self.server.url}/first")
                self.assertEqual(run.answer.get("status"), "201 Created", run.stdout)
                second = self.server.requests[1]
                self.assertEqual((second.method, second.path, second.body), ("PUT", "/next", b"x" * 5000))
                self.assertEqual(second.headers.get("content-length"), "5000")
                self.assertFalse(second.chunked)

    def test_redirect_limit_stops_after_ten_requests(self):
        self.server.handler = lambda r: Reply(302, {"Location": f"/{int(r.path[1:]) + 1}"})
        run = trusting(f"{self.server.url}/0")
        self.assertEqual(run.rc, 1)
        self.assertEqual(run.answer["error"], 'Get "/10": stopped after 10 redirects')
        self.assertEqual(run.answer["error-type"], "UrlError")
        self.assertEqual([r.path for r in self.server.requests], [f"/{i}" for i in range(10)])

    def test_missing_location(self):
        self.server.script([Reply(302), Reply(308)])
        run = trusting(f"{self.server.url}/a", f"{self.server.url}/b")
        self.assertEqual(run.answers[0]["error"], f'Get "{self.server.url}/a": 302 response missing Location header')
        self.assertEqual(run.answers[1]["status"], "308 Permanent Redirect")

    def test_no_referer_from_https_to_http(self):
        self.server.script([Reply(302, {"Location": f"{self.plain.url}/plain"})])
        self.plain.script([Reply(200, body="plain")])
        run = trusting(f"{self.server.url}/secure")
        self.assertEqual(run.answer["status"], "200 OK", run.stdout)
        self.assertIsNone(self.plain.requests[0].headers.get("referer"))


class ContentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = FakeHttpsServer(CA, ["a.test"])
        cls.addClassCleanup(cls.server.stop)

    def setUp(self):
        self.server.reset()

    def test_gzip_is_asked_for_and_decoded(self):
        self.server.script([Reply(200, body="hello gzip " * 50, gzip=True)])
        run = trusting("--print-body", "--show", "Content-Encoding", f"{self.server.url}/z")
        self.assertEqual(run.answer["body"], "hello gzip " * 50)
        self.assertEqual(run.answer["body-bytes"], str(len("hello gzip " * 50)))
        self.assertEqual(run.answer["show"], [])  # decoded, so the coding is gone
        self.assertEqual(self.server.requests[0].headers.get("accept-encoding"), "gzip")

    def test_only_gzip_is_decoded_every_other_coding_kept_as_received(self):
        text = b"hello coding " * 50
        cases = [
            ("br", b"\x1b\x31\x00\xf8\xa5\x40\x82\x02not really brotli"),
            ("deflate", zlib.compress(text)),
            ("gzip, gzip", gzip.compress(gzip.compress(text))),
            ("zstd", b"\x28\xb5\x2f\xfd not really zstd"),
        ]
        with FakeHttpsServer(CA, ["h2.test"], http2=True) as h2:
            for server in (self.server, h2):
                for coding, body in cases:
                    with self.subTest(coding=coding, server=server.url):
                        server.script([Reply(200, {"Content-Encoding": coding}, body)])
                        out = os.path.join(WORKDIR, "coded")
                        run = trusting("--out", out, "--show", "Content-Encoding", f"{server.url}/c")
                        self.assertEqual(run.rc, 0, run.stdout + run.stderr)
                        self.assertEqual(run.answer["show"], [f"Content-Encoding: {coding}"])
                        with open(out, "rb") as f:
                            self.assertEqual(f.read(), body)

    def test_default_headers_and_known_length_body(self):
        self.server.script([Reply(200)])
        run = trusting("--method", "PUT", "--body-file", write_file("small", "abc"), f"{self.server.url}/p")
        self.assertEqual(run.rc, 0, run.stdout)
        r = self.server.requests[0]
        self.assertEqual(r.headers.get("user-agent"), "repomirror-http/0.1")
        self.assertEqual(r.headers.get("content-length"), "3")
        self.assertIsNone(r.headers.get("expect"))
        self.assertIsNone(r.headers.get("accept"))
        self.assertFalse(r.chunked)

    def test_expect_continue_waits_for_the_server(self):
        self.server.script([Reply(200)])
        run = trusting("--method", "PUT", "--header", "Expect: 100-continue", "--body-file",
                       write_file("expect", "body"), f"{self.server.url}/e")
        self.assertEqual(run.answer["status"], "200 OK")
        self.assertTrue(self.server.requests[0].expect_continue_sent)
        self.assertEqual(self.server.requests[0].body, b"body")
        # A server that answers at once: the body is never sent.
        self.server.expect_continue = lambda request: Reply(403, body="no")
        run = trusting("--method", "PUT", "--header", "expect: 100-Continue", "--body-file",
                       write_file("expect2", "b" * 100000), f"{self.server.url}/e2")
        self.assertEqual(run.answer["status"], "403 Forbidden")
        self.assertFalse(self.server.requests[-1].body_read)

    def test_connections_are_reused(self):
        self.server.handler = lambda r: Reply(200, body="ok")
        run = trusting(*[f"{self.server.url}/{i}" for i in range(4)])
        self.assertEqual([a["status"] for a in run.answers], ["200 OK"] * 4)
        self.assertEqual(self.server.connections, 1)

    def test_concurrent_requests_over_http1_and_http2(self):
        self.server.handler = lambda r: Reply(200, body=r.path)
        with FakeHttpsServer(CA, ["h2.test"], http2=True) as h2:
            h2.handler = lambda r: Reply(200, body=r.path)
            for server, protocol in ((self.server, "HTTP/1.1"), (h2, "HTTP/2")):
                with self.subTest(protocol=protocol):
                    server.clear()
                    run = trusting("--threads", "6", "--print-body",
                                   *[f"{server.url}/{i}" for i in range(24)])
                    self.assertEqual(run.rc, 0, run.stdout + run.stderr)
                    self.assertEqual(sorted(a["body"] for a in run.answers), sorted(f"/{i}" for i in range(24)))
                    self.assertEqual({a["protocol"] for a in run.answers}, {protocol})
            self.assertLessEqual(self.server.connections, 6)

    def test_http2_stream_cut_short_is_a_failure(self):
        """A stream that ends without its end flag (connection dropped) or with a reset."""
        with FakeHttpsServer(CA, ["h2.test"], http2=True) as h2:
            for cut, want in (("session", "unexpected EOF"), ("stream", "was not closed cleanly")):
                with self.subTest(cut=cut):
                    h2.script([Reply(200, {"X-Harness-H2-Cut": cut}, b"x" * 5000, truncate_to=100)])
                    run = trusting("--print-body", f"{h2.url}/cut")
                    self.assertNotEqual(run.rc, 0, run.stdout)
                    self.assertIn(want, run.answer["error"])

    def test_http2_when_the_server_offers_it(self):
        with FakeHttpsServer(CA, ["h2.test"], http2=True) as h2:
            h2.script([Reply(200, body="over h2", gzip=True)])
            run = trusting("--print-body", f"{h2.url}/x")
            self.assertEqual(run.answer["protocol"], "HTTP/2", run.stdout + run.stderr)
            self.assertEqual(run.answer["body"], "over h2")
            self.assertEqual(h2.requests[0].protocol, "h2")
        run = trusting(f"{self.server.url}/y")  # HTTP/1.1-only server
        self.assertEqual(run.answer["protocol"], "HTTP/1.1")


class TrustTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.trusted = FakeHttpsServer(CA, ["a.test"])
        cls.rogue = FakeHttpsServer(CA, ["a.test"], cert=CA.untrusted_issue(["a.test", "127.0.0.1"]))
        cls.other_ca = TestCA(os.path.join(WORKDIR, "other-ca"))
        for s in (cls.trusted, cls.rogue):
            s.handler = lambda r: Reply(200, body="ok")
            cls.addClassCleanup(s.stop)

    def test_system_roots_from_file_or_hashed_directory(self):
        hashed = os.path.join(WORKDIR, "hashed")
        os.makedirs(hashed, exist_ok=True)
        shutil.copy(CA.ca_path, os.path.join(hashed, "test-ca.pem"))
        subprocess.run(["openssl", "rehash", hashed], check=True, capture_output=True)
        for env in ({"SSL_CERT_FILE": CA.ca_path}, {"SSL_CERT_DIR": hashed}):
            with self.subTest(env=env):
                run = drive(f"{self.trusted.url}/", env=env)
                self.assertEqual(run.answer.get("status"), "200 OK", run.stdout)
        run = drive(f"{self.trusted.url}/", env={"SSL_CERT_FILE": self.other_ca.ca_path})
        self.assertIn("certificate signed by unknown authority", run.answer["error"])

    def test_bundle_refuses_servers_it_does_not_sign(self):
        run = drive("--ca-bundle", CA.ca_path, f"{self.trusted.url}/", f"{self.rogue.url}/")
        self.assertEqual(run.answers[0].get("status"), "200 OK", run.stdout)
        self.assertEqual(run.answers[1]["error"], f'Get "{self.rogue.url}/": tls: failed to verify certificate: '
                                                  "x509: certificate signed by unknown authority")
        self.assertEqual(run.answers[1]["fault"], "Tls op=Handshake temporary=0")

    def test_switching_roots_drops_pooled_connections(self):
        self.trusted.clear()
        run = trusting(f"{self.trusted.url}/1", "--ca-bundle", self.other_ca.ca_path, f"{self.trusted.url}/2",
                       "--ca-bundle", CA.ca_path, f"{self.trusted.url}/3")
        self.assertEqual(run.answers[0].get("status"), "200 OK", run.stdout)
        self.assertIn("certificate signed by unknown authority", run.answers[1]["error"])
        self.assertEqual(run.answers[2].get("status"), "200 OK")

    def test_bundle_without_certificates_is_refused(self):
        run = drive("--ca-bundle", write_file("empty.pem", "no certificates here\n"), f"{self.trusted.url}/")
        self.assertEqual(run.rc, 1)
        self.assertEqual(run.answer["error-type"], "CABundleError")

    def test_roots_are_parsed_once_however_many_connections(self):
        self.trusted.clear()
        self.trusted.script([Reply(200, close=True)] * 5)
        run = drive("--stats", *[f"{self.trusted.url}/{i}" for i in range(5)], env={"SSL_CERT_FILE": CA.ca_path})
        self.assertEqual([a.get("status") for a in run.answers], ["200 OK"] * 5, run.stdout)
        self.assertEqual(self.trusted.connections, 5)
        self.assertEqual(run.stats["root-parses"], 1)


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = FakeHttpsServer(CA, ["example.test"])
        cls.plain = FakeHttpsServer(CA, ["plain.test"], tls=False)
        for s in (cls.server, cls.plain):
            s.handler = lambda r: Reply(200, body="ok")
            cls.addClassCleanup(s.stop)
        cls.proxy = ConnectProxy([("example.test", cls.server.addr), ("plain.test", cls.plain.addr)]).start()
        cls.addClassCleanup(cls.proxy.stop)

    def setUp(self):
        self.proxy.clear()

    def test_https_proxy_upper_then_lower_case(self):
        url = f"https://example.test:{self.server.port}/x"
        for env in ({"HTTPS_PROXY": self.proxy.url, "https_proxy": "http://127.0.0.1:1"},
                    {"https_proxy": self.proxy.url}):
            with self.subTest(env=env):
                self.proxy.clear()
                run = trusting(url, env=env)
                self.assertEqual(run.answer.get("status"), "200 OK", run.stdout)
                self.assertEqual(self.proxy.targets, [f"example.test:{self.server.port}"])
                self.assertEqual(self.proxy.requests[0].method, "CONNECT")

    def test_http_proxy_for_http_urls(self):
        url = f"http://plain.test:{self.plain.port}/y"
        run = drive(url, env={"HTTP_PROXY": self.proxy.url})
        self.assertEqual(run.answer.get("status"), "200 OK", run.stdout)
        self.assertEqual(self.proxy.requests[0].method, "GET")
        self.assertEqual(self.proxy.requests[0].target, url)
        # HTTPS_PROXY is not used for an http URL: the name is looked up directly.
        self.proxy.clear()
        run = drive(url, env={"HTTPS_PROXY": self.proxy.url})
        self.assertEqual(run.answer["error"], f'Get "{url}": dial tcp: lookup plain.test: no such host')
        self.assertEqual(self.proxy.targets, [])

    def test_no_proxy_and_loopback_go_direct(self):
        env = {"HTTPS_PROXY": self.proxy.url, "NO_PROXY": "other.test, .test"}
        run = trusting(f"https://example.test:{self.server.port}/x", f"{self.server.url}/loopback", env=env)
        self.assertEqual(run.answers[0]["fault"], "Resolve op=Dial temporary=0")
        self.assertEqual(run.answers[1].get("status"), "200 OK")
        self.assertEqual(self.proxy.targets, [])

    def test_proxy_that_refuses_the_tunnel(self):
        run = trusting(f"https://unrouted.test:{self.server.port}/", env={"HTTPS_PROXY": self.proxy.url})
        self.assertEqual(run.answer["error"], f'Get "https://unrouted.test:{self.server.port}/": '
                                              "proxyconnect tcp: Bad Gateway")


class FailureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = FakeHttpsServer(CA, ["a.test"])
        cls.addClassCleanup(cls.server.stop)

    def test_refused_connection(self):
        port = free_port()
        run = drive(f"http://127.0.0.1:{port}/")
        self.assertEqual(run.answer["error"],
                         f'Get "http://127.0.0.1:{port}/": dial tcp 127.0.0.1:{port}: connect: connection refused')
        self.assertEqual(run.answer["fault"], "Refused op=Dial temporary=0")

    def test_reset_before_the_answer(self):
        self.server.script([Reply(reset=True)])
        run = trusting(f"{self.server.url}/r")
        self.assertEqual(run.answer["error"], f'Get "{self.server.url}/r": read: connection reset by peer')
        self.assertEqual(run.answer["fault"], "Reset op=Read temporary=0")

    def test_body_cut_short_is_the_read_error_itself(self):
        self.server.script([Reply(200, body=b"x" * 100000, truncate_to=1000)])
        run = trusting("--out", os.path.join(WORKDIR, "cut"), f"{self.server.url}/cut")
        self.assertEqual(run.answer["error"], "unexpected EOF")
        self.assertEqual(run.answer["error-type"], "TransportError")
        self.assertEqual(run.answer["fault"], "Closed op=Read temporary=0")

    def test_redacted_url_in_errors(self):
        port = free_port()
        run = drive(f"http://user:secret@127.0.0.1:{port}/a?token=hidden")
        self.assertTrue(run.answer["error"].startswith(f'Get "http://user:xxxxx@127.0.0.1:{port}/a?token=REDACTED": '))
        self.assertNotIn("secret", run.stdout)
        self.assertNotIn("hidden", run.stdout)

    def test_tls_handshake_limit(self):
        # A peer that accepts the connection and never speaks TLS.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        held = []
        threading.Thread(target=lambda: held.append(listener.accept()), daemon=True).start()
        try:
            start = time.monotonic()
            run = drive("--handshake-limit", str(HANDSHAKE_LIMIT_MS), f"https://127.0.0.1:{listener.getsockname()[1]}/")
            elapsed = time.monotonic() - start
        finally:
            for conn, _ in held:
                conn.close()
            listener.close()
        self.assertTrue(run.answer["error"].endswith(": net/http: TLS handshake timeout"), run.stdout)
        self.assertEqual(run.answer["fault"], "Timeout op=Handshake temporary=1")
        # The limit is looked at about once a second.
        self.assertGreaterEqual(elapsed, HANDSHAKE_LIMIT_MS / 1000)
        self.assertLess(elapsed, HANDSHAKE_LIMIT_MS / 1000 + 5)


class StreamingTest(unittest.TestCase):
    SIZE = 256 * 1024 * 1024

    @classmethod
    def setUpClass(cls):
        cls.server = FakeHttpsServer(CA, ["a.test"])
        cls.server.keep_bodies = False
        cls.addClassCleanup(cls.server.stop)
        cls.big = os.path.join(WORKDIR, "big.bin")
        with open(cls.big, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(cls.SIZE >> 20):
                f.write(block)
        cls.small = write_file("small.bin", b"s" * 1024)

    def rss_of(self, *args):
        run = trusting("--stats", *args, timeout=120)
        self.assertEqual(run.rc, 0, run.stdout + run.stderr)
        return run

    def assertFlat(self, small, big):
        if not sanitized_build():
            growth = big.stats["peak-rss-kb"] - small.stats["peak-rss-kb"]
            self.assertLess(growth, 8 * 1024, "memory grows with the body")

    def test_large_download_streams_to_the_file(self):
        out = os.path.join(WORKDIR, "download.bin")
        self.server.script([Reply(200, body_file=self.small), Reply(200, body_file=self.big)])
        small = self.rss_of("--out", out, f"{self.server.url}/small")
        big = self.rss_of("--out", out, f"{self.server.url}/big")
        self.assertEqual(big.answer["body-bytes"], str(self.SIZE))
        self.assertEqual(os.path.getsize(out), self.SIZE)
        self.assertFlat(small, big)

    def test_large_upload_streams_from_the_file(self):
        self.server.clear()
        self.server.handler = lambda r: Reply(200)
        try:
            small = self.rss_of("--method", "PUT", "--body-file", self.small, f"{self.server.url}/small")
            big = self.rss_of("--method", "PUT", "--body-file", self.big, f"{self.server.url}/big")
        finally:
            self.server.handler = None
        self.assertEqual(self.server.requests[-1].body_length, self.SIZE)
        self.assertEqual(self.server.requests[-1].headers.get("content-length"), str(self.SIZE))
        self.assertFlat(small, big)


if __name__ == "__main__":
    unittest.main()
