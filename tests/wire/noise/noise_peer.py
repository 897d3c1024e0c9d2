#!/usr/bin/python3
"""An independent end of a peer connection, for the interoperability test.

Built on dissononce's Noise implementation and our frame and fragment layout, written again here
from the wire description. Usage: noise_peer.py initiator|responder PORT EXPECTED_PEER_KEY_HEX

Connects to 127.0.0.1:PORT, runs Noise_XX_25519_ChaChaPoly_BLAKE2s with the prologue "tovra/0" in
the given role and empty payloads, checks the peer's static key, and prints one line: its own
static public key and the handshake hash, both in hex. Then it sends a Control message (Ping) and a
Data message of 150000 bytes, and echoes back the next two messages it receives, kind and bytes
unchanged. Exits 0 on success, 1 with a reason on standard error otherwise.
"""
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

MAX_CHUNK = 60000
MAX_MESSAGE = 8388608


def pattern(size):
    return bytes((i * 13 + 5) & 0xFF for i in range(size))


class Peer:
    def __init__(self, sock):
        self.sock = sock
        self.send_cs = None
        self.recv_cs = None

    def read_exact(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError("stream ended")
            out.extend(chunk)
        return bytes(out)

    def read_frame(self):
        (length,) = struct.unpack(">H", self.read_exact(2))
        return self.read_exact(length)

    def write_frame(self, payload):
        assert len(payload) <= 65535
        self.sock.sendall(struct.pack(">H", len(payload)) + bytes(payload))

    def send_message(self, kind, body):
        offset = 0
        while True:
            piece = body[offset:offset + MAX_CHUNK]
            more = 1 if len(body) - offset > MAX_CHUNK else 0
            fragment = bytes([kind, more]) + piece
            self.write_frame(self.send_cs.encrypt_with_ad(b"", fragment))
            offset += len(piece)
            if not more:
                return

    def recv_message(self):
        body = bytearray()
        while True:
            fragment = self.recv_cs.decrypt_with_ad(b"", self.read_frame())
            if len(fragment) < 2:
                raise ValueError("short fragment")
            body.extend(fragment[2:])
            if len(body) > MAX_MESSAGE:
                raise ValueError("message too long")
            if fragment[1] != 1:
                return fragment[0], bytes(body)


def main():
    role, port, expected_peer = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    initiator = role == "initiator"
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    peer = Peer(sock)

    dh = X25519DH()
    static = dh.generate_keypair()
    handshake = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    handshake.initialize(XXHandshakePattern(), initiator, b"tovra/0", s=static)

    def write():
        message = bytearray()
        result = handshake.write_message(b"", message)
        peer.write_frame(message)
        return result

    def read():
        payload = bytearray()
        result = handshake.read_message(peer.read_frame(), payload)
        if payload:
            raise ValueError("non-empty handshake payload")
        return result

    if initiator:
        write()
        read()
        peer.send_cs, peer.recv_cs = write()
    else:
        read()
        write()
        first, second = read()
        peer.send_cs, peer.recv_cs = second, first

    if handshake.rs.data.hex() != expected_peer:
        raise ValueError("unexpected peer key " + handshake.rs.data.hex())
    handshake_hash = handshake.symmetricstate.get_handshake_hash()
    print(static.public.data.hex(), bytes(handshake_hash).hex(), flush=True)

    peer.send_message(1, b'{"t":"Ping"}')
    peer.send_message(2, pattern(150000))
    for _ in range(2):
        kind, body = peer.recv_message()
        peer.send_message(kind, body)
    sock.close()


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # reported to the test, which shows standard error
        print("noise_peer: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        sys.exit(1)
