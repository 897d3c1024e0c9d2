#!/usr/bin/env python3
"""An X server that goes away while each connection is being opened.

    x_cut_server.py SOCKET_PATH COUNT_FILE

Listens on the Unix socket SOCKET_PATH (a display's socket, e.g. /tmp/.X11-unix/X7) until it is
ended with SIGTERM. Each connection gets its set-up answered (one 640x480 screen of depth 24);
the client library's own first request, BIG-REQUESTS' QueryExtension, is answered as missing, and
the connection is closed at the next request, the client's first. After each connection the
number of connections so far is written to COUNT_FILE.
"""
import os
import signal
import socket
import struct
import sys


def read_all(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def setup_reply():
    vendor = b"tovr"
    body = struct.pack("<IIIIHHBBBBBBBBI", 1, 0x00200000, 0x001FFFFF, 0, len(vendor), 65535,
                       1, 1, 0, 0, 32, 32, 8, 255, 0)
    body += vendor
    body += bytes([24, 32, 32, 0, 0, 0, 0, 0])  # one pixmap format: depth 24 in 32 bits
    # One screen: root 0x100, colormap 0x20, white, black, event mask, 640x480, 169x127 mm,
    # 1 installed map at least and at most, root visual 0x21, no backing stores or save-unders,
    # root depth 24, one depth.
    body += struct.pack("<IIIIIHHHHHHIBBBB", 0x100, 0x20, 0xFFFFFF, 0, 0, 640, 480, 169, 127,
                        1, 1, 0x21, 0, 0, 24, 1)
    body += struct.pack("<BBHI", 24, 0, 1, 0)  # depth 24 with one visual
    body += struct.pack("<IBBHIIII", 0x21, 4, 8, 256, 0xFF0000, 0x00FF00, 0x0000FF, 0)
    return struct.pack("<BBHHH", 1, 0, 11, 0, len(body) // 4) + body


def answer(conn):
    prefix = read_all(conn, 12)
    if prefix is None or prefix[0:1] != b"l":
        return
    name, data = struct.unpack("<HH", prefix[6:10])
    if read_all(conn, ((name + 3) & ~3) + ((data + 3) & ~3)) is None:
        return
    conn.sendall(setup_reply())
    header = read_all(conn, 4)
    if header is None:
        return
    length = struct.unpack("<H", header[2:4])[0] * 4
    if read_all(conn, length - 4) is None or header[0] != 98:  # QueryExtension
        return
    conn.sendall(struct.pack("<BBHI", 1, 0, 1, 0) + bytes(24))  # not present
    read_all(conn, 4)  # the client's first request: gone


def main():
    path, count_file = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)  # the socket a killed server left behind
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)

    def stop(*_):
        listener.close()
        os.unlink(path)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    count = 0
    while True:
        conn, _ = listener.accept()
        try:
            answer(conn)
        except OSError:
            pass
        finally:
            conn.close()
        count += 1
        with open(count_file, "w") as out:
            out.write(f"{count}\n")


if __name__ == "__main__":
    main()
