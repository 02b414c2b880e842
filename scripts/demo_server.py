#!/usr/bin/python3
"""Serves the demo web application (demo/) over HTTPS on 127.0.0.1, for the run command.

The certificate for localhost is signed by a CA of its own, made in --cert-dir on the first run
and reused later (ca.pem is the file to trust). Prints "ready" once it listens, and "loaded
<path>" when a demo page reports that it has loaded.
"""

import argparse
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
    options = parser.parse_args()

    pki = orvel_harness.make_test_pki(options.cert_dir, reuse=True)
    lock = threading.Lock()

    def report(handler):
        try:
            value = json.loads(handler.body.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            value = {}
        if isinstance(value, dict) and value.get("event") == "load":
            with lock:
                print(f"loaded {value.get('page', '/')}", flush=True)
        orvel_harness.respond(handler, 204)

    server = orvel_harness.HttpsServer(options.root, port=options.port, cert=pki["cert"],
                                       key=pki["key"], routes={"/report": report})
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
