"""The archive path of the real function: the locator, the archive-link lookup against a
fake GitHub API and the download from a fake archive host, over TLS through the proxy,
then the upload into moto. Each test runs one invocation of a fresh bootstrap and checks
the exact lines on standard output."""

import gzip
import itertools
import json
import os
import re
import shutil
import time
import unittest

import harness
from harness import Reply
from harness.function import download_line, invoke, upload_line

STACK = None
TOKEN = harness.DEFAULT_TOKEN
BUCKET = harness.DEFAULT_BUCKET
ARCHIVE = bytes(range(256)) * 4096 + b"PK\x05\x06 end"  # 1 MiB and a bit, every byte value
INVOCATION_TIMEOUT = 60
_serial = itertools.count()
# Answers whose connection closes before the blank line that ends the head.
CUT_HEADS = (b"HTTP/1.1 200 OK\r\n", b"HTTP/1.1 302 Found\r\nLocation: https://codeload.github.com/x\r\n")
STAMP = r"\d{8}-\d{6}"


def setUpModule():
    global STACK
    STACK = harness.module_stack(BUCKET)


class ArchiveTest(unittest.TestCase):
    def setUp(self):
        STACK.clear_fakes()
        # Owners of their own keep runs apart in /tmp and in the bucket.
        self.owner = f"e2e-archive-{os.getpid()}-{next(_serial)}"
        self.scratch_root = os.path.join("/tmp", self.owner)
        self.addCleanup(self._remove_scratch)

    def _remove_scratch(self):
        if os.path.isdir(self.scratch_root):
            shutil.rmtree(self.scratch_root, ignore_errors=True)
        elif os.path.lexists(self.scratch_root):
            os.unlink(self.scratch_root)

    def invoke(self, urls, **env):
        """One invocation over the Runtime API; the lines the function printed on stdout."""
        run = invoke(STACK, {"urls": urls}, timeout=INVOCATION_TIMEOUT, **env)
        (report,) = run.reports
        self.assertEqual((report.kind, report.body), ("response", b"null"), run.stderr)
        self.assertNotIn(TOKEN, run.stdout)
        self.assertNotIn(TOKEN, run.stderr)
        return run

    def repo_url(self, name="repo"):
        return f"https://github.com/{self.owner}/{name}"

    def archive_link(self, name="repo", query=""):
        return f"https://codeload.github.com/{self.owner}/{name}/legacy.zip/refs/heads/main{query}"

    def assert_api_request(self, request, path):
        self.assertEqual((request.method, request.path, request.host), ("GET", path, "api.github.com"))
        self.assertEqual(request.headers.get("accept"), "application/vnd.github.v3+json")
        self.assertTrue(request.headers.get("user-agent"))
        self.assertEqual(request.headers.get_all("authorization"), [f"Bearer {TOKEN}"])

    def stamped(self, lines, name="repo"):
        """The archive name the download line names (its stamp is the clock's)."""
        self.assertTrue(lines, "nothing printed")
        match = re.fullmatch(
            re.escape(download_line("X", "/tmp/")).replace("X", ".*") + f"({re.escape(self.owner)}/{name}/{STAMP}\\.zip)",
            lines[0])
        self.assertIsNotNone(match, lines[0])
        return match.group(1)

    # --- the lookup ----------------------------------------------------------------------
    def test_found_archive_is_mirrored_byte_identical(self):
        STACK.github.script([Reply(302, {"Location": self.archive_link()})])
        STACK.codeload.script([Reply(200, {"Content-Type": "application/zip"}, ARCHIVE)])
        run = self.invoke([self.repo_url()])
        name = self.stamped(run.lines)
        self.assertEqual(run.lines, [download_line(self.archive_link(), "/tmp/" + name), upload_line(name)])
        (lookup,) = STACK.github.requests
        self.assert_api_request(lookup, f"/repos/{self.owner}/repo/zipball")
        (fetch,) = STACK.codeload.requests
        self.assertEqual(fetch.path, f"/{self.owner}/repo/legacy.zip/refs/heads/main")
        self.assertIsNone(fetch.headers.get("authorization"))
        self.assertEqual(STACK.get_object(BUCKET, name), ARCHIVE)
        self.assertFalse(os.path.exists("/tmp/" + name))

    def test_moved_repository_is_followed_once(self):
        STACK.github.script([Reply(301, {"Location": "/repositories/42/zipball"}),
                             Reply(302, {"Location": self.archive_link()})])
        STACK.codeload.script([Reply(200, {}, ARCHIVE)])
        run = self.invoke([self.repo_url()])
        name = self.stamped(run.lines)
        self.assertEqual(run.lines, [download_line(self.archive_link(), "/tmp/" + name), upload_line(name)])
        first, second = STACK.github.requests
        self.assert_api_request(first, f"/repos/{self.owner}/repo/zipball")
        self.assert_api_request(second, "/repositories/42/zipball")
        self.assertEqual(STACK.get_object(BUCKET, name), ARCHIVE)

    def test_other_final_statuses_fail_the_lookup(self):
        cases = [
            ([Reply(301, {"Location": "/repositories/42/zipball"}), Reply(301, {"Location": "/again"})],
             "301 Moved Permanently"),
            ([Reply(200, {}, b"{}")], "200 OK"),
            ([Reply(307, {"Location": self.archive_link()})], "307 Temporary Redirect"),
            ([Reply(404, {}, b'{"message": "Not Found"}')], "404 Not Found"),
        ]
        for script, status in cases:
            with self.subTest(status=status):
                STACK.github.clear()
                STACK.codeload.clear()
                STACK.github.script(script)
                run = self.invoke([self.repo_url()])
                self.assertEqual(run.lines, [f"GetArchiveLink returned error: unexpected status code: {status}"])
                self.assertEqual(len(STACK.github.requests), len(script))
                self.assertEqual(STACK.codeload.requests, [])

    def test_lookup_answer_cut_inside_its_head_fails_the_lookup(self):
        for cut in CUT_HEADS:
            with self.subTest(cut=cut):
                STACK.github.clear()
                STACK.codeload.clear()
                STACK.github.script([Reply(raw=cut, close=True)])
                run = self.invoke([self.repo_url()])
                self.assertEqual(run.lines, ["GetArchiveLink returned error: unexpected EOF"])
                self.assertEqual(STACK.codeload.requests, [])

    def test_found_without_location_downloads_an_empty_link(self):
        STACK.github.script([Reply(302, {})])
        run = self.invoke([self.repo_url()])
        self.assertEqual(len(run.lines), 2, run.lines)
        self.assertRegex(run.lines[0], "^" + re.escape(download_line("", f"/tmp/{self.owner}/repo/")) + STAMP + r"\.zip$")
        self.assertTrue(run.lines[1].startswith('Get "": '), run.lines[1])
        self.assertEqual(STACK.codeload.requests, [])

    # --- the download --------------------------------------------------------------------
    def test_gzip_coded_archive_is_saved_decoded(self):
        STACK.github.script([Reply(302, {"Location": self.archive_link()})])
        STACK.codeload.script([Reply(200, {}, ARCHIVE, gzip=True)])
        run = self.invoke([self.repo_url()])
        name = self.stamped(run.lines)
        self.assertEqual(run.lines[1:], [upload_line(name)])
        self.assertEqual(STACK.get_object(BUCKET, name), ARCHIVE)

    def test_archive_of_another_coding_is_saved_as_received(self):
        for coding in ("br", "deflate", "gzip, gzip", "zstd"):
            with self.subTest(coding=coding):
                STACK.github.script([Reply(302, {"Location": self.archive_link()})])
                STACK.codeload.script([Reply(200, {"Content-Encoding": coding}, ARCHIVE)])
                run = self.invoke([self.repo_url()])
                name = self.stamped(run.lines)
                self.assertEqual(run.lines[1:], [upload_line(name)])
                self.assertEqual(STACK.get_object(BUCKET, name), ARCHIVE)

    def test_redirect_loop_on_the_archive_host(self):
        STACK.github.script([Reply(302, {"Location": self.archive_link()})])
        loop = "https://codeload.github.com/loop"
        STACK.codeload.handler = lambda request: Reply(302, {"Location": loop})
        run = self.invoke([self.repo_url()])
        self.stamped(run.lines)
        self.assertEqual(run.lines[1:], [f'Get "{loop}": stopped after 10 redirects'])
        self.assertEqual(len(STACK.codeload.requests), 10)
        self.assertEqual(os.listdir(os.path.join(self.scratch_root, "repo")), [])

    def test_error_status_on_the_archive_host_is_a_failed_download(self):
        STACK.github.script([Reply(302, {"Location": self.archive_link()})])
        STACK.codeload.script([Reply(404, {"Content-Type": "text/html"}, b"<html>gone</html>")])
        run = self.invoke([self.repo_url()])
        self.stamped(run.lines)
        self.assertEqual(run.lines[1:], [f'Get "{self.archive_link()}": unexpected status code: 404 Not Found'])
        self.assertEqual([k for k in STACK.list_objects(BUCKET) if k.startswith(self.owner)], [])
        self.assertEqual(os.listdir(os.path.join(self.scratch_root, "repo")), [])

    def test_archive_answer_cut_inside_its_head_is_a_failed_download(self):
        for cut in CUT_HEADS:
            with self.subTest(cut=cut):
                STACK.github.script([Reply(302, {"Location": self.archive_link()})])
                STACK.codeload.script([Reply(raw=cut, close=True)])
                run = self.invoke([self.repo_url()])
                self.stamped(run.lines)
                self.assertEqual(run.lines[1:], [f'Get "{self.archive_link()}": unexpected EOF'])
                self.assertEqual([k for k in STACK.list_objects(BUCKET) if k.startswith(self.owner)], [])
                self.assertEqual(os.listdir(os.path.join(self.scratch_root, "repo")), [])

    def test_short_body_leaves_existing_scratch_files_untouched(self):
        # The stamp is the clock's, so every name of the next minutes is taken beforehand.
        directory = os.path.join(self.scratch_root, "repo")
        os.makedirs(directory)
        now = time.time()
        existing = {time.strftime("%Y%m%d-%H%M%S", time.gmtime(now + s)) + ".zip" for s in range(-2, 120)}
        for filename in existing:
            with open(os.path.join(directory, filename), "wb") as f:
                f.write(b"previous")
        STACK.github.script([Reply(302, {"Location": self.archive_link()})])
        STACK.codeload.script([Reply(200, {}, ARCHIVE, truncate_to=1000)])
        run = self.invoke([self.repo_url()])
        name = self.stamped(run.lines)
        self.assertIn(os.path.basename(name), existing)
        self.assertEqual(len(run.lines), 2, run.lines)
        self.assertEqual(set(os.listdir(directory)), existing)  # no temporary left
        for filename in existing:
            with open(os.path.join(directory, filename), "rb") as f:
                self.assertEqual(f.read(), b"previous")

    def test_file_in_place_of_the_scratch_directory(self):
        with open(self.scratch_root, "w") as f:
            f.write("not a directory")
        STACK.github.script([Reply(302, {"Location": self.archive_link()})])
        run = self.invoke([self.repo_url()])
        self.stamped(run.lines)
        self.assertEqual(run.lines[1:], [f"mkdir {self.scratch_root}: not a directory"])
        self.assertEqual(STACK.codeload.requests, [])

    # --- the mends -----------------------------------------------------------------------
    def test_token_goes_only_to_the_api_host(self):
        elsewhere = f"https://codeload.github.com/moved/{self.owner}"
        STACK.github.script([Reply(301, {"Location": elsewhere})])
        STACK.codeload.script([Reply(302, {"Location": self.archive_link()}), Reply(200, {}, ARCHIVE)])
        run = self.invoke([self.repo_url()])
        name = self.stamped(run.lines)
        self.assertEqual(run.lines[1:], [upload_line(name)])
        moved, fetch = STACK.codeload.requests
        self.assertEqual(moved.path, f"/moved/{self.owner}")
        self.assertEqual(moved.headers.get("accept"), "application/vnd.github.v3+json")
        self.assertIsNone(moved.headers.get("authorization"))
        self.assertIsNone(fetch.headers.get("authorization"))

    def test_archive_host_tokens_are_not_logged(self):
        link = self.archive_link(query="?token=SHORTLIVED123")
        shown = self.archive_link(query="?token=REDACTED")
        STACK.github.script([Reply(302, {"Location": link})])
        STACK.codeload.script([Reply(500, {}, b"oops")])
        run = self.invoke([self.repo_url()])
        name = self.stamped(run.lines)
        self.assertEqual(run.lines, [download_line(shown, "/tmp/" + name),
                                     f'Get "{shown}": unexpected status code: 500 Internal Server Error'])
        (fetch,) = STACK.codeload.requests
        self.assertEqual(fetch.path, f"/{self.owner}/repo/legacy.zip/refs/heads/main?token=SHORTLIVED123")
        self.assertNotIn("SHORTLIVED123", run.stderr)

    def test_locators_that_would_move_a_path_are_refused(self):
        dotted = f"https://github.com/{self.owner}/%2E%2E"
        queried = f"https://github.com/{self.owner}/a%3Fb"
        STACK.github.script([Reply(404, {})])
        run = self.invoke([dotted, queried, "https://gitlab.com/a/b"])
        self.assertEqual(run.lines, [
            f'refused repository URL "{dotted}": name ".." is a dot segment',
            f'refused repository URL "{queried}": name "a?b" holds "?"',
            "GetArchiveLink returned error: unexpected status code: 404 Not Found",
        ])
        (lookup,) = STACK.github.requests  # only the empty pair is looked up
        self.assert_api_request(lookup, "/repos///zipball")


if __name__ == "__main__":
    unittest.main()
