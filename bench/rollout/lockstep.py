#!/usr/bin/python3
"""An independent client of the "UPGRADE SAFELY" protocol that sends each
message as soon as the device has answered the previous one: the header, the
two credential messages, then the package body in 1024-byte blocks, until the
device answers FINISH. Usage: lockstep.py ADDRESS PACKAGE USER PASSWORD
Prints the seconds from the connection to FINISH."""
import hashlib
import random
import socket
import sys
import time

PORT = 30966
BLOCK = 1024
MAX_TRAILER = 49


def split_package(data):
    """(body, trailer): the tail byte, if any, and the "&"-trailer set aside."""
    if not data.endswith(b"&"):
        data = data[:-1]
    marks = [i for i in range(len(data) - 1, max(-1, len(data) - 1 - MAX_TRAILER), -1) if data[i:i + 1] == b"&"]
    start = marks[2]
    return data[:start], data[start:]


def credential(text):
    return (hashlib.sha256(text.encode()).hexdigest() + "%04d" % random.randrange(9999)).encode()


def reply(sock):
    data = sock.recv(4096)
    if not data:
        sys.exit("the device closed the connection")
    return data


def main():
    address, package, user, password = sys.argv[1:5]
    assert address.startswith("127."), "loopback only"
    with open(package, "rb") as f:
        body, trailer = split_package(f.read())
    start = time.monotonic()
    with socket.create_connection((address, PORT)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for message in (str(len(body)).encode() + trailer.split(b"\0")[0], credential(user), credential(password)):
            sock.sendall(message)
            if b"ERR" in reply(sock):
                sys.exit("refused")
        for offset in range(0, len(body), BLOCK):
            sock.sendall(body[offset:offset + BLOCK])
            answer = reply(sock)
            if b"ERR" in answer:
                sys.exit("refused")
            if b"FINISH" in answer:
                break
        else:
            while b"FINISH" not in answer:
                answer = reply(sock)
    print("%.4f" % (time.monotonic() - start))


if __name__ == "__main__":
    main()
