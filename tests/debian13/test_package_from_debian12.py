"""The Debian package made on Debian 12, installed where this test runs (the Debian 13 root of
scripts/debian13.sh) with `apt-get install ./orvel_*.deb`: apt resolves its dependencies from
this release's packages, and the installed product program starts and shows the page of its
compiled-in origin.

The origin's host name is pointed at loopback in the sandbox's own /etc/hosts, and the test's
HTTPS server answers there with a certificate for that name from the test CA, so the product
program runs unchanged. apt, dpkg and the installation work on overlays over /usr, /var and
/etc in the private mount namespace: the root itself stays untouched.
"""

import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.environ.get("ORVEL_SOURCE_DIR", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(h.source_dir(), "tests", "fixtures", "pages")


def package():
    path = os.environ.get("ORVEL_DEBIAN12_PACKAGE", "")
    if not path or not os.path.isfile(path):
        raise AssertionError(f"ORVEL_DEBIAN12_PACKAGE names no package: {path!r}")
    return path


class PackageFromDebian12(unittest.TestCase):
    def test_apt_installs_it_and_it_shows_the_page(self):
        work = h.enter_sandbox()["dir"]
        for top in ("/usr", "/var", "/etc"):
            layer = os.path.join(work, "overlay" + top.replace("/", "-"))
            os.makedirs(layer + "/upper")
            os.makedirs(layer + "/work")
            h.run(["mount", "-t", "overlay", "overlay", "-o",
                   f"lowerdir={top},upperdir={layer}/upper,workdir={layer}/work", top])
        # The overlay over /etc hid the bundle bound over it: the test CA is bound in again.
        h.run(["mount", "--bind", h.enter_sandbox()["bundle"], h.SYSTEM_CA_BUNDLE])

        # The sandbox has no network: what apt needs must already be here, and it says so if
        # something is not.
        installed = h.run(["apt-get", "install", "-y", "--no-install-recommends",
                           "-o", "Acquire::Retries=0", package()],
                          check=False, timeout=600,
                          env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        version = h.cmake_cache()["ORVEL_VERSION"]
        status = h.run(["dpkg-query", "--show", "--showformat", "${Status} ${Version}", "orvel"])
        self.assertEqual(status.stdout, "install ok installed " + version)

        origin = h.cmake_cache()["ORVEL_APP_ORIGIN"]
        parts = urllib.parse.urlsplit(origin)
        self.assertEqual(parts.scheme, "https")
        host = parts.hostname
        # The program waits for a network before it loads a page that is not on loopback: the
        # sandbox gets a default route through a link of its own, as a machine on a network has.
        link = ["ip", "link", "add", "orvel0", "type", "veth", "peer", "name", "orvel1"]
        for command in (link,
                        ["ip", "addr", "add", "10.203.0.1/24", "dev", "orvel0"],
                        ["ip", "link", "set", "orvel1", "up"],
                        ["ip", "link", "set", "orvel0", "up"],
                        ["ip", "route", "add", "default", "via", "10.203.0.2"]):
            h.run(command)
        with open("/etc/hosts", "a") as hosts:
            hosts.write(f"127.0.0.1 {host}\n")
        pki = h.make_test_pki(os.path.join(work, "origin-pki"), common_name=host,
                              ip_address=None)
        # The product trusts the system bundle, which holds the test CA in the sandbox; the
        # origin's certificate has to come from that CA.
        with open(pki["ca_cert"]) as f, open(h.SYSTEM_CA_BUNDLE, "a") as bundle:
            bundle.write(f.read())

        with h.desktop(notifications=False, opener=False) as desk, \
                h.HttpsServer(PAGES, port=parts.port or 443, cert=pki["cert"],
                              key=pki["key"]) as server:
            # The origin answers here, trusted through the system bundle alone.
            reached = h.run(["curl", "--silent", "--show-error", "--fail", "--noproxy", "*",
                             "-o", "/dev/null", origin + "/"], check=False, timeout=60)
            self.assertEqual(reached.returncode, 0, reached.stderr)
            with h.OrvelProcess(exe="/usr/bin/orvel", display=desk.display) as orvel:
                window = orvel.find_window(timeout=90)
                self.assertTrue(desk.display.is_visible(window))
                try:
                    load = server.wait_for_report(lambda r: r.get("event") == "load",
                                                  timeout=90)
                except TimeoutError as error:
                    raise AssertionError(f"{error}; requests: {server.requests!r:.3000}; "
                                         f"TLS errors: {server.tls_errors!r:.1000}") from None
                self.assertEqual(load["href"], origin.rstrip("/") + "/")
                self.assertEqual(os.readlink(f"/proc/{orvel.pid}/exe"), "/usr/bin/orvel")


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main(argv=[sys.argv[0], "-v"])
