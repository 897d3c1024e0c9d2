"""A local https server for the update and support tests: serves a folder, plus a few misbehaving
paths, and answers POSTs from answer files.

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

    def do_POST(self):
        # /NAME/...: the request's body is kept as NAME.pedido and its Content-Type as NAME.tipo;
        # the answer is NAME.resposta, its status on the first line and its body after it.
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path.startswith("/redireciona/"):
            self.send_response(307)
            self.send_header("Location", "/" + self.path[len("/redireciona/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = self.path.strip("/").split("/")[0]
        if not name or not name.replace("-", "").isalnum():
            self.send_response(400)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(os.path.join(root, name + ".pedido"), "wb") as f:
            f.write(body)
        with open(os.path.join(root, name + ".tipo"), "w") as f:
            f.write(self.headers.get("Content-Type", ""))
        with open(os.path.join(root, name + ".caminho"), "w") as f:
            f.write(self.path)
        try:
            with open(os.path.join(root, name + ".resposta"), "rb") as f:
                status_line, _, answer = f.read().partition(b"\n")
        except FileNotFoundError:
            status_line, answer = b"404", b""
        self.send_response(int(status_line))
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
