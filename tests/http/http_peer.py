#!/usr/bin/python3
"""A raw-socket HTTP peer for Netvane's client tests: it answers each request by the
path of its request line, the way an odd or hostile server would.

  /split      a head sent a few bytes per send, then a short body
  /chunked/N  a chunked body of 3000 bytes, every send cut to N bytes
  /hexsize    chunk sizes written with 8 hexadecimal digits
  /ext        chunk-size lines with chunk extensions, one of them 1000 bytes long
  /trailer    a chunked body whose trailer lines follow the last chunk a moment later
  /gzipchunked  Transfer-Encoding "gzip, chunked": chunks of bytes passed on as they are
  /badsize    a chunk-size field with a character that is no hexadecimal digit
  /longsize   a chunk-size field of 17 digits
  /longline   a chunk-size line of 5000 bytes (its extension never ends)
  /bigtrailer a chunk, then a trailer section of 70 KB
  /bighead    a head that grows by 100 KB without ending
  /badlength/negative, /badlength/text, /badlength/differ: an invalid Content-Length
  /hugechunk  a chunk announced at 4 GiB, of which 96 MiB are sent; then the peer waits
  /status/N   a head with status N and no body (204, 304)
  /interim    100 Continue and 103 Early Hints before the final response
  /empty      Content-Length 0
  /nolength   a body without Content-Length that ends with the close
  /beyond     Content-Length 5 and 4 bytes more in the same send
  /count      keep-alive: the body names the connection's number (from 1); to HEAD,
              the head alone
  /hold       reads the request and never answers
  /cut/length Content-Length 100000, of which 30000 bytes come before the close
  /cut/chunks the first two of three chunks of 1000 bytes, then the close
  /reset      Content-Length 100000, 30000 bytes, then a reset (RST) a moment later
  /badchunk   a chunk "hello", then a chunk-size line that is no size
  /headcut    the first bytes of a head, then the close
  /stall      Content-Length 100000, 30000 bytes, then silence until the client goes
  /bytes/N    Content-Length N, N bytes of a pattern, sent as fast as the client takes them
  /upload     reads a Content-Length body and answers with its length and MD5
The broken responses are followed by 5 s of silence and the close, so that a client
that waits for the close would take the close for the end of the response.
Prints its port on stdout, then serves until killed.
"""
import hashlib
import socket
import sys
import threading
import time

BODY = bytes((i * 7 + 3) % 251 for i in range(3000))
connections = 0
lock = threading.Lock()


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, b""
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def chunked(body, size_text=None):
    out = b""
    for i in range(0, len(body), 1000):
        piece = body[i:i + 1000]
        size = size_text(len(piece)) if size_text else b"%x" % len(piece)
        out += size + b"\r\n" + piece + b"\r\n"
    return out + b"0\r\n\r\n"


SILENCE = 5  # seconds a broken response is followed by before the close
HUGE = bytes(range(256)) * (96 << 12)  # 96 MiB

BAD_LENGTHS = {
    "negative": b"Content-Length: -5\r\n",
    "text": b"Content-Length: 5 bytes\r\n",
    "differ": b"Content-Length: 5\r\nContent-Length: 3000\r\n",
}


def send_cut(conn, data, step):
    for i in range(0, len(data), step):
        conn.sendall(data[i:i + step])
        time.sleep(0.001)


CUT = bytes(i & 0xFF for i in range(30000))
PATTERN = bytes(range(256)) * 4096  # 1 MiB


def wait_for_client(conn):
    while conn.recv(65536):
        pass


def serve(conn):
    global connections
    with lock:
        connections += 1
        number = connections
    buf = b""
    try:
        while True:
            head, buf = read_head(conn, buf)
            if head is None:
                return
            method = head.split(" ")[0]
            path = head.split(" ")[1] if " " in head else "/"
            if path == "/split":
                data = b"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + BODY
                send_cut(conn, data[:60], 3)
                conn.sendall(data[60:])
            elif path.startswith("/chunked/"):
                step = int(path.split("/")[2])
                data = b"HTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked \r\n\r\n" + chunked(BODY)
                send_cut(conn, data, step)
            elif path == "/hexsize":
                data = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(
                    BODY, lambda n: b"%08x" % n)
                conn.sendall(data)
            elif path == "/ext":
                data = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(
                    BODY, lambda n: b"%x;name=value; q=\"a;b\";long=%s" % (n, b"e" * 1000))
                conn.sendall(data)
            elif path == "/trailer":
                data = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(BODY)
                conn.sendall(data[:-2])
                time.sleep(0.05)
                conn.sendall(b"X-Checksum: 1234\r\nX-Other: a\r\n\tfolded\r\n\r\n")
            elif path == "/gzipchunked":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                             chunked(BODY))
            elif path in ("/badsize", "/longsize", "/longline"):
                field = {"/badsize": b"3g8", "/longsize": b"0" * 14 + b"3e8",
                         "/longline": b"3e8;" + b"e" * 5000}[path]
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + field +
                             b"\r\n" + BODY[:1000] + b"\r\n0\r\n\r\n")
                time.sleep(SILENCE)
                return
            elif path == "/bigtrailer":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"5\r\nhello\r\n0\r\nX-Pad: " + b"a" * 70000 + b"\r\n\r\n")
                time.sleep(SILENCE)
                return
            elif path == "/bighead":
                conn.sendall(b"HTTP/1.1 200 OK\r\nX-Pad: " + b"a" * 100000)
                time.sleep(SILENCE)
                return
            elif path.startswith("/badlength/"):
                conn.sendall(b"HTTP/1.1 200 OK\r\n" + BAD_LENGTHS[path.split("/")[2]] +
                             b"\r\nhello")
                time.sleep(SILENCE)
                return
            elif path == "/hugechunk":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"FFFFFFFF\r\n")
                for i in range(0, len(HUGE), 1 << 20):
                    conn.sendall(HUGE[i:i + (1 << 20)])
                while conn.recv(65536):
                    pass
                return
            elif path == "/cut/length":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + CUT)
                return
            elif path == "/cut/chunks":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             chunked(BODY)[:2014])
                return
            elif path == "/reset":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + CUT)
                time.sleep(0.3)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                return
            elif path == "/badchunk":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"5\r\nhello\r\nzz\r\n")
                time.sleep(SILENCE)
                return
            elif path == "/headcut":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Le")
                return
            elif path == "/stall":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + CUT)
                wait_for_client(conn)
                return
            elif path.startswith("/bytes/"):
                size = int(path.split("/")[2])
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                while size > 0:
                    piece = PATTERN[:min(size, len(PATTERN))]
                    conn.sendall(piece)
                    size -= len(piece)
            elif path.startswith("/status/"):
                status = int(path.split("/")[2])
                reason = {204: b"No Content", 304: b"Not Modified"}[status]
                extra = b"ETag: \"x\"\r\nContent-Length: 3000\r\n" if status == 304 else b""
                conn.sendall(b"HTTP/1.1 %d %s\r\n%s\r\n" % (status, reason, extra))
            elif path == "/interim":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                time.sleep(0.05)
                conn.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n")
                time.sleep(0.05)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + BODY)
            elif path == "/empty":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            elif path == "/nolength":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                time.sleep(0.05)
                conn.sendall(BODY)
                time.sleep(0.05)
                return
            elif path == "/beyond":
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello1234")
            elif path == "/count":
                text = b"connection %d" % number
                head_bytes = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text)
                conn.sendall(head_bytes if method == "HEAD" else head_bytes + text)
            elif path == "/hold":
                while conn.recv(65536):
                    pass
                return
            elif path == "/upload":
                length = 0
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                digest = hashlib.md5()
                got = len(buf[:length])
                digest.update(buf[:length])
                extra = len(buf) - got
                buf = b""
                while got < length:
                    data = conn.recv(min(1 << 20, length - got))
                    if not data:
                        break
                    digest.update(data)
                    got += len(data)
                # Anything beyond Content-Length that arrives soon after counts as extra.
                conn.settimeout(0.3)
                try:
                    more = conn.recv(65536)
                    extra += len(more)
                except socket.timeout:
                    pass
                conn.settimeout(None)
                text = b"%d %s %d" % (got, digest.hexdigest().encode(), extra)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text)
            else:
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(200)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
