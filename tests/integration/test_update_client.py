"""The update client against a real TLS server on loopback.

The harness makes a CA and a certificate for "localhost" with openssl and serves with its HTTPS
server on a free port. The probe program
(tests/tools/update_client_probe.cpp) runs in a private mount namespace where that CA's
certificate is bind-mounted over the system CA bundle, so the client trusts it through the same
path it uses in the product. Release signatures are made by the real minisign program with a
fresh key pair. Runs as root (for the mount namespace) and needs no network.
"""

import base64
import functools
import http.server
import json
import os
import platform
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

BUILD_DIR = os.environ.get("ORVEL_BUILD_DIR", os.getcwd())
PROBE = os.path.join(BUILD_DIR, "tests", "tools", "update_client_probe")
NO_VALID_RELEASE = "Could not fetch a valid release JSON from the remote"
STALL = "2"


run = functools.partial(h.run, timeout=None)


def reply(status, body=b"", content_type="application/json", headers=()):
    return lambda handler: h.respond(handler, status, body, content_type, dict(headers))


def stall_after(status, announced_length, sent, seconds=8):
    """Sends the headers and part of the body, then holds the connection quietly."""

    def handle(handler):
        handler.send_response(status)
        handler.send_header("Content-Length", str(announced_length))
        handler.end_headers()
        handler.wfile.write(sent)
        handler.wfile.flush()
        time.sleep(seconds)
        handler.close_connection = True

    return handle


class UpdateClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for the private mount namespace")
        if not os.path.exists(PROBE):
            raise AssertionError(f"the probe is not built: {PROBE}")
        cls.dir = tempfile.mkdtemp(prefix="orvel-update-client-")
        d = cls.dir
        # No address in the certificate: https://127.0.0.1 must be a name it does not cover.
        cls.pki = h.make_test_pki(d, ip_address=None)
        run(["minisign", "-G", "-W", "-p", "update.pub", "-s", "update.key"], cwd=d,
            stdin=subprocess.DEVNULL)
        with open(os.path.join(d, "update.pub"), "rb") as f:
            cls.pubkey = base64.b64encode(f.read()).decode()
        cls.archive = bytes((i * 31 + i // 253) % 256 for i in range(300000))
        with open(os.path.join(d, "orvel.app.tar.gz"), "wb") as f:
            f.write(cls.archive)
        run(["minisign", "-S", "-s", "update.key", "-m", "orvel.app.tar.gz", "-x", "archive.sig",
             "-t", "timestamp:1715000000\tfile:orvel.app.tar.gz\tversion:0.2.0"], cwd=d,
            stdin=subprocess.DEVNULL)
        with open(os.path.join(d, "archive.sig"), "rb") as f:
            cls.signature = base64.b64encode(f.read()).decode()
        cls.server = h.HttpsServer(port=0, cert=cls.pki["cert"], key=cls.pki["key"])
        machine = platform.machine()
        cls.arch = {"amd64": "x86_64", "arm64": "aarch64"}.get(machine.lower(), machine)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.server.routes.clear()
        self.server.clear_requests()

    def probe(self, *args, trust_test_ca=True):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        command = [PROBE, *args]
        if trust_test_ca:
            # The test CA replaces the system bundle in a mount namespace of the probe only.
            command = ["unshare", "--mount", "sh", "-c",
                       'mount --bind "$0" "$1" && shift && exec "$@"',
                       self.pki["ca_cert"], h.SYSTEM_CA_BUNDLE, *command]
        done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        return json.loads(done.stdout)

    def manifest(self, **fields):
        return json.dumps(fields)

    def flat(self, version="v0.2.0", path="/orvel.app.tar.gz"):
        return self.manifest(version=version, notes="Fixes", pub_date="2024-05-06T07:08:09Z",
                             url=self.server.url(path), signature=self.signature)

    def check(self, path="/latest.json", *options):
        return self.probe("check", self.server.url(path), "0.1.2", "--stall", STALL, *options)

    def assert_error(self, result, text):
        self.assertEqual(result["events"], ["error"], result)
        self.assertEqual(result["error"], text)

    # --- the manifest request -------------------------------------------------------------

    def test_flat_manifest_gives_offer(self):
        self.server.routes["/latest.json"] = reply(200, self.flat())
        result = self.check()
        self.assertEqual(result["events"], ["offer"], result)
        offer = result["offer"]
        self.assertEqual(offer["version"], "0.2.0")
        self.assertEqual(offer["current_version"], "0.1.2")
        self.assertEqual(offer["download_url"], self.server.url("/orvel.app.tar.gz"))
        self.assertEqual(offer["signature"], self.signature)
        self.assertEqual(offer["notes"], "Fixes")
        self.assertEqual(offer["pub_date"], 1714979289)
        self.assertEqual(offer["manifest"]["version"], "v0.2.0")
        request = self.server.requests[0]
        self.assertEqual(request["path"], "/latest.json")
        self.assertEqual(request["headers"].get("accept"), "application/json")
        self.assertEqual(request["headers"].get("user-agent"), "orvel-updater/0.1.2")

    def test_keyed_manifest_uses_this_machines_key(self):
        platforms = {
            f"linux-{self.arch}": {"url": self.server.url("/linux.tar.gz"), "signature": "bGludXg="},
            "darwin-x86_64": {"url": self.server.url("/mac.tar.gz"), "signature": "bWFj"},
        }
        self.server.routes["/latest.json"] = reply(200, self.manifest(version="0.2.0",
                                                                      platforms=platforms))
        result = self.check()
        self.assertEqual(result["events"], ["offer"], result)
        self.assertEqual(result["offer"]["download_url"], self.server.url("/linux.tar.gz"))
        self.assertEqual(result["offer"]["signature"], "bGludXg=")

    def test_keyed_manifest_without_this_machine(self):
        platforms = {"darwin-aarch64": {"url": self.server.url("/mac.tar.gz"), "signature": "x"}}
        self.server.routes["/latest.json"] = reply(200, self.manifest(version="0.2.0",
                                                                      platforms=platforms))
        self.assert_error(self.check(),
                          f'None of the fallback platforms `["linux-{self.arch}-app", '
                          f'"linux-{self.arch}"]` were found in the response `platforms` object')
        # Not newer: no update, and the missing key is no fault.
        self.server.routes["/latest.json"] = reply(200, self.manifest(version="0.1.2",
                                                                      platforms=platforms))
        self.assertEqual(self.check()["events"], ["no-update"])

    def test_no_content_means_no_update_without_reading_a_body(self):
        # The answer announces a body that never comes; reading it would stall and fail.
        self.server.routes["/latest.json"] = stall_after(204, 1000, b"")
        self.assertEqual(self.check()["events"], ["no-update"])

    def test_bodies_that_are_no_manifest(self):
        cases = [
            ("", "error decoding response body: parse error at line 1, column 1: syntax error "
                 "while parsing value - unexpected end of input; expected '[', '{', or a literal"),
            ("<html>", None),
            ('{"url": "https://localhost/a", "signature": "x"}', "missing field `version`"),
            ('{"version": "0.2.0", "name": "0.2.0"}', "duplicate field `version`"),
        ]
        for body, text in cases:
            with self.subTest(body=body):
                self.server.routes["/latest.json"] = reply(200, body)
                result = self.check()
                self.assertEqual(result["events"], ["error"], result)
                if text is None:
                    self.assertTrue(result["error"].startswith("error decoding response body: "),
                                    result)
                else:
                    self.assertEqual(result["error"], text)

    def test_error_statuses_give_no_valid_release(self):
        for status in (404, 500, 302):
            with self.subTest(status=status):
                self.server.routes["/latest.json"] = reply(status, "oops", "text/plain")
                self.assert_error(self.check(), NO_VALID_RELEASE)

    def test_redirect_is_followed(self):
        self.server.routes["/latest.json"] = reply(302, "", headers=[("Location", "/moved.json")])
        self.server.routes["/moved.json"] = reply(200, self.flat())
        result = self.check()
        self.assertEqual(result["events"], ["offer"], result)
        self.assertEqual([r["path"] for r in self.server.requests], ["/latest.json", "/moved.json"])

    def test_redirect_to_other_protocols_is_refused(self):
        self.server.routes["/latest.json"] = reply(302, "", headers=[("Location", "file:///etc/passwd")])
        result = self.check()
        self.assertEqual(result["events"], ["error"], result)
        self.assertTrue(result["error"].startswith("error sending request for url ("), result)

    def test_redirect_from_https_to_http_is_refused(self):
        # A plain http server that would answer, so only the refusal can stop the request.
        plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
        plain_url = f"http://localhost:{plain.server_address[1]}"
        plain.server_close()
        for kind, path in (("check", "/latest.json"), ("download", "/orvel.app.tar.gz")):
            with self.subTest(request=kind):
                target = plain_url + path
                self.server.routes[path] = reply(302, "", headers=[("Location", target)])
                if kind == "check":
                    result = self.check(path)
                else:
                    result = self.probe("download", self.server.url(path),
                                        os.path.join(self.dir, "x"))
                self.assert_error(result, f"error sending request for url "
                                          f"({self.server.url(path)}): the server redirected "
                                          f"the https request to plain http ({target}), which "
                                          "is refused")
        # Redirects between https addresses still work for the archive too.
        self.server.routes["/orvel.app.tar.gz"] = reply(
            301, "", headers=[("Location", self.server.url("/moved.tar.gz"))])
        self.server.routes["/moved.tar.gz"] = reply(200, self.archive, "application/gzip")
        out = os.path.join(self.dir, "downloaded-after-redirect")
        result = self.probe("download", self.server.url("/orvel.app.tar.gz"), out)
        self.assertEqual(result["events"], ["finished", "downloaded"], result)

    def test_stalled_transfer_fails_after_quiet_period(self):
        self.server.routes["/latest.json"] = stall_after(200, 100, b'{"version":', seconds=30)
        started = time.monotonic()
        result = self.check()
        self.assert_error(result, f"error sending request for url ({self.server.url('/latest.json')}): "
                                  f"the transfer stalled: nothing arrived for {STALL} seconds")
        # It gave up on its own, well before the server let go of the connection. (libcurl
        # judges the speed over a window of a few seconds, so the end comes a little after the
        # quiet period itself.)
        self.assertLess(time.monotonic() - started, 20)

    def test_oversized_manifest_is_refused(self):
        def unannounced(handler):
            # No length announced: the body runs until the connection closes.
            handler.send_response(200)
            handler.send_header("Connection", "close")
            handler.end_headers()
            handler.wfile.write((self.flat() + " " * 5000).encode())
            handler.close_connection = True

        for name, route in (("announced", reply(200, self.flat() + " " * 5000)),
                            ("unannounced", unannounced)):
            with self.subTest(length=name):
                self.server.routes["/latest.json"] = route
                result = self.check("/latest.json", "--max-bytes", "4096")
                self.assert_error(result, "error sending request for url "
                                          f"({self.server.url('/latest.json')}): the response "
                                          "body is larger than the limit of 4096 bytes")
        # The same manifest within the limit is read.
        self.server.routes["/latest.json"] = reply(200, self.flat())
        self.assertEqual(self.check("/latest.json", "--max-bytes", "4096")["events"], ["offer"])

    def test_connection_refused(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        url = f"https://localhost:{port}/latest.json"
        result = self.probe("check", url, "0.1.2")
        self.assertEqual(result["events"], ["error"], result)
        self.assertTrue(result["error"].startswith(f"error sending request for url ({url}): "),
                        result)

    def test_tls_is_verified(self):
        self.server.routes["/latest.json"] = reply(200, self.flat())
        # Without the test CA in the system bundle the server is not trusted.
        result = self.probe("check", self.server.url("/latest.json"), "0.1.2", trust_test_ca=False)
        self.assertEqual(result["events"], ["error"], result)
        # A trusted certificate for another name is refused too.
        result = self.probe("check", self.server.url("/latest.json", host="127.0.0.1"), "0.1.2")
        self.assertEqual(result["events"], ["error"], result)
        self.assertEqual(self.server.requests, [])

    # --- the archive request --------------------------------------------------------------

    def test_download(self):
        self.server.routes["/orvel.app.tar.gz"] = reply(200, self.archive, "application/gzip")
        out = os.path.join(self.dir, "downloaded")
        result = self.probe("download", self.server.url("/orvel.app.tar.gz"), out, "--stall", STALL)
        self.assertEqual(result["events"], ["finished", "downloaded"], result)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.archive)
        headers = self.server.requests[0]["headers"]
        self.assertEqual(headers.get("accept"), "application/octet-stream")
        self.assertEqual(headers.get("user-agent"), "orvel-updater/0.1.2")

    def test_download_error_statuses(self):
        cases = [(404, "`Download request failed with status: 404 Not Found`"),
                 (500, "`Download request failed with status: 500 Internal Server Error`"),
                 (599, "`Download request failed with status: 599 <unknown status code>`")]
        for status, text in cases:
            with self.subTest(status=status):
                self.server.routes["/orvel.app.tar.gz"] = reply(status, "no", "text/plain")
                result = self.probe("download", self.server.url("/orvel.app.tar.gz"),
                                    os.path.join(self.dir, "x"))
                self.assert_error(result, text)

    def test_download_only_over_http(self):
        result = self.probe("download", "file:///etc/passwd", os.path.join(self.dir, "x"))
        self.assert_error(result, "error sending request for url (file:///etc/passwd): only http "
                                  "and https URLs can be fetched")

    def test_stalled_download_fails(self):
        self.server.routes["/orvel.app.tar.gz"] = stall_after(200, 1 << 20, b"x" * 1000, seconds=30)
        result = self.probe("download", self.server.url("/orvel.app.tar.gz"),
                            os.path.join(self.dir, "x"), "--stall", STALL)
        self.assertEqual(result["events"], ["error"], result)
        self.assertIn("the transfer stalled", result["error"])

    # --- the whole road: check, download, verify ------------------------------------------

    def test_signed_release_verifies_and_tampering_is_caught(self):
        self.server.routes["/latest.json"] = reply(200, self.flat())
        self.server.routes["/orvel.app.tar.gz"] = reply(200, self.archive)
        endpoint = self.server.url("/latest.json")
        result = self.probe("update", endpoint, "0.1.2", self.pubkey, "--stall", STALL)
        self.assertEqual(result["events"], ["offer", "finished", "downloaded", "verified"], result)

        tampered = bytearray(self.archive)
        tampered[4321] ^= 0x20
        self.server.routes["/orvel.app.tar.gz"] = reply(200, bytes(tampered))
        result = self.probe("update", endpoint, "0.1.2", self.pubkey)
        self.assertEqual(result["events"], ["offer", "finished", "downloaded", "error"], result)
        self.assertEqual(result["error"], "The signature verification failed")

        # The manifest announces another version than the one signed.
        self.server.routes["/latest.json"] = reply(200, self.flat(version="0.2.1"))
        self.server.routes["/orvel.app.tar.gz"] = reply(200, self.archive)
        result = self.probe("update", endpoint, "0.1.2", self.pubkey)
        self.assertEqual(result["error"],
                         "The update was signed for version 0.2.0 but the update endpoint "
                         "announced version 0.2.1. The endpoint response may have been tampered "
                         "with to force installing a different release.")


if __name__ == "__main__":
    unittest.main(verbosity=2)
