"""packaging/template.yaml: parsed as YAML with CloudFormation's short tags, every resource,
parameter (with its default) and condition the README's "When one invocation is not enough"
names is there, the settings the queue setup, the alarms, the log and the optional bucket
depend on hold, no statement that allows grants `*`, and the function's own settings check
(tests/tools/settings_check) takes the environment the template gives it by default and with
each value a parameter allows; cfn-lint checks it too where it is installed."""

import os
import re
import shutil
import subprocess
import unittest

import yaml

import harness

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
    rows = re.findall(r"^\| `(\w+)` \| `(\w+::[\w:]+)` \|", text[start:end], re.MULTILINE)
    return rows


def readme_section():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index(SECTION)
    return text[start:text.find("\n## ", start + len(SECTION))]


def readme_parameters():
    """{parameter: default as README writes it} of the section's parameter table."""
    rows = re.findall(r"^\| `(\w+)` \| (`[^`:]*`|none|empty) \|", readme_section(), re.MULTILINE)
    return {name: default.strip("`") for name, default in rows}


# What a resource's Ref gives, for the variables that name one.
_RESOURCE_REFS = {"MirrorQueue": "https://sqs.us-east-1.amazonaws.com/123456789012/repomirror-MirrorQueue-1"}
_NO_VALUE = object()


class Resolver:
    """Evaluates the intrinsic functions of the template for given parameter values."""

    def __init__(self, template, values):
        self.template = template
        self.values = values

    def condition(self, name):
        return self.value(self.template["Conditions"][name])

    def value(self, node):
        if isinstance(node, list):
            return [self.value(item) for item in node]
        if not isinstance(node, dict) or len(node) != 1:
            return node
        (kind, arg), = node.items()
        if kind == "Ref":
            if arg == "AWS::NoValue":
                return _NO_VALUE
            if arg in ("AWS::Region",):
                return "us-east-1"
            if arg == "AWS::Partition":
                return "aws"
            if arg in self.values:
                return self.values[arg]
            return _RESOURCE_REFS[arg]
        if kind == "Condition":
            return self.condition(arg)
        if kind == "Fn::If":
            return self.value(arg[1] if self.condition(arg[0]) else arg[2])
        if kind == "Fn::Equals":
            a, b = (str(self.value(x)) for x in arg)
            return a == b
        if kind == "Fn::Not":
            return not self.value(arg[0])
        if kind == "Fn::And":
            return all(self.value(x) for x in arg)
        if kind == "Fn::Or":
            return any(self.value(x) for x in arg)
        if kind == "Fn::FindInMap":
            table, key, field = (str(self.value(x)) for x in arg)
            return self.template["Mappings"][table][key][field]
        if kind == "Fn::Sub":
            return re.sub(r"\$\{([\w:]+)\}", lambda m: str(self.value({"Ref": m.group(1)})), arg)
        raise AssertionError(f"unhandled intrinsic {kind}")

    def environment(self):
        variables = self.template["Resources"]["MirrorFunction"]["Properties"]["Environment"]["Variables"]
        env = {}
        for name, node in variables.items():
            value = self.value(node)
            if value is not _NO_VALUE:
                env[name] = str(value)
        return env


def defaults(template):
    return {name: p["Default"] for name, p in template["Parameters"].items() if "Default" in p}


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
        # The recommended configuration waits out the rate limit (README's parameter table).
        self.assertEqual(self.template["Parameters"]["RateLimit"]["Default"], "wait")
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
                                               ("KeepArchives", "REPOMIRROR_KEEP", "KeepsNewest"),
                                               ("GitHubUrl", "REPOMIRROR_GITHUB_URL", "OnEnterpriseHost")):
            with self.subTest(parameter):
                self.assertEqual(variables[variable], {"Fn::If": [condition, {"Ref": parameter}, {"Ref": "AWS::NoValue"}]})
                unset = 0 if parameters[parameter]["Type"] == "Number" else ""
                self.assertEqual(conditions[condition], {"Fn::Not": [{"Fn::Equals": [{"Ref": parameter}, unset]}]})
        self.assertEqual(variables["REPOMIRROR_SSE"]["Fn::If"][:2],
                         ["EncryptedWithOwnKey", {"Fn::Sub": "aws:kms:${EncryptionKeyArn}"}])
        self.assertEqual(parameters["Encryption"]["AllowedValues"], ["", "AES256", "aws:kms"])

    def test_every_parameter_and_condition_the_readme_names_is_there(self):
        parameters = self.template["Parameters"]
        named = readme_parameters()
        self.assertEqual(sorted(named), sorted(parameters))
        for name, default in named.items():
            with self.subTest(name):
                if default == "none":
                    self.assertNotIn("Default", parameters[name])
                else:
                    self.assertEqual(str(parameters[name]["Default"]), "" if default == "empty" else default)
        text = readme_section()
        start = text.index("The conditions the\nparameters make")
        conditions = re.findall(r"`(\w+)`", text[start:text.index(".\n", start)])
        self.assertGreaterEqual(len(conditions), 10)
        for name in conditions:
            self.assertIn(name, self.template["Conditions"])

    def test_the_recommended_settings_are_on_by_default(self):
        env = Resolver(self.template, {**defaults(self.template), "BucketName": "b"}).environment()
        self.assertEqual(env["REPOMIRROR_METRICS"], "emf")
        self.assertEqual(env["REPOMIRROR_DEADLINE_MARGIN"], "60")
        self.assertEqual(env["REPOMIRROR_STREAM"], "true")
        self.assertEqual(env["REPOMIRROR_FORMATS"], "zip,bundle")
        self.assertEqual(env["REPOMIRROR_RATE_LIMIT"], "wait")
        self.assertEqual(env["REPOMIRROR_CHECKSUM"], "crc64nvme")
        for unset in ("REPOMIRROR_KEEP", "REPOMIRROR_OBJECT_LOCK", "REPOMIRROR_BUNDLE_CHAIN", "REPOMIRROR_SSE"):
            self.assertNotIn(unset, env)
        # The margin is always less than the timeout, whatever timeout is chosen.
        for timeout in self.template["Parameters"]["FunctionTimeout"]["AllowedValues"]:
            margin = self.template["Mappings"]["DeadlineMargin"][str(timeout)]["Seconds"]
            self.assertTrue(0 < margin <= min(60, timeout // 4), timeout)
        # The log: its own group, with a retention.
        function = self.resources["MirrorFunction"]["Properties"]
        self.assertEqual(function["LoggingConfig"], {"LogGroup": {"Ref": "MirrorLogGroup"}})
        self.assertEqual(self.resources["MirrorLogGroup"]["Properties"], {"RetentionInDays": {"Ref": "LogRetentionDays"}})
        # A failed repository alarms, through the same topic as the dead-letter queue.
        alarm = self.resources["FailedAlarm"]
        self.assertEqual(alarm["Condition"], "HasMetrics")
        properties = alarm["Properties"]
        self.assertEqual((properties["Namespace"], properties["MetricName"], properties["Statistic"]),
                         ("repomirror", "Failed", "Sum"))
        self.assertEqual(properties["Dimensions"], [{"Name": "FunctionName", "Value": {"Ref": "MirrorFunction"}}])
        self.assertEqual((properties["ComparisonOperator"], properties["Threshold"], properties["Period"]),
                         ("GreaterThanThreshold", 0, {"Ref": "FailedAlarmPeriod"}))
        self.assertEqual(properties["AlarmActions"], self.resources["DeadLetterAlarm"]["Properties"]["AlarmActions"])

    def test_the_bucket_it_creates_is_hardened(self):
        bucket = self.resources["MirrorBucket"]
        self.assertEqual(bucket["Condition"], "CreatesBucket")
        properties = bucket["Properties"]
        self.assertEqual(properties["BucketName"], {"Ref": "BucketName"})
        self.assertEqual(properties["VersioningConfiguration"], {"Status": "Enabled"})
        self.assertEqual(properties["PublicAccessBlockConfiguration"], {
            "BlockPublicAcls": True, "BlockPublicPolicy": True, "IgnorePublicAcls": True, "RestrictPublicBuckets": True})
        self.assertIn("ServerSideEncryptionByDefault", properties["BucketEncryption"]["ServerSideEncryptionConfiguration"][0])
        self.assertEqual(properties["ObjectLockEnabled"], {"Fn::If": ["CreatesLockedBucket", True, {"Ref": "AWS::NoValue"}]})
        rules = {rule["Id"]: rule for rule in properties["LifecycleConfiguration"]["Rules"]}
        self.assertEqual(rules["AbortIncompleteUploads"]["AbortIncompleteMultipartUpload"], {"DaysAfterInitiation": 1})
        self.assertEqual(rules["ExpireOldVersions"]["NoncurrentVersionExpiration"],
                         {"NoncurrentDays": {"Ref": "NoncurrentVersionDays"}})
        policy = self.resources["MirrorBucketPolicy"]
        self.assertEqual(policy["Condition"], "CreatesBucket")
        [tls] = policy["Properties"]["PolicyDocument"]["Statement"]
        self.assertEqual(tls["Effect"], "Deny")
        self.assertEqual(tls["Condition"], {"Bool": {"aws:SecureTransport": "false"}})
        # The role names the same bucket: BucketName, which the stack gives the new bucket.
        store = next(s for s in statements(self.template) if s.get("Sid") == "StoreArchives")
        self.assertEqual(store["Resource"], {"Fn::Sub": "arn:${AWS::Partition}:s3:::${BucketName}/*"})

    def test_no_statement_that_allows_grants_everything(self):
        def walk(node):
            if isinstance(node, dict):
                if "Effect" in node and "Action" in node:
                    yield node
                for value in node.values():
                    yield from walk(value)
            elif isinstance(node, list):
                for value in node:
                    yield from walk(value)
        found = list(walk(self.resources))
        self.assertGreater(len(found), 10)
        for statement in found:
            if statement["Effect"] != "Allow":
                continue
            actions = statement["Action"] if isinstance(statement["Action"], list) else [statement["Action"]]
            resources = statement.get("Resource", [])
            resources = resources if isinstance(resources, list) else [resources]
            for field in actions + resources:
                self.assertFalse(isinstance(field, str) and "*" in field.split(":")[-1].replace("/*", ""), statement)
                self.assertNotEqual(field, "*", statement)

    def test_the_function_takes_the_defaults_and_every_allowed_value(self):
        check = harness.bin_path("settings_check")
        base = defaults(self.template)
        base["BucketName"] = "my-repo-mirror"
        cases = [("defaults", {})]
        for name, parameter in self.template["Parameters"].items():
            for value in parameter.get("AllowedValues", []):
                cases.append((f"{name}={value}", {name: value}))
        cases += [("ObjectLock", {"ObjectLock": "COMPLIANCE:3650"}), ("KeepArchives", {"KeepArchives": 10000}),
                  ("BundleChain", {"BundleChain": 1000}), ("ObjectTags", {"ObjectTags": "team=infra&cost+centre=42"}),
                  ("EncryptionKeyArn", {"Encryption": "aws:kms",
                                        "EncryptionKeyArn": "arn:aws:kms:us-east-1:123456789012:key/k-1"})]
        for what, change in cases:
            with self.subTest(what):
                env = Resolver(self.template, {**base, **change}).environment()
                done = subprocess.run([check], env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **env},
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, f"{env}: {done.stderr}")
        # And the check does refuse: a value no parameter allows.
        env = Resolver(self.template, {**base, "Formats": "tar"}).environment()
        done = subprocess.run([check], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertIn("InvalidSetting: REPOMIRROR_FORMATS", done.stderr)

    @unittest.skipUnless(shutil.which("cfn-lint"), "cfn-lint is not installed")
    def test_cfn_lint_finds_nothing(self):
        done = subprocess.run(["cfn-lint", TEMPLATE], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
