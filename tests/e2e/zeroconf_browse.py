#!/usr/bin/python3
"""An independent mDNS client: browses "_tovra._tcp.local." and prints each instance it resolves,
one line each, until it has printed N instances:

    instance=<name> host=<server> port=<port> addrs=<a,b> txt=<JSON list of the TXT strings in wire order>

Usage: zeroconf_browse.py N
"""
import json
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceListener, Zeroconf

SERVICE_TYPE = "_tovra._tcp.local."


def txt_strings(raw: bytes) -> list:
    """The TXT record's strings, each a length byte and that many bytes, in wire order."""
    out, i = [], 0
    while i < len(raw):
        length = raw[i]
        out.append(raw[i + 1 : i + 1 + length].decode("utf-8", errors="backslashreplace"))
        i += 1 + length
    return out


class Listener(ServiceListener):
    def __init__(self):
        self.names = set()
        self.changed = threading.Condition()

    def add_service(self, zc, type_, name):
        with self.changed:
            self.names.add(name)
            self.changed.notify_all()

    def update_service(self, zc, type_, name):
        self.add_service(zc, type_, name)

    def remove_service(self, zc, type_, name):
        pass


def main() -> int:
    wanted = int(sys.argv[1])
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    listener = Listener()
    ServiceBrowser(zc, SERVICE_TYPE, listener)
    printed = set()
    try:
        # The test's own time-out ends a run that never sees enough instances.
        while len(printed) < wanted:
            with listener.changed:
                listener.changed.wait(0.5)
                pending = sorted(listener.names - printed)
            for name in pending:
                info = zc.get_service_info(SERVICE_TYPE, name, timeout=3000)
                if info is None or not info.text or not info.parsed_addresses():
                    continue
                print(
                    f"instance={name} host={info.server} port={info.port} "
                    f"addrs={','.join(sorted(info.parsed_addresses()))} "
                    f"txt={json.dumps(txt_strings(info.text), ensure_ascii=False)}",
                    flush=True,
                )
                printed.add(name)
    finally:
        zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
