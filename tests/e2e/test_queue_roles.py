"""The queue roles of the real function (REPOMIRROR_QUEUE_URL): the dispatcher filling
moto's SQS from config.json, this test playing the event source mapping over the same
queue (receive up to 10, invoke the function with an SQS event of them, delete what the
answer does not name), the dead-letter queue after 3 receives; a scripted SQS for
throttling and failed entries, an unreachable queue, and the variable unset."""

import itertools
import json
import os
import re
import shutil
import unittest

import harness
from harness import Reply, archive_bytes
from harness.function import Serving
from harness.github_fakes import serve_repositories

STACK = None
BUCKET = harness.DEFAULT_BUCKET
REGION = "eu-west-1"
ACCOUNT = "123456789012"
SQS_HOST = f"sqs.{REGION}.amazonaws.com"
STAMP = re.compile(r"\d{8}-\d{6}")
SCHEDULED_EVENT = {"version": "0", "source": "aws.events", "detail-type": "Scheduled Event", "detail": {}}
MAX_RECEIVE_COUNT = 3
_serial = itertools.count()


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)


def queue_url(name):
    """The queue's URL as the function is given it: the real form, reached through the proxy."""
    return f"https://{SQS_HOST}/{ACCOUNT}/{name}"


def sqs_event(messages):
    """The event the event source mapping sends for these received messages."""
    return {"Records": [{
        "messageId": m["MessageId"], "receiptHandle": m["ReceiptHandle"], "body": m["Body"],
        "attributes": m.get("Attributes", {}), "messageAttributes": {}, "md5OfBody": m["MD5OfBody"],
        "eventSource": "aws:sqs", "eventSourceARN": f"arn:aws:sqs:{REGION}:{ACCOUNT}:mirror",
        "awsRegion": REGION} for m in messages]}


class QueueRolesTest(unittest.TestCase):
    """Fake GitHub hosts serving self.archives under self.owner; anything else is a 404."""

    def setUp(self):
        STACK.clear_fakes()
        self.owner = f"e2e-queue-{os.getpid()}-{next(_serial)}"
        self.archives = {}
        serve_repositories(STACK, self.owner, lambda: self.archives)
        self.addCleanup(shutil.rmtree, os.path.join("/tmp", self.owner), True)

    def url(self, name):
        return f"https://github.com/{self.owner}/{name}"

    def objects(self):
        """The owner's objects as {key: bytes}."""
        return {key: STACK.get_object(BUCKET, key) for key in STACK.list_objects(BUCKET)
                if key.startswith(self.owner + "/")}

    def serve(self, **env):
        fn = Serving(STACK, **env)
        self.addCleanup(fn.stop)
        return fn


class AgainstMoto(QueueRolesTest):
    @classmethod
    def setUpClass(cls):
        cls.sqs = STACK.moto.boto3_service("sqs", REGION)
        name = f"mirror-{os.getpid()}"
        dead = cls.sqs.create_queue(QueueName=name + "-dead")["QueueUrl"]
        dead_arn = cls.sqs.get_queue_attributes(QueueUrl=dead, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
        cls.dead = dead
        cls.name = name
        # Visibility 0: a message not deleted is received again at once, so the test need not wait.
        cls.queue = cls.sqs.create_queue(QueueName=name, Attributes={
            "VisibilityTimeout": "0",
            "RedrivePolicy": json.dumps({"deadLetterTargetArn": dead_arn, "maxReceiveCount": MAX_RECEIVE_COUNT})})["QueueUrl"]

    def setUp(self):
        super().setUp()
        for queue in (self.queue, self.dead):
            self.sqs.purge_queue(QueueUrl=queue)

    def test_dispatch_then_workers_mirror_the_list_and_park_the_missing_repository(self):
        names = [f"repo-{n}" for n in range(22)]
        self.archives = {name: archive_bytes(3000 + 97 * i, i) for i, name in enumerate(names)}
        urls = [self.url(name) for name in names]
        urls[5:5] = ["https://github.com/%zz/bad"]  # unparsable: printed, not queued
        urls[9:9] = [self.url("missing")]           # queued; its lookup fails every time
        urls.append(self.url("repo-3"))             # a duplicate: queued twice, like the run mirrors it twice
        self.assertEqual(len(urls), 25)
        accepted = [u for u in urls if "%zz" not in u]
        STACK.put_object(BUCKET, "config.json", json.dumps({"urls": urls}))
        fn = self.serve(REPOMIRROR_QUEUE_URL=queue_url(self.name), REPOMIRROR_CONCURRENCY=4)

        dispatched = fn.invoke(SCHEDULED_EVENT)
        self.assertEqual((dispatched.kind, dispatched.body), ("response", b"null"), fn.host.reports)
        self.assertEqual(self.objects(), {})
        self.assertEqual(STACK.github.requests, [])  # the dispatcher asks GitHub nothing
        sqs_calls = [t for t in STACK.proxy.targets if t.startswith(SQS_HOST)]
        self.assertEqual(len(sqs_calls), 3, STACK.proxy.targets)  # 24 messages, 3 calls (moto closes each connection)

        # The event source mapping, played: until the queue is empty.
        first_receives, receives_of = [], {}
        for _ in range(20):
            got = self.sqs.receive_message(QueueUrl=self.queue, MaxNumberOfMessages=10,
                                           MessageSystemAttributeNames=["ApproximateReceiveCount"]).get("Messages", [])
            if not got:
                break
            for m in got:
                receives_of[m["Body"]] = receives_of.get(m["Body"], 0) + 1
                if m["Attributes"]["ApproximateReceiveCount"] == "1":
                    first_receives.append(m["Body"])
            report = fn.invoke(sqs_event(got))
            self.assertEqual(report.kind, "response", report.body)
            failed = {f["itemIdentifier"] for f in json.loads(report.body)["batchItemFailures"]}
            self.assertLessEqual(failed, {m["MessageId"] for m in got})
            done = [m for m in got if m["MessageId"] not in failed]
            if done:
                self.sqs.delete_message_batch(QueueUrl=self.queue, Entries=[
                    {"Id": str(i), "ReceiptHandle": m["ReceiptHandle"]} for i, m in enumerate(done)])
            for m in got:
                self.assertEqual(m["MessageId"] in failed, m["Body"] == self.url("missing"), m["Body"])
        else:
            self.fail("the queue did not run empty")

        self.assertEqual(sorted(first_receives), sorted(accepted))  # the queue held exactly the accepted URLs
        self.assertEqual(receives_of[self.url("missing")], MAX_RECEIVE_COUNT)
        parked = self.sqs.receive_message(QueueUrl=self.dead, MaxNumberOfMessages=10).get("Messages", [])
        self.assertEqual([m["Body"] for m in parked], [self.url("missing")])

        stored = self.objects()
        for key, data in stored.items():
            self.assertRegex(key, f"^{re.escape(self.owner)}/repo-\\d+/{STAMP.pattern}\\.zip$")
            self.assertEqual(data, self.archives[key.split("/")[1]], key)
        self.assertEqual({key.split("/")[1] for key in stored}, set(names))

        fn.stop()
        self.assertEqual(fn.lines.count('parse "https://github.com/%zz/bad": invalid URL escape "%zz"'), 1, fn.stdout)
        self.assertEqual(fn.lines.count("GetArchiveLink returned error: unexpected status code: 404 Not Found"),
                         MAX_RECEIVE_COUNT, fn.stdout)

    def test_a_fifo_queue_gets_group_ids_and_a_repeated_dispatch_queues_nothing_twice(self):
        fifo = self.sqs.create_queue(QueueName=self.name + ".fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]
        self.addCleanup(self.sqs.delete_queue, QueueUrl=fifo)
        urls = [self.url("a"), self.url("b"), self.url("a")]
        STACK.put_object(BUCKET, "config.json", json.dumps({"urls": urls}))
        fn = self.serve(REPOMIRROR_QUEUE_URL=queue_url(self.name + ".fifo"))
        self.assertEqual(fn.invoke({}).body, b"null")
        # The host retrying the same invocation: the same request id, so the same deduplication ids.
        fn.host.queue("req-1", payload=b"{}")
        fn.count += 1
        self.assertEqual(fn.host.wait_reports(2)[-1].body, b"null")
        got = self.sqs.receive_message(QueueUrl=fifo, MaxNumberOfMessages=10,
                                       MessageSystemAttributeNames=["All"]).get("Messages", [])
        self.assertEqual([m["Body"] for m in got], [self.url("a"), self.url("b")])
        self.assertEqual([m["Attributes"]["MessageGroupId"] for m in got], [f"{self.owner}/a", f"{self.owner}/b"])

    def test_a_worker_fails_what_it_cannot_read(self):
        self.archives = {"good": archive_bytes(2000, 1)}
        fn = self.serve(REPOMIRROR_QUEUE_URL=queue_url(self.name))
        record = {"messageId": "m-1", "eventSource": "aws:sqs", "body": self.url("good")}
        no_body = {"messageId": "m-2", "eventSource": "aws:sqs"}

        answer = fn.invoke({"Records": [record, no_body]})
        self.assertEqual(json.loads(answer.body), {"batchItemFailures": [{"itemIdentifier": "m-2"}]})
        self.assertEqual(list(self.objects().values()), [self.archives["good"]])

        malformed = fn.invoke({"Records": [record, {"eventSource": "aws:sqs", "body": self.url("good")}]})
        self.assertEqual(malformed.kind, "error")
        self.assertEqual(json.loads(malformed.body), {
            "errorMessage": "the SQS event's record 1 has no messageId", "errorType": "QueueEventError"})
        self.assertEqual(len(self.objects()), 1)  # nothing mirrored for it
        self.assertEqual(len(STACK.github.requests), 1)
        fn.stop()
        self.assertIn("the SQS message m-2 has no body to mirror", fn.lines)


class AgainstScriptedSqs(QueueRolesTest):
    """A scripted fake takes the SQS endpoint's tunnels while a test runs."""

    @classmethod
    def setUpClass(cls):
        cls.fake = harness.FakeHttpsServer(STACK.ca, harness.s3_hostnames((REGION,)))
        cls.addClassCleanup(cls.fake.stop)

    def setUp(self):
        super().setUp()
        self.fake.reset()
        STACK.proxy.set_route(SQS_HOST, self.fake.addr)
        self.addCleanup(STACK.proxy.remove_route, SQS_HOST)

    @staticmethod
    def answer(successful, failed=()):
        import hashlib
        return Reply(200, {"Content-Type": "application/x-amz-json-1.0", "X-Amzn-RequestId": "fake-1"}, json.dumps({
            "Successful": [{"Id": i, "MessageId": f"m-{i}", "MD5OfMessageBody": hashlib.md5(b.encode()).hexdigest()}
                           for i, b in successful],
            "Failed": [{"Id": i, "SenderFault": sender, "Code": code, "Message": "scripted"}
                       for i, sender, code in failed]}))

    def test_throttling_and_failed_entries_are_sent_again_and_what_is_left_fails_the_invocation(self):
        urls = [self.url("a"), self.url("b"), self.url("c")]
        STACK.put_object(BUCKET, "config.json", json.dumps({"urls": urls}))
        throttled = Reply(400, {"Content-Type": "application/x-amz-json-1.0", "X-Amzn-RequestId": "fake-0"},
                          json.dumps({"__type": "com.amazonaws.sqs#RequestThrottled", "message": "slow down"}))
        self.fake.script([
            throttled,
            self.answer([("0", urls[0])], [("1", False, "InternalError"), ("2", True, "InvalidParameterValue")]),
            self.answer([("1", urls[1])]),
        ])
        fn = self.serve(REPOMIRROR_QUEUE_URL=queue_url("mirror"))
        report = fn.invoke({})
        self.assertEqual(report.kind, "error")
        self.assertEqual(json.loads(report.body), {
            "errorMessage": "1 of 3 repositories not queued: InvalidParameterValue: scripted",
            "errorType": "QueueIncomplete"})
        bodies = [json.loads(r.body) for r in self.fake.requests]
        self.assertEqual([[e["Id"] for e in b["Entries"]] for b in bodies], [["0", "1", "2"]] * 2 + [["1"]])
        self.assertEqual([e["MessageBody"] for e in bodies[0]["Entries"]], urls)
        self.assertEqual(bodies[0]["QueueUrl"], queue_url("mirror"))
        fn.stop()
        self.assertEqual(fn.lines, [f"not queued: {urls[2]}: InvalidParameterValue: scripted"])

    def test_an_unreachable_queue_gives_one_error_and_nothing_is_mirrored(self):
        self.archives = {"a": archive_bytes(1000, 1), "b": archive_bytes(1000, 2)}
        urls = [self.url("a"), self.url("b")]
        STACK.put_object(BUCKET, "config.json", json.dumps({"urls": urls}))
        STACK.proxy.remove_route(SQS_HOST)
        STACK.proxy.set_route(SQS_HOST, ("127.0.0.1", harness.free_port()))
        fn = self.serve(REPOMIRROR_QUEUE_URL=queue_url("mirror"))
        report = fn.invoke(SCHEDULED_EVENT)
        self.assertEqual(report.kind, "error")
        document = json.loads(report.body)
        self.assertEqual(document["errorType"], "QueueIncomplete")
        self.assertTrue(document["errorMessage"].startswith("2 of 2 repositories not queued: RequestError: "
                                                            "send request failed"), document)
        self.assertEqual((STACK.github.requests, STACK.codeload.requests, self.objects()), ([], [], {}))
        fn.stop()
        self.assertEqual(len(fn.lines), 2, fn.stdout)
        for url, line in zip(urls, fn.lines):
            self.assertTrue(line.startswith(f"not queued: {url}: RequestError: send request failed"), line)


class WithoutTheVariable(QueueRolesTest):
    def test_an_sqs_event_is_ignored_and_the_list_mirrored(self):
        self.archives = {"listed": archive_bytes(1500, 3), "queued": archive_bytes(1500, 4)}
        STACK.put_object(BUCKET, "config.json", json.dumps({"urls": [self.url("listed")]}))
        fn = self.serve()
        report = fn.invoke({"Records": [{"messageId": "m-1", "eventSource": "aws:sqs", "body": self.url("queued")}]})
        self.assertEqual((report.kind, report.body), ("response", b"null"))
        self.assertEqual([key.split("/")[1] for key in self.objects()], ["listed"])


if __name__ == "__main__":
    unittest.main()
