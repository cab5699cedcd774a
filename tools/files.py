#!/usr/bin/env python3
"""A small file server for the demo: GET serves the files of a folder, PUT stores into it.

    python3 tools/files.py --dir DIR --port 0 --port-file P      # prints each request on standard output

Python 3 standard library only; plain HTTP on 127.0.0.1, no authentication. The end-to-end tests use
Apache httpd instead (tests/e2e/apache_front.py).
"""

import argparse
import functools
import http.server
import os


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_PUT(self):
        name = os.path.basename(self.path.split("?", 1)[0])
        length = int(self.headers.get("Content-Length") or 0)
        if not name or self.headers.get("Transfer-Encoding"):
            self.send_error(400)
            return
        data = self.rfile.read(length)
        path = os.path.join(self.directory, name)
        existed = os.path.exists(path)
        with open(path, "wb") as f:
            f.write(data)
        self.send_response(204 if existed else 201)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, fmt, *args):
        print("files: " + fmt % args, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port),
                                             functools.partial(Handler, directory=args.dir))
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
