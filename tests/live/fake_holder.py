"""A stand-in for a session that holds the instance lock.

Takes the flock, writes its pid, serves the control socket and answers "handoff" as told,
then releases the lock (file emptied, never deleted) after a delay or never. Prints "ready"
once it holds the lock and serves; ends by itself after 10 s.
"""
import argparse
import fcntl
import os
import select
import socket
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("--lock", required=True)
ap.add_argument("--ctl", default="")
ap.add_argument("--reply", default="ok")  # "ok", "error busy", or "silence"
ap.add_argument("--release-ms", type=int, default=-1)  # from start; -1 never
ap.add_argument("--release-after-handoff-ms", type=int, default=-1)  # from an "ok" reply
ap.add_argument("--content", default=None)  # written instead of the pid
args = ap.parse_args()

fd = os.open(args.lock, os.O_RDWR | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
os.ftruncate(fd, 0)
os.pwrite(fd, (args.content if args.content is not None else "%d\n" % os.getpid()).encode(), 0)

server = None
if args.ctl:
    try:
        os.unlink(args.ctl)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    server.bind(args.ctl)
    server.listen(8)

start = time.monotonic()
release_at = start + args.release_ms / 1000.0 if args.release_ms >= 0 else None
print("ready %d" % os.getpid(), flush=True)

held = True
while time.monotonic() - start < 10.0:
    if held and release_at is not None and time.monotonic() >= release_at:
        # A session stops serving its control socket before it lets the lock go.
        if server is not None:
            server.close()
            server = None
        os.ftruncate(fd, 0)
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
        held = False
    if server is None:
        time.sleep(0.01)
        continue
    ready, _, _ = select.select([server], [], [], 0.01)
    if not ready:
        continue
    conn, _ = server.accept()
    conn.settimeout(1.0)
    try:
        data = conn.recv(4096)
    except OSError:
        data = b""
    if data == b"handoff":
        if args.reply != "silence":
            conn.send((args.reply + "\n").encode())
        if args.reply == "ok" and args.release_after_handoff_ms >= 0 and release_at is None:
            release_at = time.monotonic() + args.release_after_handoff_ms / 1000.0
    if args.reply == "silence" and data:
        time.sleep(1.5)
    conn.close()
sys.exit(0)
