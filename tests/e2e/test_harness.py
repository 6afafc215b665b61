"""Smoke tests of the e2e harness itself, with the curl CLI and boto3 as independent clients."""

import gzip
import os
import subprocess
import tempfile
import unittest

import botocore.exceptions

import harness
from harness import Reply

STACK = None


def setUpModule():
    global STACK
    STACK = harness.module_stack(bucket=None)


def curl(*args, timeout=15, input_data=None):
    """Runs the curl CLI through the stack's proxy trusting the test CA; (rc, stdout, stderr)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": STACK.home}
    cmd = ["curl", "-sS", "--proxy", STACK.proxy.url, "--cacert", STACK.ca.ca_path,
           "--max-time", "10", *args]
    done = subprocess.run(cmd, env=env, capture_output=True, timeout=timeout, input=input_data)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


class HarnessTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()

    def test_boto3_through_proxy_with_test_ca_reaches_moto(self):
        STACK.create_bucket("harness-smoke")
        s3 = STACK.moto.boto3_client(proxy=STACK.proxy)
        s3.put_object(Bucket="harness-smoke", Key="owner/repo/20240101-000000.zip", Body=b"zip bytes")
        got = s3.get_object(Bucket="harness-smoke", Key="owner/repo/20240101-000000.zip")["Body"].read()
        self.assertEqual(got, b"zip bytes")
        self.assertEqual(STACK.list_objects("harness-smoke"), {"owner/repo/20240101-000000.zip": 9})
        self.assertIn("harness-smoke.s3.amazonaws.com:443", STACK.proxy.targets)

    def test_moto_checks_signatures(self):
        STACK.create_bucket("harness-auth")
        cases = [
            ({"secret_access_key": "wrong-secret"}, "SignatureDoesNotMatch"),
            ({"access_key_id": "AKIAUNKNOWNKEY000000"}, "InvalidAccessKeyId"),
        ]
        for creds, code in cases:
            with self.subTest(code=code):
                s3 = STACK.moto.boto3_client(**creds)
                with self.assertRaises(botocore.exceptions.ClientError) as raised:
                    s3.put_object(Bucket="harness-auth", Key="k", Body=b"x")
                self.assertEqual(raised.exception.response["Error"]["Code"], code)
        # curl as a second signer, through the proxy, host-style in the global region.
        rc, out, err = curl("--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                            f"{STACK.moto.access_key_id}:{STACK.moto.secret_access_key}",
                            "-X", "PUT", "--data-binary", "signed", "-H", "Content-Type: text/plain",
                            "https://harness-auth.s3.amazonaws.com/by-curl", "-w", "%{http_code}")
        self.assertEqual((rc, out[-3:]), (0, b"200"), err)
        self.assertEqual(STACK.get_object("harness-auth", "by-curl"), b"signed")

    def test_curl_reaches_fake_github_through_proxy(self):
        STACK.github.script([Reply(302, {"Location": "https://codeload.github.com/o/r/zip/main"})])
        STACK.codeload.script([Reply(200, {"Content-Type": "application/zip"}, b"PK archive")])
        rc, out, err = curl("-L", "-H", "Authorization: token ghp_x", "https://api.github.com/repos/o/r/zipball")
        self.assertEqual((rc, out), (0, b"PK archive"), err)
        self.assertEqual(STACK.proxy.targets, ["api.github.com:443", "codeload.github.com:443"])
        (lookup,) = STACK.github.requests
        self.assertEqual((lookup.method, lookup.path, lookup.host, lookup.sni),
                         ("GET", "/repos/o/r/zipball", "api.github.com", "api.github.com"))
        self.assertEqual(lookup.headers["authorization"], "token ghp_x")
        self.assertEqual(STACK.codeload.requests[0].path, "/o/r/zip/main")

    def test_unknown_target_is_refused_and_logged(self):
        rc, _, err = curl("https://example.com/")
        self.assertNotEqual(rc, 0)
        self.assertIn("502", err)
        self.assertEqual(STACK.proxy.refused, ["example.com:443"])

    def test_reply_faults(self):
        body = b"hello " * 1000
        STACK.github.script([Reply(body=body, gzip=True)])
        rc, out, err = curl("--compressed", "https://api.github.com/gz")
        self.assertEqual((rc, out), (0, body), err)
        STACK.github.script([Reply(body=body, gzip=True)])
        rc, out, err = curl("https://api.github.com/gz-raw")
        self.assertEqual((rc, gzip.decompress(out)), (0, body), err)

        STACK.github.script([Reply(body=body, truncate_to=100)])
        rc, out, _ = curl("https://api.github.com/truncated")
        self.assertEqual((rc, len(out)), (18, 100))  # 18: partial file

        STACK.github.script([Reply(reset=True)])
        rc, out, err = curl("https://api.github.com/reset")
        self.assertEqual((rc, out), (56, b""), err)  # 56: failure receiving data

        STACK.github.script([Reply(body=b"abc", chunked=True, reason="FINE")])
        rc, out, err = curl("-i", "https://api.github.com/chunked")
        self.assertEqual(rc, 0, err)
        self.assertIn(b"200 FINE", out)
        self.assertIn(b"transfer-encoding: chunked", out.lower())
        self.assertTrue(out.endswith(b"\r\n\r\nabc"))

    def test_request_bodies_keep_alive_and_expect_continue(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"x" * 5000)
            f.flush()
            STACK.github.script([Reply(201), Reply(204)])
            rc, _, err = curl("-T", f.name, "-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue",
                              "https://api.github.com/upload", "--next", "--proxy", STACK.proxy.url,
                              "--cacert", STACK.ca.ca_path, "https://api.github.com/second")
            self.assertEqual(rc, 0, err)
        upload, second = STACK.github.requests
        self.assertEqual((upload.method, upload.chunked, upload.body, upload.expect_continue_sent),
                         ("PUT", True, b"x" * 5000, True))
        self.assertEqual(second.connection, upload.connection)  # one kept-alive connection
        self.assertEqual(STACK.github.connections, 1)

        STACK.github.expect_continue = False  # curl waits (1 s) and then sends the body anyway
        rc, _, err = curl("--data-binary", "late", "-H", "Expect: 100-continue", "https://api.github.com/late")
        self.assertEqual(rc, 0, err)
        self.assertEqual((STACK.github.requests[-1].body, STACK.github.requests[-1].expect_continue_sent),
                         (b"late", False))

        STACK.github.expect_continue = lambda request: Reply(403, body=b"no")  # answered before the body
        rc, out, err = curl("-T", "-", "-H", "Expect: 100-continue", "-w", " %{http_code}",
                            "https://api.github.com/early", input_data=b"y" * 100000)
        self.assertEqual((rc, out), (0, b"no 403"), err)
        self.assertEqual((STACK.github.requests[-1].path, STACK.github.requests[-1].body_read), ("/early", False))

    def test_untrusted_leaf_and_plain_http_proxying(self):
        with harness.FakeHttpsServer(STACK.ca, ["rogue.example"],
                                     cert=STACK.ca.untrusted_issue(["rogue.example"])) as rogue, \
                harness.FakeHttpsServer(STACK.ca, ["plain.example"], tls=False) as plain:
            STACK.proxy.set_route("rogue.example", rogue.addr)
            STACK.proxy.set_route("plain.example", plain.addr)
            try:
                rc, _, err = curl("https://rogue.example/")
                self.assertEqual(rc, 60, err)  # 60: peer certificate cannot be authenticated
                plain.script([Reply(200, body=b"plain")])
                rc, out, err = curl("http://plain.example/a?b=1")
                self.assertEqual((rc, out), (0, b"plain"), err)
                self.assertEqual(plain.requests[0].path, "/a?b=1")
                self.assertEqual(STACK.proxy.requests[-1].method, "GET")
            finally:
                STACK.proxy.remove_route("rogue.example")
                STACK.proxy.remove_route("plain.example")

    def test_http2_front(self):
        with harness.FakeHttpsServer(STACK.ca, ["h2.example"], http2=True) as h2:
            STACK.proxy.set_route("h2.example", h2.addr)
            try:
                h2.script([Reply(200, {"X-Kind": "h2"}, b"over h2"), Reply(reset=True)])
                rc, out, err = curl("--http2", "-w", " %{http_version}", "https://h2.example/a")
                self.assertEqual((rc, out), (0, b"over h2 2"), err)
                rc, _, err = curl("--http2", "https://h2.example/b")
                self.assertEqual(rc, 92, err)  # 92: HTTP/2 stream error
                first = h2.requests[0]
                self.assertEqual((first.protocol, first.sni, first.host, first.path),
                                 ("h2", "h2.example", "h2.example", "/a"))
                self.assertNotIn("connection", first.headers)
            finally:
                STACK.proxy.remove_route("h2.example")


if __name__ == "__main__":
    unittest.main()
