"""A local HTTPS server for the update tests, with a certificate made for this run only.

    python3 update_server.py DIR            # serves DIR over HTTPS on 127.0.0.1, an ephemeral port

DIR/cert.pem and DIR/key.pem are created (openssl, a self-signed certificate for 127.0.0.1 that only the
test's client is told to trust). Each GET of /some/path answers with the file DIR/www/some/path; a file
DIR/www/some/path.status holding a number makes that the status instead; a file DIR/www/some/path.endless
makes the answer a 200 with no length whose body is the file followed by bytes without end. Every request is appended to
DIR/requests.jsonl as {"path", "headers"}. The port is written to DIR/port once the server listens.

As a module: `make_certificate(dir)` and `Server(dir)` (a context manager) do the same in-process, and
`standin_package(...)` makes a signed update package.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import tarfile
import threading


def make_certificate(directory):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key



def standin_package(directory, secret, program_name, package_name, version):
    """A package of `version` signed with the minisign key `secret` as the release script signs (its
    trusted comment names the file and the version), whose program is a stand-in that answers
    --version and otherwise only records that it was started (in $AIRGAUGE_E2E_STANDIN_MARKER).
    Gives (package bytes, signature text)."""
    stage = os.path.join(directory, "stage-" + version)
    os.makedirs(os.path.join(stage, "lib", "airgauge"))
    standin = os.path.join(stage, "lib", "airgauge", program_name)
    with open(standin, "w") as f:
        f.write('#!/bin/sh\n[ "$1" = --version ] && { echo %s; exit 0; }\n'
                'echo "started $0" >> "$AIRGAUGE_E2E_STANDIN_MARKER"\n' % version)
    os.chmod(standin, 0o755)
    package = os.path.join(directory, package_name)
    with tarfile.open(package, "w:gz") as tar:
        tar.add(stage, arcname=".")
    comment = "timestamp:1\tfile:%s\tversion:%s" % (package_name, version)
    subprocess.run(["minisign", "-S", "-s", secret, "-m", package, "-t", comment], check=True, capture_output=True)
    with open(package + ".minisig") as f:
        signature = f.read()
    with open(package, "rb") as f:
        return f.read(), signature


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        path = self.path.split("?", 1)[0]
        with open(os.path.join(root, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"path": path, "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        local = os.path.normpath(os.path.join(root, "www", path.lstrip("/")))
        inside = local.startswith(os.path.join(root, "www") + os.sep)
        if inside and os.path.isfile(local) and os.path.exists(local + ".endless"):
            return self.endless(local)
        if not inside or not os.path.isfile(local):
            status, body = 404, b"not found"
        else:
            status = 200
            if os.path.exists(local + ".status"):
                with open(local + ".status") as f:
                    status = int(f.read().strip())
            with open(local, "rb") as f:
                body = f.read()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def endless(self, local):
        # Written until the client hangs up: the body ends with the connection, never by a length.
        self.close_connection = True
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        with open(local, "rb") as f:
            chunk = f.read()
        filler = b" " * 65536
        try:
            self.wfile.write(chunk)
            while True:
                self.wfile.write(filler)
        except (OSError, ValueError):
            pass


class Server:
    def __init__(self, directory):
        self.root = os.path.abspath(directory)
        os.makedirs(os.path.join(self.root, "www"), exist_ok=True)
        cert, key = make_certificate(self.root)
        self.cert = cert
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.root = self.root
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.url = "https://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def put(self, path, data, status=None, endless=False):
        local = os.path.join(self.root, "www", path.lstrip("/"))
        os.makedirs(os.path.dirname(local), exist_ok=True)
        with open(local, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if status is not None:
            with open(local + ".status", "w") as f:
                f.write(str(status))
        if endless:
            open(local + ".endless", "w").close()

    def requests(self):
        try:
            with open(os.path.join(self.root, "requests.jsonl")) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []


if __name__ == "__main__":
    server = Server(sys.argv[1])
    with open(os.path.join(server.root, "port.tmp"), "w") as f:
        f.write(str(server.port))
    os.rename(os.path.join(server.root, "port.tmp"), os.path.join(server.root, "port"))
    server.httpd.serve_forever()
