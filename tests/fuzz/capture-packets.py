# Captures the server side of a short session with a MariaDB server as packet seeds:
#   python3 tests/fuzz/capture-packets.py PORT tests/fuzz/seeds/packets
# (the account is the test fixture's gd_admin; see scripts/mariadb-fixture).
# The table is the service's, as dist/meterdatahour.sql defines it.
import hashlib, socket, struct, sys, os
port = int(sys.argv[1]); out = sys.argv[2]
table_sql = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist", "meterdatahour.sql")
with open(table_sql, encoding="utf-8") as f:
    # One statement, without the multi-statement flag: no closing semicolon.
    create = f.read().strip().rstrip(";").replace("CREATE TABLE", "CREATE TABLE IF NOT EXISTS", 1)
s = socket.create_connection(("127.0.0.1", port))
buf = b""
def read_packet():
    global buf
    while len(buf) < 4: buf += s.recv(65536)
    n = buf[0] | buf[1] << 8 | buf[2] << 16
    while len(buf) < 4 + n: buf += s.recv(65536)
    p = buf[:4+n]; buf = buf[4+n:]
    return p
def save(name, data):
    open(os.path.join(out, name), "wb").write(data)
g = read_packet(); save("greeting.bin", g)
pl = g[4:]
ver_end = pl.index(b"\0", 1)
pos = ver_end + 1 + 4
salt1 = pl[pos:pos+8]; pos += 9
caps = struct.unpack("<H", pl[pos:pos+2])[0]; pos += 2
pos += 1 + 2
caps |= struct.unpack("<H", pl[pos:pos+2])[0] << 16; pos += 2
alen = pl[pos]; pos += 1 + 10
salt2 = pl[pos:pos+max(13, alen-8)-1]
salt = salt1 + salt2
pw = b"gd-admin-pw"
h1 = hashlib.sha1(pw).digest(); h2 = hashlib.sha1(h1).digest()
h3 = hashlib.sha1(salt + h2).digest()
scr = bytes(a ^ b for a, b in zip(h1, h3))
ccaps = (1|4|8|0x200|0x8000|0x80000|0x2000|0x20000)
resp = struct.pack("<IIB", ccaps, 1 << 24, 33) + b"\0"*23 + b"gd_admin\0" + bytes([len(scr)]) + scr + b"gd_test\0" + b"mysql_native_password\0"
s.sendall(struct.pack("<I", len(resp))[:3] + b"\1" + resp)
save("login_ok.bin", read_packet())
def query(name, sql):
    q = b"\3" + sql.encode()
    s.sendall(struct.pack("<I", len(q))[:3] + b"\0" + q)
    data = b""
    first = read_packet(); data += first
    kind = first[4]
    if kind in (0, 0xff):
        save(name, data); return
    # result set: columns, EOF, rows, EOF
    ncol = kind
    for _ in range(ncol): data += read_packet()
    data += read_packet()
    while True:
        p = read_packet(); data += p
        if p[4] == 0xfe and len(p) - 4 < 9: break
        if p[4] == 0xff: break
    save(name, data)
query("create.bin", create)
query("insert.bin", "insert into meterdatahour (meter_id,value,parameter_id,year,month,day,hour,loginfo_id) values (1,5,2,2026,12,16,3,3),(1,-7,2,2026,12,16,4,3),(1,0,2,2026,12,16,0,3),(2,NULL,3,2026,12,16,5,3)")
query("select_rollup.bin", "select id,meter_id,value,parameter_id,year,month,day,hour from meterdatahour \n\t\t\twhere year=2026 and month=12 and day=16 and loginfo_id = 3 and id > 0 and hour > 0 group by meter_id,parameter_id ,hour WITH ROLLUP")
query("update_ok.bin", "update meterdatahour set value = 5 where meter_id = 1 and parameter_id = 2 and year=2026 and month=12 and day=16 and hour=0 ")
query("error.bin", "select nosuchcolumn from meterdatahour")
query("select_text.bin", "select 'text', 12.5, NULL, 1e3, repeat('x', 300)")
query("drop.bin", "drop table meterdatahour")
