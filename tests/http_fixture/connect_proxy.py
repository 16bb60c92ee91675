"""A forward proxy for tests that only tunnels: answers CONNECT and relays the bytes both ways.

    python3 connect_proxy.py RECORDS.txt [STATUS]

It prints "PORT <n>" on its first line once it listens on 127.0.0.1. Each CONNECT's target is appended
to RECORDS as one line. With STATUS other than 200 every CONNECT is refused with that status; any
other method is answered 405.
"""

import http.server
import select
import socket
import sys

RECORDS = sys.argv[1]
STATUS = int(sys.argv[2]) if len(sys.argv) > 2 else 200


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        with open(RECORDS, "a", encoding="utf-8") as f:
            f.write(self.path + "\n")
        if STATUS != 200:
            self.send_response(STATUS)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        ends = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [], 60)
                if not ready:
                    break
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()
            self.close_connection = True

    def _refuse(self):
        self.send_error(405)

    do_GET = do_PUT = do_POST = _refuse


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
