"""Advertises services through the system's DNS-SD library (the dns_sd programming interface), run as a
process of its own with DBUS_SYSTEM_BUS_ADDRESS naming a test's private daemon (the D-Bus library
reads the address once per process, so the test process itself never loads it).

Commands on standard input, one a line; each is answered on standard output once the daemon has it:
  add <name> <type> <host> <port> <key=value>...   answered "added <name>" once the daemon has
                                                   established the advertisement; a host of "-" is
                                                   the daemon's own
  remove <name>                                    answered "removed <name>"
The advertisements end with the process (end of input).
"""

import ctypes
import select
import sys
import time

ESTABLISH_TIMEOUT = 60.0

Ref = ctypes.c_void_p
RegisterReply = ctypes.CFUNCTYPE(None, Ref, ctypes.c_uint32, ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p,
                                 ctypes.c_char_p, ctypes.c_void_p)


def load():
    library = ctypes.CDLL("libdns_sd.so.1")
    library.DNSServiceRegister.argtypes = [ctypes.POINTER(Ref), ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p,
                                           ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint16,
                                           ctypes.c_uint16, ctypes.c_char_p, RegisterReply, ctypes.c_void_p]
    library.DNSServiceRegister.restype = ctypes.c_int32
    library.DNSServiceRefSockFD.argtypes = [Ref]
    library.DNSServiceProcessResult.argtypes = [Ref]
    library.DNSServiceProcessResult.restype = ctypes.c_int32
    library.DNSServiceRefDeallocate.argtypes = [Ref]
    return library


def txt_data(records):
    data = b"".join(bytes([len(r.encode())]) + r.encode() for r in records)
    return data or b"\0"


def network_order(port):
    """The port as the interface takes it: in network byte order, in a host-order integer."""
    return int.from_bytes(port.to_bytes(2, "big"), sys.byteorder)


def main():
    library = load()
    adverts = {}
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "add":
            name, service_type, host, port, records = words[1], words[2], words[3], int(words[4]), words[5:]
            outcome = []

            @RegisterReply
            def registered(_ref, _flags, error, _name, _type, _domain, _context):
                outcome.append(error)

            ref = Ref()
            txt = txt_data(records)
            error = library.DNSServiceRegister(ctypes.byref(ref), 0, 0, name.encode(), service_type.encode(), None,
                                               None if host == "-" else host.encode(), network_order(port), len(txt), txt, registered, None)
            if error != 0:
                sys.exit(f"DNSServiceRegister {name}: error {error}")
            deadline = time.monotonic() + ESTABLISH_TIMEOUT
            while not outcome and time.monotonic() < deadline:
                ready, _, _ = select.select([library.DNSServiceRefSockFD(ref)], [], [], 0.5)
                if ready and library.DNSServiceProcessResult(ref) != 0:
                    sys.exit(f"advertising {name}: the DNS-SD service failed")
            if outcome != [0]:
                sys.exit(f"advertising {name}: {outcome or 'no answer'}")
            # The callback must live as long as the advertisement.
            adverts[name] = (ref, registered)
            print("added", name, flush=True)
        elif words[0] == "remove":
            ref, _ = adverts.pop(words[1])
            library.DNSServiceRefDeallocate(ref)
            print("removed", words[1], flush=True)
    for ref, _ in adverts.values():
        library.DNSServiceRefDeallocate(ref)


if __name__ == "__main__":
    main()
