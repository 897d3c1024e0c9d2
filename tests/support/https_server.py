"""A local https server for the update tests: serves a folder, plus a few misbehaving paths.

Usage: https_server.py ROOT CERT KEY. Prints the port it listens on (127.0.0.1), then serves until
it is killed.
"""
import http.server
import os
import ssl
import sys
import time

root, cert, key = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        port = self.server.server_address[1]
        if self.path == "/laco":
            return self.redirect("/laco")
        if self.path == "/para-http":
            return self.redirect(f"http://127.0.0.1:{port}/manifesto.json")
        if self.path.startswith("/redireciona/"):
            return self.redirect("/" + self.path[len("/redireciona/"):])
        if self.path == "/mudo":
            time.sleep(120)
            return
        if self.path.startswith("/parado/"):
            size = int(self.path[len("/parado/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(b"x" * (size // 2))
            self.wfile.flush()
            time.sleep(120)
            return
        return super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
