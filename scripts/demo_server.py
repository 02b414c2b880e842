#!/usr/bin/python3
"""Serves the demo web application (demo/) over HTTPS on 127.0.0.1, for the run command.

It is the demo build's update server too: --updates names a folder of releases (what the
release script writes), served under --update-path; without a latest.json there, the manifest
announces the running version (--version), so Orvel finds itself up to date.

The certificate for localhost is signed by a CA of its own, made in --cert-dir on the first run
and reused later (ca.pem is the file to trust). Prints "ready" once it listens, "loaded <path>"
when a demo page reports that it has loaded, "manifest <version>" when Orvel reads the release
manifest and "archive <name>" when it downloads a release.
"""

import argparse
import datetime
import json
import os
import signal
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "fixtures"))
import orvel_harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert-dir", required=True,
                        help="folder for the CA (ca.pem) and the localhost certificate")
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--root", default=os.path.join(os.path.dirname(HERE), "demo"),
                        help="folder to serve (default: demo/)")
    parser.add_argument("--version", required=True,
                        help="the running version, announced when --updates holds no release")
    parser.add_argument("--updates", help="folder of published release files")
    parser.add_argument("--update-path", default="/partners/orvel/dmg",
                        help="URL path of the release folder (default: /partners/orvel/dmg)")
    options = parser.parse_args()

    pki = orvel_harness.make_test_pki(options.cert_dir, reuse=True)
    lock = threading.Lock()

    def say(line):
        with lock:
            print(line, flush=True)

    def report(handler):
        try:
            value = json.loads(handler.body.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            value = {}
        if isinstance(value, dict) and value.get("event") == "load":
            say(f"loaded {value.get('page', '/')}")
        orvel_harness.respond(handler, 204)

    update_path = "/" + options.update_path.strip("/") + "/"

    def updates(handler):
        name = handler.url_path[len(update_path):]
        folder = options.updates
        path = os.path.join(folder, name) if folder and "/" not in name else None
        if path and os.path.isfile(path):
            with open(path, "rb") as f:
                body = f.read()
            if name == "latest.json":
                say(f"manifest {json.loads(body).get('version')}")
            elif name.endswith(".tar.gz"):
                say(f"archive {name}")
            orvel_harness.respond(handler, 200, body, orvel_harness.content_type_for(path),
                                  {"Cache-Control": "no-cache"})
        elif name == "latest.json":
            # Nothing published: the running release is the latest, with no archive to offer.
            say(f"manifest {options.version}")
            now = datetime.datetime.now(datetime.timezone.utc)
            orvel_harness.respond_json(handler, {
                "version": options.version,
                "notes": f"Orvel {options.version}",
                "pub_date": now.strftime("%Y-%m-%dT%H:%M:%SZ"),
                "platforms": {},
            })
        else:
            orvel_harness.respond(handler, 404, "not found")

    server = orvel_harness.HttpsServer(options.root, port=options.port, cert=pki["cert"],
                                       key=pki["key"],
                                       routes={"/report": report, update_path + "*": updates})
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    print(f"serving {options.root} at {server.origin}; CA: {pki['ca_cert']}", file=sys.stderr,
          flush=True)
    print("ready", flush=True)
    stop.wait()
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
