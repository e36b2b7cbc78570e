# Captures what a MariaDB server that offers TLS sends a client from its
# greeting to the end of the TLS handshake, as seeds of tls_handshake_fuzz:
#   python3 tests/fuzz/capture-tls.py PORT tests/fuzz/seeds/tls_handshake [FUZZER]
# (PORT: the test fixture's, see scripts/mariadb-fixture; FUZZER: the built
# tls_handshake_fuzz). A seed is the greeting's payload behind two bytes of
# length, little-endian, then the server's bytes of the handshake as they
# came. Two handshakes are Python's, one offering TLS 1.3, one TLS 1.2 at most
# (whose certificates go in clear); such a server marks the random of a TLS
# 1.2 hello as a downgrade, which a client that offers TLS 1.3, as the
# service's does, refuses: the mark is overwritten, so that the seed goes on
# to the certificates. With FUZZER, a third answers the hello that the entry's
# client sends (its random bytes are fixed), so that the client can read the
# whole handshake; it holds as long as OpenSSL's hello stays the same.
import os, socket, ssl, struct, subprocess, sys, tempfile

port = int(sys.argv[1]); out = sys.argv[2]
fuzzer = sys.argv[3] if len(sys.argv) > 3 else None
CLIENT_PROTOCOL_41, CLIENT_SSL, CLIENT_SECURE_CONNECTION = 1 << 9, 1 << 11, 1 << 15
DOWNGRADE_TLS12 = b"DOWNGRD\x01"

def read_packet(s):
    head = b""
    while len(head) < 4: head += s.recv(4 - len(head))
    n = head[0] | head[1] << 8 | head[2] << 16
    body = b""
    while len(body) < n: body += s.recv(n - len(body))
    return body

# A connection asked for TLS: the socket and the greeting's payload.
def greeted():
    s = socket.create_connection(("127.0.0.1", port))
    greeting = read_packet(s)
    caps = CLIENT_PROTOCOL_41 | CLIENT_SSL | CLIENT_SECURE_CONNECTION
    request = struct.pack("<IIB", caps, 1 << 24, 33) + b"\0" * 23
    s.sendall(struct.pack("<I", len(request))[:3] + b"\1" + request)
    return s, greeting

def save(name, greeting, served):
    with open(os.path.join(out, name), "wb") as f:
        f.write(struct.pack("<H", len(greeting)) + greeting + served)
    print(name, len(served), "bytes")

def capture(name, newest):
    s, greeting = greeted()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = newest
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    served = b""
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            s.sendall(outgoing.read())
            data = s.recv(65536)
            if not data: sys.exit(name + ": the server closed during the handshake")
            served += data
            incoming.write(data)
    s.close()
    # The first record holds the server's hello: 5 bytes of record header,
    # 4 of handshake header, 2 of version, then the 32 of the random.
    if served[35:43] == DOWNGRADE_TLS12: served = served[:35] + b"\0" * 8 + served[43:]
    save(name, greeting, served)

# The server's answer to the entry's own hello, up to where it waits for the
# client's Finished.
def capture_answer(name):
    s, greeting = greeted()
    with tempfile.TemporaryDirectory() as tmp:
        only_greeting, hello = os.path.join(tmp, "greeting"), os.path.join(tmp, "hello")
        with open(only_greeting, "wb") as f: f.write(struct.pack("<H", len(greeting)) + greeting)
        subprocess.run([fuzzer, only_greeting], env=dict(os.environ, GD_FUZZ_TLS_HELLO=hello),
                       check=True, capture_output=True)
        s.sendall(open(hello, "rb").read())
    s.settimeout(1.0)
    served = b""
    try:
        while data := s.recv(65536): served += data
    except socket.timeout:
        pass
    s.close()
    save(name, greeting, served)

os.makedirs(out, exist_ok=True)
capture("mariadb_tls13", ssl.TLSVersion.TLSv1_3)
capture("mariadb_tls12", ssl.TLSVersion.TLSv1_2)
if fuzzer: capture_answer("mariadb_tls13_answered")
