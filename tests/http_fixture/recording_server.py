"""A small HTTP server for tests: records every request and answers as a plan says.

    python3 recording_server.py PLAN.json RECORDS.jsonl [CERT.pem KEY.pem]

It prints "PORT <n>" on its first line once it listens on 127.0.0.1; with a certificate and its key
it speaks HTTPS. The plan (re-read before
each request, so a test may change it while the server runs) is
    {"rules": [{"method": "PUT", "prefix": "/upload/", "statuses": [500, 200], "delay_s": 0,
                "body": "text", "headers": {"Content-Length": "70000"}, "chunks": [...],
                "expect": "continue" | "reject", "partial": true}]}
The first rule whose method and path prefix match answers; its "statuses" are used one per
request, the last one repeating. Without a matching rule the answer is 200 with an empty body. A
"Content-Length" header that announces more than "body" holds back the whole body, or with "partial"
sends "body" and stops there; either way the connection stays open until the client closes it.
Each request is appended to RECORDS as one JSON line: method, path, headers, the raw body in
base64, and the monotonic time it ended. Request bodies may be sent with a Content-Length or
chunked.
"""

import base64
import http.server
import json
import ssl
import sys
import threading
import time

PLAN, RECORDS = sys.argv[1], sys.argv[2]
_lock = threading.Lock()
_counts = {}


def _plan():
    try:
        with open(PLAN, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def _rule(method, path):
    for i, rule in enumerate(_plan().get("rules", [])):
        if rule.get("method", method) == method and path.startswith(rule.get("prefix", "")):
            return i, rule
    return None, {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_expect_100(self):
        _, rule = _rule(self.command, self.path)
        if rule.get("expect") == "reject":
            self.send_response(417)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return False
        return super().handle_expect_100()

    def _body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        out = bytearray()
        while len(out) < length:
            chunk = self.rfile.read(min(1 << 20, length - len(out)))
            if not chunk:
                break
            out += chunk
        return bytes(out)

    def _serve(self):
        index, rule = _rule(self.command, self.path)
        body = self._body() if self.command in ("PUT", "POST") else b""
        with _lock:
            n = _counts.get(index, 0)
            _counts[index] = n + 1
            record = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                      "body_b64": base64.b64encode(body).decode("ascii"), "size": len(body),
                      "mono": time.monotonic()}
            with open(RECORDS, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        time.sleep(rule.get("delay_s", 0))
        statuses = rule.get("statuses", [200])
        status = statuses[min(n, len(statuses) - 1)]
        answer = rule.get("body", "").encode("utf-8")
        self.send_response(status)
        headers = rule.get("headers", {})
        chunks = rule.get("chunks")
        for k, v in headers.items():
            self.send_header(k, v)
        if chunks is not None:
            self.send_header("Transfer-Encoding", "chunked")
        elif "Content-Length" not in headers:
            self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        if chunks is not None:
            for c in chunks:
                data = c.encode("utf-8")
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.write(b"0\r\n\r\n")
        elif ("Content-Length" not in headers or int(headers["Content-Length"]) == len(answer)
              or rule.get("partial")):
            self.wfile.write(answer)
        self.wfile.flush()

    do_GET = do_PUT = do_POST = _serve


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
