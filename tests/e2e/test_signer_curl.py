"""Our SigV4 signer against an independent one: curl --aws-sigv4 signs a request to a
loopback listener; tests/tools/sign_request signs the same request (method, path as
sent, the fields curl signed, curl's X-Amz-Date) and the Authorization values must match.

curl 7.88 signs the query string as written: it neither sorts the parameters, nor adds
"=" to one without a value, nor upper-cases escapes, as SigV4 wants (and as the published
S3 examples in the unit tests confirm for us). The queries below are therefore written in
canonical form already, which is how the S3 client sends them."""

import hashlib
import os
import re
import subprocess
import unittest

from harness import FakeHttpsServer, Reply, bin_path

ACCESS_KEY_ID = "AKIDEXAMPLE0000000000"
SECRET_ACCESS_KEY = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
SIGNED_BY_SIGNER = {"host", "x-amz-date", "x-amz-content-sha256", "x-amz-security-token"}
DEADLINE = 20  # seconds for one curl or tool run


class SignerAgainstCurl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = bin_path("sign_request")
        cls.server = FakeHttpsServer(None, [], handler=lambda request: Reply(200), tls=False)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def curl_then_ours(self, method, path, region="us-east-1", body=None, headers=(), token="", service="s3"):
        payload = hashlib.sha256(body or b"").hexdigest()
        args = ["curl", "-sS", "-o", os.devnull, "--max-time", str(DEADLINE), "-X", method,
                "--aws-sigv4", f"aws:amz:{region}:{service}", "--user", f"{ACCESS_KEY_ID}:{SECRET_ACCESS_KEY}"]
        if service == "s3":
            args += ["-H", f"x-amz-content-sha256: {payload}"]
        if token:
            args += ["-H", f"x-amz-security-token: {token}"]
        for header in headers:
            args += ["-H", header]
        if body is not None:
            args += ["--data-binary", "@-"]
        self.server.clear()
        subprocess.run(args + [self.server.url + path], input=body, check=True, timeout=DEADLINE)
        self.server.wait_for_requests(1, timeout=DEADLINE)
        sent = self.server.requests[0]
        authorization = sent.headers.get("Authorization")
        signed = re.search(r"SignedHeaders=([^,]+),", authorization).group(1).split(";")
        fields = [f"{name}: {sent.headers.get(name)}" for name in signed if name not in SIGNED_BY_SIGNER]
        env = dict(os.environ, SIGN_ACCESS_KEY_ID=ACCESS_KEY_ID, SIGN_SECRET_ACCESS_KEY=SECRET_ACCESS_KEY,
                   SIGN_SESSION_TOKEN=token)
        ours = subprocess.run([self.tool, sent.method, self.server.url + sent.path, sent.headers.get("X-Amz-Date"),
                               f"{region}:{service}", payload] + fields,
                              env=env, capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(ours.returncode, 0, ours.stderr)
        got = dict(line.split(": ", 1) for line in ours.stdout.splitlines())
        return authorization, got

    def test_requests_of_the_s3_client(self):
        cases = [
            ("GetObject", "GET", "/backups/config.json", {}),
            ("key with reserved characters, encoded once", "GET",
             "/backups/owner/repo%20name/a%2Bb%21%27%28%29%2A%3D%26%24%2C%3B%3A%40~.zip", {}),
            ("non-ASCII key", "GET", "/backups/%C3%BCber/%E6%96%87%E4%BB%B6.zip", {}),
            ("CreateMultipartUpload", "POST", "/backups/owner/repo/20240101-000000.zip?uploads=", {}),
            ("UploadPart", "PUT", "/backups/o/r.zip?partNumber=10&uploadId=A%2BB.c_d-e~f",
             {"body": b"part bytes", "headers": ["Content-MD5: 1B2M2Y8AsgTpgAmY7PhCfg=="]}),
            ("PutObject in another region", "PUT", "/o/r/20240101-000000.zip",
             {"region": "eu-west-1", "body": b"\x00\x01zip", "headers": ["Content-Type: application/zip"]}),
            ("metadata with inner blanks", "GET", "/backups/k", {"headers": ["X-Amz-Meta-Note: a   b  c"]}),
            ("session token", "GET", "/backups/config.json", {"token": "IQoJb3JpZ2luX2VjE/token+with=chars"}),
            ("virtual-host style root", "GET", "/", {}),
        ]
        for name, method, path, options in cases:
            with self.subTest(name):
                theirs, ours = self.curl_then_ours(method, path, **options)
                self.assertEqual(ours["Authorization"], theirs)
                self.assertEqual(ours.get("X-Amz-Security-Token", ""), options.get("token", ""))

    def test_requests_of_the_json_protocol_clients(self):
        # The plain form: no payload header, the body's hash signed all the same.
        batch = b'{"QueueUrl":"https://sqs.eu-west-1.amazonaws.com/123456789012/q","Entries":[]}'
        cases = [
            ("SQS SendMessageBatch", "sqs", "eu-west-1", batch,
             ["Content-Type: application/x-amz-json-1.0", "X-Amz-Target: AmazonSQS.SendMessageBatch"], ""),
            ("Secrets Manager GetSecretValue with a session token", "secretsmanager", "us-east-1",
             b'{"SecretId":"repomirror/github"}',
             ["Content-Type: application/x-amz-json-1.1", "X-Amz-Target: secretsmanager.GetSecretValue"],
             "IQoJb3JpZ2luX2VjE/token+with=chars"),
            ("SSM GetParameter", "ssm", "ap-southeast-2", b'{"Name":"/repomirror/token","WithDecryption":true}',
             ["Content-Type: application/x-amz-json-1.1", "X-Amz-Target: AmazonSSM.GetParameter"], ""),
        ]
        for name, service, region, body, headers, token in cases:
            with self.subTest(name):
                theirs, ours = self.curl_then_ours("POST", "/", region=region, body=body, headers=headers,
                                                   token=token, service=service)
                self.assertIn(f"/{region}/{service}/aws4_request", theirs)
                self.assertEqual(ours["Authorization"], theirs)
                self.assertNotIn("X-Amz-Content-Sha256", ours)


if __name__ == "__main__":
    unittest.main()
