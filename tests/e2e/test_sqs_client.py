"""The SQS client against moto's SQS (signatures checked) through the routing proxy and
the test CA, and against a scripted fake for throttling and failed entries.
tests/tools/sqs_driver sends its arguments as messages, configured by the environment like
the function."""

import json
import subprocess
import unittest

import harness
from harness import Reply

DEADLINE = 60  # seconds for one driver run
REGION = "eu-west-1"
ACCOUNT = "123456789012"
QUEUE_URL = f"https://sqs.{REGION}.amazonaws.com/{ACCOUNT}/mirror"
FIFO_URL = f"https://sqs.{REGION}.amazonaws.com/{ACCOUNT}/mirror.fifo"
STACK = None


def setUpModule():
    global STACK
    STACK = harness.module_stack(bucket=None)


def driver(*args, **env_overrides):
    """Runs sqs_driver; (exit status, stdout lines, stderr text)."""
    done = subprocess.run([harness.bin_path("sqs_driver"), *args], env=STACK.function_env(**env_overrides),
                          capture_output=True, text=True, timeout=DEADLINE)
    return done.returncode, done.stdout.splitlines(), done.stderr.strip()


class AgainstMoto(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sqs = STACK.moto.boto3_service("sqs", REGION)
        cls.queue = cls.sqs.create_queue(QueueName="mirror")["QueueUrl"]
        cls.fifo = cls.sqs.create_queue(QueueName="mirror.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]

    def setUp(self):
        for queue in (self.queue, self.fifo):
            self.sqs.purge_queue(QueueUrl=queue)
        STACK.proxy.clear()

    def drain(self, queue, attributes=()):
        """Every message in the queue, received and deleted (bounded: an empty receive ends it)."""
        messages = []
        for _ in range(20):
            got = self.sqs.receive_message(QueueUrl=queue, MaxNumberOfMessages=10,
                                           MessageSystemAttributeNames=list(attributes) or ["All"]).get("Messages", [])
            if not got:
                break
            messages += got
            self.sqs.delete_message_batch(QueueUrl=queue, Entries=[
                {"Id": str(i), "ReceiptHandle": m["ReceiptHandle"]} for i, m in enumerate(got)])
        return messages

    def test_both_url_forms_queue_every_body_once_in_batches_of_ten(self):
        for url in (QUEUE_URL, f"https://{REGION}.queue.amazonaws.com/{ACCOUNT}/mirror"):
            with self.subTest(url):
                STACK.proxy.clear()
                bodies = [f"https://github.com/owner/repo-{n}" for n in range(23)]
                status, out, err = driver(url, *bodies)
                self.assertEqual((status, out, err), (0, [], ""))
                self.assertEqual(sorted(m["Body"] for m in self.drain(self.queue)), sorted(bodies))
                # three SendMessageBatch calls, all to the regional endpoint
                self.assertEqual(STACK.proxy.targets, [f"sqs.{REGION}.amazonaws.com:443"] * 3)

    def test_fifo_entries_carry_group_and_deduplication_ids(self):
        bodies = ["https://github.com/o/a", "https://github.com/o/b", "https://github.com/o/c"]
        for _ in range(2):  # the same deduplication ids twice: queued once
            status, out, err = driver(FIFO_URL, "--group-id", "o/a", "--dedup-prefix", "run-1-", *bodies)
            self.assertEqual((status, out, err), (0, [], ""))
        messages = self.drain(self.fifo)
        self.assertEqual([m["Body"] for m in messages], bodies)
        self.assertEqual({m["Attributes"]["MessageGroupId"] for m in messages}, {"o/a"})

    def test_service_errors_name_code_status_and_request_id(self):
        cases = [
            ("unknown queue", [f"https://sqs.{REGION}.amazonaws.com/{ACCOUNT}/absent"], {},
             "0: QueueDoesNotExist: The specified queue does not exist."),
            ("wrong secret", [QUEUE_URL], {"AWS_SECRET_ACCESS_KEY": "wrong"},
             "0: SignatureDoesNotMatch: The request signature we calculated does not match"),
            ("FIFO entry without a group id", [FIFO_URL], {}, "0: InvalidParameter: SendMessageBatch: entry 0 has no"),
        ]
        for name, args, env, want in cases:
            with self.subTest(name):
                status, out, err = driver(*args, "https://github.com/o/r", **env)
                self.assertEqual(status, 1, err)
                self.assertEqual(len(out), 1, out)
                self.assertTrue(out[0].startswith(want), out[0])
        self.assertEqual(self.drain(self.queue), [])

    def test_other_urls_are_refused_unsent(self):
        for url in (self.queue, "https://sqs.eu-west-1.amazonaws.com/123456789012", "https://example.com/1/q"):
            with self.subTest(url):
                STACK.proxy.clear()
                status, out, err = driver(url, "https://github.com/o/r")
                self.assertEqual((status, out), (1, []))
                self.assertTrue(err.startswith(f"InvalidQueueUrl: {url} is not an SQS queue URL"), err)
                self.assertEqual(STACK.proxy.targets, [])


class AgainstScriptedSqs(unittest.TestCase):
    """The fake takes the SQS endpoint's tunnels while a test runs."""

    @classmethod
    def setUpClass(cls):
        cls.fake = harness.FakeHttpsServer(STACK.ca, harness.s3_hostnames((REGION,)))
        cls.addClassCleanup(cls.fake.stop)

    def setUp(self):
        self.fake.reset()
        STACK.proxy.set_route(f"sqs.{REGION}.amazonaws.com", self.fake.addr)
        self.addCleanup(STACK.proxy.remove_route, f"sqs.{REGION}.amazonaws.com")

    @staticmethod
    def answer(successful, failed=()):
        import hashlib
        return Reply(200, {"Content-Type": "application/x-amz-json-1.0", "X-Amzn-RequestId": "fake-1"}, json.dumps({
            "Successful": [{"Id": i, "MessageId": f"m-{i}", "MD5OfMessageBody": hashlib.md5(b).hexdigest()}
                           for i, b in successful],
            "Failed": [{"Id": i, "SenderFault": sender, "Code": code, "Message": "scripted"}
                       for i, sender, code in failed]}))

    def test_throttled_calls_and_failed_entries_are_sent_again(self):
        throttled = Reply(400, {"Content-Type": "application/x-amz-json-1.0", "X-Amzn-RequestId": "fake-0"},
                          json.dumps({"__type": "com.amazonaws.sqs#RequestThrottled", "message": "slow down"}))
        self.fake.script([
            throttled,
            self.answer([("0", b"a")], [("1", False, "InternalError"), ("2", True, "InvalidParameterValue")]),
            self.answer([("1", b"b")]),
        ])
        status, out, err = driver(QUEUE_URL, "a", "b", "c")
        self.assertEqual(status, 1, err)
        self.assertEqual(out, ["2: InvalidParameterValue: scripted"])
        requests = self.fake.requests
        self.assertEqual(len(requests), 3)
        bodies = [json.loads(r.body) for r in requests]
        self.assertEqual([[e["Id"] for e in b["Entries"]] for b in bodies], [["0", "1", "2"]] * 2 + [["1"]])
        for request in requests:
            self.assertEqual(request.headers["X-Amz-Target"], "AmazonSQS.SendMessageBatch")
            self.assertEqual(request.headers["Content-Type"], "application/x-amz-json-1.0")
            self.assertIn(f"/{REGION}/sqs/aws4_request", request.headers["Authorization"])

    def test_an_unreachable_queue_gives_one_clear_error_per_message(self):
        STACK.proxy.remove_route(f"sqs.{REGION}.amazonaws.com")
        STACK.proxy.set_route(f"sqs.{REGION}.amazonaws.com", ("127.0.0.1", harness.free_port()))
        status, out, err = driver(QUEUE_URL, "a", "b")
        self.assertEqual(status, 1, err)
        self.assertEqual(len(out), 2, out)
        for line in out:
            self.assertRegex(line, r"^[01]: RequestError: send request failed$")


if __name__ == "__main__":
    unittest.main()
