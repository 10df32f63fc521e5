#!/usr/bin/python3
"""Serves the answers the list downloads must cope with, on 127.0.0.1 at a free port.
Prints the port on the first line of stdout, then serves until stdin closes."""
import http.server
import io
import sys
import threading
import zipfile


def archive(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in entries.items():
            z.writestr(name, text)
    return buf.getvalue()


DENOMS = archive({"denoms.mds": b"\x01\x02" * 500, "denoms2_enEN.txt": "Denominations 2026-11\n",
                  "denoms2_deDE.txt": "Stückelungen 2026-11\n"})
FIRMWARE = archive({"firmwares_enEN.txt": "Scale firmware 4.20"})
ANSWERS = {
    "/denoms.zip": (200, DENOMS),
    "/firmware.zip": (200, FIRMWARE),
    "/truncated.zip": (200, DENOMS[: len(DENOMS) // 2]),
    "/other.zip": (200, archive({"readme.txt": "no list here"})),
    "/page.html": (200, b"<html><body>moved</body></html>"),
    "/big.zip": (200, b"PK\x03\x04" + b"\0" * (2 * 1024 * 1024)),
    "/missing.zip": (404, b"not found"),
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/agent":
            status, body = 200, self.headers.get("User-Agent", "").encode()
        else:
            status, body = ANSWERS.get(self.path, (404, b"unknown"))
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
