"""packaging/template.yaml: parsed as YAML with CloudFormation's short tags, every resource the
README's "When one invocation is not enough" names is there with the type it gives, and the
settings the queue setup depends on hold; cfn-lint checks it too where it is installed."""

import os
import re
import shutil
import subprocess
import unittest

import yaml

ROOT_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TEMPLATE = os.path.join(ROOT_DIR, "packaging", "template.yaml")
README = os.path.join(ROOT_DIR, "README.md")
SECTION = "## When one invocation is not enough"


class _Loader(yaml.SafeLoader):
    """Reads !Ref X as {"Ref": X}, !GetAtt A.B as {"Fn::GetAtt": [A, B]} and every other
    !Name as {"Fn::Name": value}, the long forms CloudFormation gives them."""


def _tag(loader, suffix, node):
    if isinstance(node, yaml.ScalarNode):
        value = loader.construct_scalar(node)
    elif isinstance(node, yaml.SequenceNode):
        value = loader.construct_sequence(node, deep=True)
    else:
        value = loader.construct_mapping(node, deep=True)
    if suffix == "Ref":
        return {"Ref": value}
    if suffix == "GetAtt" and isinstance(value, str):
        value = value.split(".", 1)
    return {f"Fn::{suffix}": value}


_Loader.add_multi_constructor("!", _tag)


def load_template():
    with open(TEMPLATE, encoding="utf-8") as f:
        return yaml.load(f, Loader=_Loader)


def readme_resources():
    """(logical id, type) of each row of the section's resource table."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    rows = re.findall(r"^\| `(\w+)` \| `([\w:]+)` \|", text[start:end], re.MULTILINE)
    return rows


def statements(template):
    policy = template["Resources"]["MirrorRole"]["Properties"]["Policies"][0]["PolicyDocument"]
    for statement in policy["Statement"]:
        if "Fn::If" in statement:  # a conditional statement: its "true" branch
            statement = statement["Fn::If"][1]
        yield statement


class Template(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.template = load_template()
        cls.resources = cls.template["Resources"]

    def test_every_resource_the_readme_names_is_there(self):
        named = readme_resources()
        self.assertGreaterEqual(len(named), 5, named)
        for logical_id, kind in named:
            with self.subTest(logical_id):
                self.assertIn(logical_id, self.resources)
                self.assertEqual(self.resources[logical_id]["Type"], kind)

    def test_the_function_plays_both_roles(self):
        function = self.resources["MirrorFunction"]["Properties"]
        self.assertEqual(self.template["Transform"], "AWS::Serverless-2016-10-31")
        self.assertEqual(function["Environment"]["Variables"]["REPOMIRROR_QUEUE_URL"], {"Ref": "MirrorQueue"})
        events = function["Events"]
        self.assertEqual(events["Schedule"]["Type"], "Schedule")
        queue = events["Queue"]
        self.assertEqual(queue["Type"], "SQS")
        self.assertEqual(queue["Properties"]["Queue"], {"Fn::GetAtt": ["MirrorQueue", "Arn"]})
        self.assertEqual(queue["Properties"]["FunctionResponseTypes"], ["ReportBatchItemFailures"])
        self.assertEqual(queue["Properties"]["BatchSize"], {"Ref": "BatchSize"})
        self.assertEqual(queue["Properties"]["ScalingConfig"], {"MaximumConcurrency": {"Ref": "MaximumConcurrency"}})
        self.assertEqual(function["Timeout"], {"Ref": "FunctionTimeout"})

    def test_the_token_comes_from_one_place(self):
        variables = self.resources["MirrorFunction"]["Properties"]["Environment"]["Variables"]
        self.assertEqual(variables["GITHUB_API_TOKEN"], {"Fn::If": ["TokenFromStore", "", {"Ref": "GitHubToken"}]})
        self.assertEqual(variables["REPOMIRROR_GITHUB_TOKEN_FROM"]["Fn::If"][:2],
                         ["TokenFromStore", {"Ref": "GitHubTokenFrom"}])
        self.assertTrue(self.template["Parameters"]["GitHubToken"]["NoEcho"])

    def test_a_github_app_signs_in_instead_of_a_token(self):
        variables = self.resources["MirrorFunction"]["Properties"]["Environment"]["Variables"]
        self.assertEqual(variables["REPOMIRROR_GITHUB_APP"]["Fn::If"][:2],
                         ["AppSignIn", {"Fn::Sub": "${GitHubAppClientId}:${GitHubAppInstallationId}"}])
        self.assertEqual(variables["REPOMIRROR_GITHUB_APP_KEY_FROM"]["Fn::If"][:2],
                         ["AppSignIn", {"Ref": "GitHubAppKeyFrom"}])
        self.assertEqual(variables["REPOMIRROR_RATE_LIMIT"], {"Ref": "RateLimit"})
        self.assertEqual(self.template["Parameters"]["RateLimit"]["Default"], "fail")
        # Signing in as an App leaves both token parameters empty, and names all it needs.
        rules = self.template["Rules"]
        alone = rules["AppSignInAlone"]["Assertions"][0]["Assert"]["Fn::And"]
        self.assertEqual(alone, [{"Fn::Equals": [{"Ref": "GitHubToken"}, ""]},
                                 {"Fn::Equals": [{"Ref": "GitHubTokenFrom"}, ""]}])
        needed = [a["Assert"]["Fn::Not"][0]["Fn::Equals"][0]["Ref"] for a in rules["AppSignInIsWhole"]["Assertions"]]
        self.assertEqual(needed, ["GitHubAppInstallationId", "GitHubAppKeyFrom", "GitHubAppKeyResourceArn"])
        key = next(s for s in statements(self.template) if s.get("Sid") == "ReadTheAppKey")
        self.assertEqual(key["Action"], ["secretsmanager:GetSecretValue", "ssm:GetParameter"])
        self.assertEqual(key["Resource"], {"Ref": "GitHubAppKeyResourceArn"})

    def test_a_failing_message_is_parked_after_three_receives_and_alarms(self):
        queue = self.resources["MirrorQueue"]["Properties"]
        self.assertEqual(queue["RedrivePolicy"], {
            "deadLetterTargetArn": {"Fn::GetAtt": ["MirrorDeadLetterQueue", "Arn"]}, "maxReceiveCount": 3})
        alarm = self.resources["DeadLetterAlarm"]["Properties"]
        self.assertEqual((alarm["Namespace"], alarm["MetricName"]), ("AWS/SQS", "ApproximateNumberOfMessagesVisible"))
        self.assertEqual(alarm["Dimensions"], [
            {"Name": "QueueName", "Value": {"Fn::GetAtt": ["MirrorDeadLetterQueue", "QueueName"]}}])
        self.assertEqual((alarm["ComparisonOperator"], alarm["Threshold"]), ("GreaterThanThreshold", 0))

    def test_visibility_timeout_is_at_least_six_function_timeouts(self):
        queue = self.resources["MirrorQueue"]["Properties"]
        self.assertEqual(queue["VisibilityTimeout"],
                         {"Fn::FindInMap": ["VisibilityTimeout", {"Ref": "FunctionTimeout"}, "Seconds"]})
        table = self.template["Mappings"]["VisibilityTimeout"]
        allowed = self.template["Parameters"]["FunctionTimeout"]["AllowedValues"]
        self.assertIn(self.template["Parameters"]["FunctionTimeout"]["Default"], allowed)
        for timeout in allowed:
            with self.subTest(timeout):
                self.assertGreaterEqual(table[str(timeout)]["Seconds"], 6 * timeout)
                self.assertLessEqual(table[str(timeout)]["Seconds"], 43200)  # the queue's own limit

    def test_each_permission_names_its_action_and_resource(self):
        seen = {}
        for statement in statements(self.template):
            actions = statement["Action"] if isinstance(statement["Action"], list) else [statement["Action"]]
            for action in actions:
                self.assertNotIn("*", action, statement)
                seen.setdefault(action, []).append(statement["Resource"])
            self.assertNotEqual(statement["Resource"], "*", statement)
        queue_arn = {"Fn::GetAtt": ["MirrorQueue", "Arn"]}
        for action in ("sqs:SendMessage", "sqs:ReceiveMessage", "sqs:DeleteMessage", "sqs:GetQueueAttributes"):
            self.assertEqual(seen.get(action), [queue_arn], action)
        # The list, (with SkipUnchanged or KeepArchives) the markers and (with KeepArchives)
        # the bundles' heads: never the zip archives.
        self.assertEqual(seen["s3:GetObject"], [{"Fn::Sub": "arn:${AWS::Partition}:s3:::${BucketName}/config.json"},
                                                [{"Fn::Sub": "arn:${AWS::Partition}:s3:::${BucketName}/*/*/latest.json"},
                                                 {"Fn::Sub": "arn:${AWS::Partition}:s3:::${BucketName}/*/*/latest-bundle.json"}],
                                                {"Fn::Sub": "arn:${AWS::Partition}:s3:::${BucketName}/*/*/*.bundle"}])
        # Deleting: only this function's own archive forms.
        self.assertEqual(seen["s3:DeleteObject"], [[{"Fn::Sub": "arn:${AWS::Partition}:s3:::${BucketName}/*/*/*.zip"},
                                                    {"Fn::Sub": "arn:${AWS::Partition}:s3:::${BucketName}/*/*/*.bundle"}]])
        self.assertEqual(seen["s3:ListBucket"], [{"Fn::Sub": "arn:${AWS::Partition}:s3:::${BucketName}"}])
        # A customer managed key of the token's store or of the archives: only that key,
        # only through the store or S3.
        self.assertEqual(seen["kms:Decrypt"], [{"Ref": "EncryptionKeyArn"}, {"Ref": "GitHubTokenKeyArn"}])
        self.assertEqual(seen["kms:GenerateDataKey"], [{"Ref": "EncryptionKeyArn"}])
        archive_key = next(s for s in statements(self.template) if s.get("Sid") == "EncryptArchives")
        self.assertEqual(archive_key["Condition"]["StringEquals"]["kms:ViaService"],
                         {"Fn::Sub": "s3.${AWS::Region}.amazonaws.com"})
        decrypt = next(s for s in statements(self.template) if s["Action"] == "kms:Decrypt")
        self.assertEqual(decrypt["Condition"]["StringEquals"]["kms:ViaService"],
                         [{"Fn::Sub": "secretsmanager.${AWS::Region}.amazonaws.com"},
                          {"Fn::Sub": "ssm.${AWS::Region}.amazonaws.com"}])
        self.assertEqual(sorted(a for a in seen if a.startswith("sqs:")),
                         ["sqs:DeleteMessage", "sqs:GetQueueAttributes", "sqs:ReceiveMessage", "sqs:SendMessage"])

    def test_storage_parameters_set_their_variables_only_when_given(self):
        variables = self.resources["MirrorFunction"]["Properties"]["Environment"]["Variables"]
        parameters = self.template["Parameters"]
        conditions = self.template["Conditions"]
        for parameter, variable, condition in (("StorageClass", "REPOMIRROR_STORAGE_CLASS", "HasStorageClass"),
                                               ("ObjectTags", "REPOMIRROR_TAGS", "Tagged"),
                                               ("Checksum", "REPOMIRROR_CHECKSUM", "HasChecksum"),
                                               ("ObjectLock", "REPOMIRROR_OBJECT_LOCK", "Locked"),
                                               ("KeepArchives", "REPOMIRROR_KEEP", "KeepsNewest")):
            with self.subTest(parameter):
                self.assertEqual(variables[variable], {"Fn::If": [condition, {"Ref": parameter}, {"Ref": "AWS::NoValue"}]})
                unset = 0 if parameters[parameter]["Type"] == "Number" else ""
                self.assertEqual(parameters[parameter]["Default"], unset)
                self.assertEqual(conditions[condition], {"Fn::Not": [{"Fn::Equals": [{"Ref": parameter}, unset]}]})
        self.assertEqual(variables["REPOMIRROR_SSE"]["Fn::If"][:2],
                         ["EncryptedWithOwnKey", {"Fn::Sub": "aws:kms:${EncryptionKeyArn}"}])
        self.assertEqual(parameters["Encryption"]["AllowedValues"], ["", "AES256", "aws:kms"])

    @unittest.skipUnless(shutil.which("cfn-lint"), "cfn-lint is not installed")
    def test_cfn_lint_finds_nothing(self):
        done = subprocess.run(["cfn-lint", TEMPLATE], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
