#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into corpus/<target>/seed-*.

Run it again after changing an input format; inputs that found bugs
(corpus/<target>/crash-*) are kept as they are.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def le16(v): return struct.pack('<H', v)
def le32(v): return struct.pack('<I', v)
def le64(v): return struct.pack('<Q', v)
def be16(v): return struct.pack('>H', v)
def be32(v): return struct.pack('>I', v)


def ryl(version, port, body): return bytes([0, version]) + le16(port) + le32(len(body)) + body
def zeq(error, invoke, cmd, direction): return be32(error) + be32(invoke) + be16(cmd) + be16(0) + bytes([direction])
def ids(group, offset): return be32(group) + be32(offset)
def fwd(src, dst, mid, version=1): return bytes([version]) + le32(0) + le16(src) + le16(dst) + le32(mid)
def frame_a(port, payload, invoke=1, group=0, offset=0): return ryl(1, port, zeq(0, invoke, 9, 0) + ids(group, offset) + payload)


def cmp_record(cmd, name, w1=0, w2=3, port=None, err=0, typ=0):
    r = bytes([typ]) + le16(cmd) + le32(err) + le16(len(name)) + le32(w1) + le32(w2) + name
    if port is not None:
        r += le32(port)
    return r


def topic(action, t, data): return le64(len(action)) + le64(len(t)) + le64(len(data)) + action + b'\0' + t + b'\0' + data + b'\0'


# protobuf, by hand: enough for the fileio messages
def varint(v):
    out = b''
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def f_msg(num, body): return varint(num << 3 | 2) + varint(len(body)) + body
def f_str(num, s): return f_msg(num, s)
def f_int(num, v): return varint(num << 3) + varint(v)


def file_req(op, body): return f_msg(1, f_msg(op, body))
def dir_req(op, body): return f_msg(2, f_msg(op, body))


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'seed-' + name), 'wb') as f:
        f.write(data)


def protocol():
    t = 'protocol_fuzz'
    write(t, 'register', cmp_record(1, b'nimbrel'))
    write(t, 'add-port', cmp_record(3, b'nimbrel', port=506))
    write(t, 'add-port-answer', cmp_record(0x1003, b'nimbrel', port=506, err=4101))
    write(t, 'short-name', cmp_record(1, b'nimbrel')[:20])
    write(t, 'topic-pub', topic(b'pub', b'news', b'hello'))
    write(t, 'topic-sub', topic(b'sub', b'news', b''))
    write(t, 'topic-huge-lengths', le64(2**64 - 1) + le64(3) + le64(0) + b'pub\0')
    write(t, 'topic-nul-inside', topic(b'p\0b', b'ne\0ws', b'\0\0'))
    write(t, 'empty', b'')


def frame_codec():
    t = 'frame_codec_fuzz'
    # First byte: 0x80 builds frames from the values that follow; otherwise
    # its low two bits are the frame version and the rest is a body.
    write(t, 'request-a', bytes([1]) + zeq(0, 7, 9, 0) + ids(1026, 1) + b'payload')
    write(t, 'request-cmd5', bytes([1]) + zeq(0, 7, 5, 0) + ids(1026, 1) + b'payload')
    write(t, 'forward-b', bytes([1]) + zeq(0, 7, 9, 0) + ids(1026, 1) + fwd(12, 10, 7) + b'payload')
    write(t, 'reply-c', bytes([1]) + zeq(4102, 7, 9, 1) + fwd(0, 12, 7, version=0) + b'answer')
    write(t, 'cut-header', bytes([1]) + zeq(0, 7, 9, 0)[:12])
    write(t, 'cut-ids', bytes([1]) + zeq(0, 7, 9, 0) + ids(1026, 1)[:5])
    write(t, 'plain', bytes([0]) + fwd(12, 10, 7) + b'plain')
    write(t, 'other-version', bytes([2]) + zeq(0, 7, 9, 0))
    write(t, 'build', bytes([0x80]) + le16(506) + le32(7) + le32(1026) + le32(15) + le32(5105) + le16(9) +
          le16(12) + le16(10) + bytes([1]) + b'payload')
    write(t, 'build-empty', bytes([0x80]))
    write(t, 'empty', b'')


def ini():
    t = 'ini_fuzz'
    write(t, 'server', b'''[rylserver]
udpenable = true
tcpenable=TRUE
unixdomainenable = true
maxConn = 100
threadNum=4
TcpListenPort = 9999
UdpListenPort = 38898
DomainPath = /var/tmp/ryl/rylserver
bind = 0.0.0.0
loglevel = debug
[pubsub]
threadNum = 3
enable = true
[nimbrel]
loglevel = info
''')
    write(t, 'odd', b'key=before any section\r\n[ spaced ]\r\n ; comment = x\n#x=y\n a = 1, 2\t3 ,\n[]\n[x\nb=\n=c\nmaxConn=99999999999\nf=-1.5e3\nn=-7\n[spaced]\na=again\n')
    write(t, 'empty', b'')


def server_conn():
    t = 'server_conn_fuzz'
    A, B = 0, 1
    def rec(ctl, data): return bytes([ctl]) + le16(len(data)) + data
    echo = ryl(0, 100, b'hello')
    write(t, 'echo', rec(A, echo) + rec(B, echo + echo))
    write(t, 'echo-split', rec(B | 2, ryl(0, 100, b'x' * 300)))
    write(t, 'device-id', rec(B, ryl(0, 101, le32(0x1000) + le32(0x1001))) +
          rec(B, ryl(0, 101, le32(0x1000) + le32(0x1003) + le32(4) + b'SN01')))
    write(t, 'unrouted', rec(B, frame_a(4321, b'payload', invoke=7, group=1026, offset=1)))
    write(t, 'too-long', rec(B | 4, b'\0\0' + le16(100) + le32(0xA00001)) + rec(B, echo))
    # A registers, claims 506; B asks; A answers B (client number 201).
    reg = frame_a(102, cmp_record(1, b'nimbrel'))
    port = frame_a(102, cmp_record(3, b'nimbrel', port=506))
    ask = frame_a(506, b'request', invoke=9, group=1026, offset=1)
    answer = ryl(1, 506, zeq(0, 9, 9, 1) + fwd(201, 200, 9) + b'answer')
    write(t, 'component', rec(A, reg) + rec(A, port) + rec(B, ask) + rec(A, answer))
    write(t, 'component-closes', rec(A, reg + port) + rec(B, ask) + rec(A | 4, b'') + rec(B, ask) + rec(A, reg))
    write(t, 'register-over-tcp', rec(B, reg + port) + rec(A, ask))
    write(t, 'unregister', rec(A, reg + port + frame_a(102, cmp_record(2, b'nimbrel'))) + rec(B, ask))


def registry():
    t = 'registry_fuzz'
    def frame(conn, version, port, body): return bytes([0 | conn << 2, version]) + le16(port) + le16(len(body)) + body
    def reg(conn, cmd, name, port): return bytes([3 | conn << 2, cmd, name]) + le16(port)
    def close(conn): return bytes([1 | conn << 2])
    def reopen(conn): return bytes([2 | conn << 2])
    ask = zeq(0, 5, 9, 0) + ids(1026, 1) + b'request'
    answer = zeq(0, 5, 9, 1) + fwd(0, 12, 5) + b'answer'
    base = reg(0, 1, 0, 0) + reg(0, 3, 0, 506) + frame(2, 1, 506, ask)
    write(t, 'round-trip', base + frame(0, 1, 506, answer))
    write(t, 'client-gone', base + close(2) + close(3) + reopen(3) + frame(0, 1, 506, answer))
    write(t, 'component-gone', base + close(0) + frame(2, 1, 506, ask) + reopen(0) + reg(0, 1, 0, 0))
    write(t, 'unregister', base + reg(0, 2, 0, 0) + frame(0, 1, 506, answer) + reg(1, 1, 0, 0))
    write(t, 'from-tcp', reg(2, 1, 1, 0) + reg(2, 3, 1, 600) + frame(3, 1, 600, ask))
    write(t, 'release-port', base + reg(0, 4, 0, 506) + reg(1, 3, 0, 506) + reg(0, 3, 0, 100))
    write(t, 'raw-register', frame(1, 1, 102, zeq(0, 1, 9, 0) + ids(0, 0) + cmp_record(1, b'cmp')[:12]))


def pubsub():
    t = 'pubsub_fuzz'
    def rec(conn, action, topic, data=b''): return bytes([0 | conn << 2, action, topic, len(data)]) + data
    def raw(conn, body): return bytes([1 | conn << 2, len(body)]) + body
    def toggle(conn): return bytes([2 | conn << 2])
    deliver = bytes([3])
    def topic_record(action, topic, data): return le64(len(action)) + le64(len(topic)) + le64(len(data)) + action + b'\0' + topic + b'\0' + data + b'\0'
    # actions: 0 sub, 1 unsub, 2 pub, 3 regist, 4 unpub, 5 Sub, 6 empty; topics: 0 "t", 1 "news", 2 "", 3 long, 4 "a/b"
    write(t, 'sub-pub', rec(0, 0, 0) + rec(1, 2, 0, b'abc') + deliver)
    write(t, 'own-topic-twice', rec(0, 0, 1) + rec(0, 0, 1) + rec(0, 2, 1, b'mine') + deliver)
    write(t, 'close-two-topics', rec(0, 0, 0) + rec(0, 0, 1) + rec(2, 0, 0) + toggle(0) + rec(1, 2, 0, b'x') + rec(1, 2, 1, b'y') + deliver)
    write(t, 'queued-then-leave', rec(0, 0, 0) + rec(1, 2, 0, b'1') + rec(1, 2, 0, b'2') + rec(0, 1, 0) + deliver + toggle(0) + toggle(0))
    write(t, 'udp-sub', rec(3, 0, 0) + rec(1, 2, 0, b'to nobody') + deliver)
    write(t, 'long-topic', rec(0, 0, 3) + rec(1, 2, 3, b'long') + deliver)
    write(t, 'others', rec(0, 3, 0) + rec(0, 4, 0) + rec(0, 5, 0) + rec(0, 6, 0) + rec(1, 0xff, 0, b'pubx') + deliver)
    write(t, 'raw', raw(2, topic_record(b'sub', b'r', b'')) + raw(1, topic_record(b'pub', b'r', b'raw')) + raw(1, b'\xff' * 30) + deliver)


def client_recv():
    t = 'client_recv_fuzz'
    reply = ryl(1, 506, zeq(0, 1, 9, 1) + b'reply payload')
    plain = ryl(0, 100, b'plain')
    news = ryl(0, 103, topic(b'pub', b'news', b'fresh'))
    for mode in (0, 1, 2):
        write(t, 'mode%d-frames' % mode, bytes([mode, 4]) + reply + plain + news)
    write(t, 'mode0-small-buffer', bytes([0, 1]) + reply + plain)
    write(t, 'mode0-zero-buffer', bytes([0, 0]) + plain + reply)
    write(t, 'mode0-short-reply', bytes([0, 3]) + ryl(1, 506, b'short') + plain)
    write(t, 'mode1-empty-frame', bytes([1, 0]) + ryl(0, 100, b'') + plain)
    write(t, 'mode2-cmp-route', bytes([2, 0]) + ryl(1, 507, zeq(0, 1, 9, 0) + ids(1026, 1) + fwd(12, 10, 1) + b'x') +
          ryl(0, 103, topic(b'pub', b'other', b'')))
    write(t, 'mode2-too-long', bytes([2, 0]) + b'\0\0' + le16(100) + le32(0xA00000))
    write(t, 'mode0-cut', bytes([0, 4]) + plain + plain[:11])


def cmp_recv():
    t = 'cmp_recv_fuzz'
    req_v1 = ryl(1, 506, zeq(0, 3, 9, 0) + ids(1026, 1) + fwd(12, 10, 3) + b'payload')
    req_v0 = ryl(0, 506, fwd(13, 10, 4, version=0) + b'plain')
    write(t, 'requests', req_v1 + req_v0 + req_v1)
    write(t, 'short-forward-header', ryl(1, 506, zeq(0, 3, 9, 0) + ids(1026, 1) + fwd(12, 10, 3)[:7]))
    write(t, 'no-ids', ryl(1, 506, zeq(0, 3, 9, 0) + b'\x01\x02'))
    write(t, 'other-ports', ryl(0, 103, topic(b'pub', b'news', b'x')) + ryl(0, 102, cmp_record(0x1001, b'fuzzcmp')) + req_v0)
    write(t, 'many-clients', b''.join(ryl(1, 506, zeq(0, i, 9, 0) + ids(1026, 1) + fwd(i, 10, i) + b'p') for i in range(1, 6)))


def file_service():
    t = 'file_service_fuzz'
    def rec(offset, payload, group_bad=False): return bytes([offset | (0x80 if group_bad else 0)]) + le16(len(payload)) + payload
    H = lambda n: f_int(1, n)  # handler field: small numbers name earlier handles
    write(t, 'read-file', rec(1, file_req(1, f_str(1, b'a.txt') + f_int(2, 1))) + rec(3, file_req(3, H(0) + f_int(2, 100))) +
          rec(10, file_req(10, H(0))) + rec(9, file_req(9, H(0))) + rec(12, file_req(12, H(0))) + rec(2, file_req(2, H(0))))
    write(t, 'write-file', rec(1, file_req(1, f_str(1, b'new.txt') + f_int(2, 2))) + rec(4, file_req(4, H(0) + f_str(2, b'data'))) +
          rec(8, file_req(8, H(0) + f_int(2, 1))) + rec(11, file_req(11, H(0))) + rec(3, file_req(3, H(0) + f_int(2, 10))) +
          rec(2, file_req(2, H(0))) + rec(13, file_req(13, f_str(1, b'new.txt'))))
    write(t, 'paths', rec(5, file_req(5, f_str(1, b'a.txt') + f_str(2, b'c.txt'))) + rec(7, file_req(7, f_str(1, b'c.txt') + f_str(2, b'd.txt'))) +
          rec(6, file_req(6, f_str(1, b'd.txt'))) + rec(14, file_req(14, f_str(1, b'ro.txt'))) + rec(1, file_req(1, f_str(1, b'.hidden') + f_int(2, 1))) +
          rec(12, file_req(12, H(0))))
    write(t, 'dirs', rec(15, dir_req(1, f_str(1, b'sub'))) + rec(17, dir_req(3, H(0))) + rec(17, dir_req(3, H(0))) + rec(17, dir_req(3, H(0))) +
          rec(17, dir_req(3, H(0))) + rec(16, dir_req(2, H(0))) + rec(18, dir_req(4, f_str(1, b'x/y') + f_int(2, 1))) +
          rec(19, dir_req(5, f_str(1, b'sub') + f_str(2, b'sub2') + f_int(3, 1))) + rec(20, dir_req(6, f_str(1, b'sub2') + f_str(2, b'empty'))) +
          rec(21, dir_req(7, f_str(1, b'x') + f_int(2, 1))))
    write(t, 'refusals', rec(1, file_req(1, f_str(1, b'a.txt')), group_bad=True) + rec(0, b'') + rec(22, b'') +
          rec(2, file_req(1, f_str(1, b'a.txt'))) + rec(15, file_req(1, f_str(1, b'a.txt'))) + rec(1, b'\xff\xff\xff') + rec(1, b''))
    write(t, 'escapes', rec(13, file_req(13, f_str(1, b'/etc/passwd'))) + rec(15, dir_req(1, f_str(1, b'../..'))) +
          rec(19, dir_req(5, f_str(1, b'.') + f_str(2, b'./inside') + f_int(3, 1))))


def json():
    t = 'json_fuzz'
    write(t, 'discovery', b'{"devices":[{"id":"0a000002","ip":"10.0.0.2","port":9999,"tcp":true}],"version":1}')
    write(t, 'object-blanks', b' {\t"b" : 1 ,\r\n "a" : [ "x" , null ] , "a" : {} } trailing')
    write(t, 'array-kinds', b'[null,true,false,0,-0,7,"",[],{},[[]]]')
    write(t, 'numbers', b'[2147483648,4294967296,99999999999999999999,-2147483649,0.1,3.14159265,1234567.0,0.00001,-0.0]')
    write(t, 'exponent', b'1.5e3')
    write(t, 'bad-numbers', b'[01,1.,-,.5,+1]')
    write(t, 'escapes', b'["\\"\\\\\\/\\b\\f\\n\\r\\t","\\u0000\\u001f\\u00e9\\u20AC","\\ud83d\\ude00",{"\\u0041":"\x01\x7f\xc3\xa9\xff"}]')
    write(t, 'bad-escapes', b'["\\q","\\ud83d","\\ude00","\\ud83d\\u0041","\\u12g4"]')
    write(t, 'deep-64', b'[' * 32 + b'{"k":' * 32 + b'0' + b'}' * 32 + b']' * 32)
    write(t, 'deep-65', b'[' * 65 + b']' * 65)
    write(t, 'deep-open', b'[{"a":' * 500)
    write(t, 'cut-literals', b'[true,fals')
    write(t, 'cut-string', b'{"key":"no end')
    write(t, 'bad-structure', b'{"a" 1,}')
    write(t, 'empty', b'')
    write(t, 'not-utf8', b'{"\xff":"\xc0\xaf","k":["\xed\xa0\x80","\xf0\x9f\x98","\xf4\x90\x80\x80","\xe2\x82\xac\x80"]}')


def xml():
    t = 'xml_fuzz'
    write(t, 'workflow', b'''<?xml version="1.0" encoding="UTF-8"?>
<!-- workflow of the nimbrel component -->
<workflow name="update" version="2">
  <step id="1" action="download"><url>http://10.0.0.2/pkg.tar</url></step>
  <step id="2" action="install" timeout="30"/>
  <!-- the last step restarts the service -->
  <step id="3" action="restart"></step>
</workflow>
''')
    write(t, 'attributes', b'<a x="1" y = "two words" z="" x="again" q=\'single\'/>')
    write(t, 'comments', b'<!-- one --><r><!-- inside --><c>t</c><!-- two --><!-- unterminated')
    write(t, 'declaration', b'<?xml version="1.0"?><?xml again?><r/>')
    write(t, 'nested', b'<a>text first<b/><c>t</c><d><e k="v"></e></d></a> trailing <ignored/>')
    write(t, 'truncated', b'<a><b x="1">t</b><c')
    write(t, 'deep', b'<n d="x">' * 64 + b'</n>' * 64)
    write(t, 'lone-lt', b'<')
    write(t, 'prolog', b'<?xml version="1.0"?>\n<?style href="a"?><!-- one --><?xml again?>\n<!-- two --><r k="v">t</r>')
    write(t, 'top-not-element', b'< a><1/><r/>')


def scan_reply():
    t = 'scan_reply_fuzz'
    hdr = lambda cmd, err=0: bytes([cmd]) + be32(err) + be32(1700000000)
    device = (b'{"device":{"clientIp":"10.1.2.9","hostName":"box","kovrinVersion":"k","rylDeviceId":"10.1.2.3.1.1",'
              b'"rylVersion":"0.2.0","serialNo":"S\\"1","sn":"","systemType":"Linux","yvdVersion":"y"},'
              b'"frames":[{"frame":"eth0","frameIp":"10.1.2.3","frameMacAddr":"02:00:00:00:00:01"}],"md5":"0"}')
    write(t, 'reply', hdr(1) + device)
    write(t, 'error-reply', hdr(1, 0x2006))
    write(t, 'request', hdr(0))
    write(t, 'short', hdr(1)[:8])
    write(t, 'not-json', hdr(1) + b'hello')
    write(t, 'wrong-kinds', hdr(1) + b'{"device":{"hostName":7},"frames":{}}')
    write(t, 'long-values', hdr(1) + b'{"device":{"hostName":"' + b'h' * 40 + b'"}}')
    write(t, 'deep', hdr(1) + b'[' * 200)
    write(t, 'cut', hdr(1) + device[:70])


def file_task():
    t = 'file_task_fuzz'
    def rec(op, data): return bytes([op, len(data)]) + data
    def chunk(seq, data, mark=False): return rec(3 | (seq << 3) | (0x80 if mark else 0), data)
    write(t, 'upload', rec(0, b'a.txt') + chunk(1, b'abc') + chunk(2, b'def', True))
    write(t, 'two-connections', rec(0, b'one') + rec(4, b'two') + chunk(1, b'x' * 3) + rec(7, b'yyy') + rec(2, b''))
    write(t, 'bad-names', rec(0, b'../up') + rec(0, b'.') + rec(0, b'..') + rec(0, b'a/b') + rec(0, b''))
    write(t, 'gap', rec(0, b'gap') + chunk(1, b'abc') + chunk(3, b'abc', True))
    write(t, 'abandoned', rec(0, b'left') + chunk(1, b'ab') + rec(2, b'') + chunk(2, b'c', True))
    write(t, 'raw', rec(1, b'\0' * 8 + b'\x02' + b'\0' * 8) + rec(1, b'\0' * 8 + b'\x03') + rec(1, b'\0' * 8))


def sock_read():
    t = 'sock_read_fuzz'
    def pieces(stream, size):
        out = b''
        for i in range(0, len(stream), size):
            part = stream[i:i + size]
            out += bytes([len(part)]) + part
        return out
    frames = ryl(0, 100, b'abc') + ryl(1, 7, b'') + ryl(0, 65535, b'x' * 40)
    write(t, 'whole', pieces(frames, 255))
    write(t, 'byte-by-byte', pieces(frames, 1))
    write(t, 'split-headers', pieces(frames, 5))
    write(t, 'too-long', pieces(ryl(0, 100, b'ok') + bytes([0, 0, 1, 0]) + le32(0xA00001) + b'rest', 7))
    write(t, 'at-the-limit', pieces(bytes([0, 0, 1, 0]) + le32(0xA00000) + b'y' * 300, 100))
    write(t, 'empty-pieces', bytes([0, 0]) + pieces(frames, 9))


protocol()
frame_codec()
ini()
server_conn()
registry()
pubsub()
client_recv()
cmp_recv()
file_service()
json()
xml()
scan_reply()
file_task()
sock_read()
