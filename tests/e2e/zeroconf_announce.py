#!/usr/bin/python3
"""An independent mDNS announcer: registers instances of "_tovra._tcp.local." with the given TXT
strings, on this host's address ($TOVRA_HOST_ADDR), prints "registered NAME" for each and stays
until SIGTERM or SIGINT.

Usage: zeroconf_announce.py HOST PORT INSTANCE TXT... [-- PORT INSTANCE TXT...]...
"""
import signal
import socket
import os
import sys
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf

SERVICE_TYPE = "_tovra._tcp.local."


def txt_bytes(strings) -> bytes:
    out = b""
    for text in strings:
        data = text.encode("utf-8")
        out += bytes([len(data)]) + data
    return out


def main() -> int:
    host, rest = sys.argv[1], sys.argv[2:]
    groups, current = [], []
    for arg in rest:
        if arg == "--":
            groups.append(current)
            current = []
        else:
            current.append(arg)
    groups.append(current)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    addr = socket.inet_aton(os.environ["TOVRA_HOST_ADDR"])
    try:
        for group in groups:
            port, instance, txt = int(group[0]), group[1], group[2:]
            info = ServiceInfo(
                SERVICE_TYPE,
                f"{instance}.{SERVICE_TYPE}",
                addresses=[addr],
                port=port,
                properties=txt_bytes(txt),
                server=f"{host}.local.",
            )
            zc.register_service(info, allow_name_change=False)
            print(f"registered {instance}", flush=True)
        stop.wait()
    finally:
        zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
