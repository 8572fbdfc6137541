#!/usr/bin/env python3
"""Faults for the black-box tests, made with real servers: a small tmpfs
volume that a filler file fills and frees, PostgreSQL clusters of the test's
own (a primary, a streaming standby made with pg_basebackup -R, promoted with
pg_ctl promote), and a TCP proxy that can hold back what passes through it.

Interface (import it: sys.path.insert(0, <this directory>); import fault_tools):

  require(value, what)
      value, or the test is skipped for want of `what`; under CI=true it fails
  require_mount(what)
      skips (fails under CI=true) unless this process may mount a tmpfs: root
      with CAP_SYS_ADMIN
  SmallVolume(path, mib, owner=None)
      a tmpfs of `mib` MiB mounted at `path` (made), chowned to `owner`;
      .fill() fills it to the last byte with a filler file and keeps it full
      (tops it up every 20 ms) until .free() deletes the file; .filled (bytes
      the filler held at most); .give_back(nbytes, for_seconds) frees part of
      the filler and takes the rest of the volume again after for_seconds;
      .used(), .free_bytes(); .close() unmounts (lazily when still busy)
  PgCluster(bindir, root, name, settings="", host="127.0.0.1", port=None)
      a cluster in root/name on `host` and a reserved port (or `port`, e.g.
      another cluster's on another loopback address), run as the postgres user when
      root; .initdb(), .base_backup(primary, upstream_port=None,
      name="standby1"), .start(), .stop(mode), .promote(), .sql(text,
      db="postgres") -> rows of texts, .conninfo(db), .host, .port, .log()
  HoldingProxy(upstream_port)
      forwards every connection on .port to upstream_port, from a process of
      its own; .hold() returns once nothing more passes in either direction;
      .close() drops every connection at once, what was held back with them
      (its size then in .held)
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import gateway_blackbox_test as bb


def require(value, what):
    if value:
        return value
    if os.environ.get("CI") == "true":
        raise AssertionError("%s is not available, but CI=true needs it" % what)
    raise unittest.SkipTest("%s is not available" % what)


def require_mount(what):
    """Mounting a tmpfs needs root with CAP_SYS_ADMIN (a privileged container)."""
    if os.getuid() != 0:
        require(False, "root, to mount a tmpfs for %s (run the test as root)" % what)
    probe = "/tmp/kovrin-mount-probe-%d" % os.getpid()
    os.makedirs(probe, exist_ok=True)
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", probe], capture_output=True, text=True,
                           timeout=30)
        if r.returncode != 0:
            require(False, "mount -t tmpfs for %s (root with CAP_SYS_ADMIN; here: %s)" % (what, r.stderr.strip()))
        subprocess.run(["umount", probe], capture_output=True, timeout=30)
    finally:
        os.rmdir(probe)


class SmallVolume:
    CHUNK = 1 << 20

    def __init__(self, path, mib, owner=None):
        self.path = path
        os.makedirs(path, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0755" % mib, "tmpfs", path],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError("mount tmpfs at %s: %s" % (path, r.stderr))
        self.mounted = True
        if owner:
            shutil.chown(path, owner, owner)
        self.filler = os.path.join(path, "filler")
        self.filled = 0
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._resume_at = 0.0
        self._thread = None
        self._fd = None

    def _top_up(self):
        """Writes into the filler until the volume has no byte left."""
        for size in (self.CHUNK, 4096, 1):
            block = b"\0" * size
            while True:
                try:
                    n = os.write(self._fd, block)
                except OSError:
                    break
                if n <= 0:
                    break
                self.filled_now += n
                self.filled = max(self.filled, self.filled_now)

    def fill(self):
        self._fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        self.filled_now = 0
        self._top_up()
        self._stop.clear()

        def keep_full():
            # Whatever the database gives back (a journal removed, a file
            # truncated) is taken again at once, unless give_back() said not
            # to for a while.
            while not self._stop.wait(0.02):
                with self._lock:
                    if time.monotonic() >= self._resume_at:
                        self._top_up()

        self._thread = threading.Thread(target=keep_full, daemon=True)
        self._thread.start()
        return self.filled

    def give_back(self, nbytes, for_seconds):
        """Frees `nbytes` of the filler and leaves them to others for `for_seconds`, then takes what is left."""
        with self._lock:
            self.filled_now = max(0, self.filled_now - nbytes)
            os.ftruncate(self._fd, self.filled_now)
            self._resume_at = time.monotonic() + for_seconds

    def free(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=10)
            self._thread = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
        if os.path.exists(self.filler):
            os.unlink(self.filler)

    def used(self):
        st = os.statvfs(self.path)
        return (st.f_blocks - st.f_bavail) * st.f_frsize

    def free_bytes(self):
        st = os.statvfs(self.path)
        return st.f_bavail * st.f_frsize

    def close(self):
        self.free()
        if self.mounted:
            r = subprocess.run(["umount", self.path], capture_output=True, timeout=30)
            if r.returncode != 0:
                subprocess.run(["umount", "-l", self.path], capture_output=True, timeout=30)
            self.mounted = False


class PgCluster:
    """A PostgreSQL cluster of the test's own, on loopback and a reserved port."""

    def __init__(self, bindir, root, name, settings="", host="127.0.0.1", port=None):
        self.bindir = bindir
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        self.run_as = []
        if os.getuid() == 0:
            shutil.chown(self.dir, "postgres")
            os.chmod(root, 0o755)
            self.run_as = ["runuser", "-u", "postgres", "--"]
        self.data = os.path.join(self.dir, "data")
        self.host = host
        self.port = port or bb.free_port()
        self.settings = settings
        self.running = False

    def pg(self, args, timeout=120):
        r = subprocess.run(self.run_as + [os.path.join(self.bindir, args[0])] + args[1:], capture_output=True,
                           text=True, timeout=timeout)
        if r.returncode != 0:
            raise AssertionError("%s: %s%s\n%s" % (args[0], r.stdout, r.stderr, self.log()[-2000:]))
        return r

    def log(self):
        try:
            with open(os.path.join(self.dir, "server.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def initdb(self):
        self.pg(["initdb", "-D", self.data, "-U", "kovrin", "--auth=trust", "-E", "UTF8", "--no-locale"])

    def base_backup(self, primary, upstream_port=None, name="standby1"):
        """A copy of `primary` that streams from it (or from upstream_port, a proxy in front of it)."""
        try:
            self.pg(["pg_basebackup", "-h", primary.host, "-p", str(primary.port), "-U", "kovrin", "-D", self.data,
                     "-R", "-X", "stream", "-c", "fast"])
        except AssertionError as e:
            raise AssertionError("%s\nthe primary's log:\n%s" % (e, primary.log()[-2000:]))
        # The last line of the file wins over what pg_basebackup wrote.
        with open(os.path.join(self.data, "postgresql.auto.conf"), "a") as f:
            f.write("primary_conninfo = 'host=%s port=%d user=kovrin application_name=%s'\n"
                    % ("127.0.0.1" if upstream_port else primary.host, upstream_port or primary.port, name))

    def start(self):
        opts = ("-c listen_addresses=%s -p %d -k %s -c max_connections=300 %s"
                % (self.host, self.port, self.dir, self.settings))
        self.pg(["pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-w", "-t", "60", "-o", opts,
                 "start"])
        self.running = True

    def stop(self, mode="immediate"):
        if not self.running:
            return
        self.running = False
        self.pg(["pg_ctl", "-D", self.data, "-w", "-t", "60", "-m", mode, "stop"])

    def promote(self):
        self.pg(["pg_ctl", "-D", self.data, "-w", "-t", "60", "promote"])

    def conninfo(self, db):
        return "host=%s port=%d user=kovrin dbname=%s sslmode=disable" % (self.host, self.port, db)

    def sql(self, query, db="postgres"):
        r = subprocess.run([os.path.join(self.bindir, "psql"), "-X", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                            "-c", query, self.conninfo(db)], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("psql on %d: %s" % (self.port, r.stderr))
        return [line.split("\t") for line in r.stdout.splitlines() if line]

    def close(self):
        try:
            self.stop("immediate")
        except AssertionError:
            pass


class _Proxy:
    """The proxy itself, run in a process of its own (no lock shared with the test's threads)."""

    def __init__(self, port, upstream):
        self.upstream = upstream
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.lock = threading.Lock()
        self.holding = False
        self.held = 0
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                down, _ = self.listener.accept()
            except OSError:
                return
            try:
                up = socket.create_connection(("127.0.0.1", self.upstream), timeout=10)
                up.settimeout(None)
            except OSError:
                down.close()
                continue
            with self.lock:
                self.sockets += [down, up]
            threading.Thread(target=self._pump, args=(down, up), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, down), daemon=True).start()

    def _pump(self, src, dst):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                return
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            # Decided under the lock: once "held" is written, no byte goes on.
            with self.lock:
                if self.holding:
                    self.held += len(data)
                    continue
                try:
                    dst.sendall(data)
                except OSError:
                    return

    def hold(self):
        with self.lock:
            self.holding = True

    def drop(self):
        with self.lock:
            self.holding = True
            socks = list(self.sockets)
        self.listener.close()
        for s in socks:
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            except OSError:
                pass


def _serve_proxy(port, upstream):
    """Commands on stdin, one a line: "hold" (answers "held"), "close" (answers the bytes held back)."""
    proxy = _Proxy(port, upstream)
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "hold":
            proxy.hold()
            print("held", flush=True)
        elif line.strip() == "close":
            proxy.drop()
            print(proxy.held, flush=True)
            return


class HoldingProxy:
    """A TCP proxy on loopback that can stop passing bytes on, at one moment, for good."""

    def __init__(self, upstream_port):
        self.port = bb.free_port()
        self.held = 0
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "hold-proxy", str(self.port),
                                      str(upstream_port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        self._expect("ready")

    def _expect(self, want=None):
        line = self.proc.stdout.readline().strip()
        if want is not None and line != want:
            raise AssertionError("proxy: %r instead of %r" % (line, want))
        return line

    def hold(self):
        """Returns once nothing more passes."""
        self.proc.stdin.write("hold\n")
        self.proc.stdin.flush()
        self._expect("held")

    def close(self):
        """Drops every connection, what was held back with it."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("close\n")
                self.proc.stdin.flush()
                self.held = int(self._expect() or 0)
                self.proc.wait(timeout=30)
            except (OSError, ValueError):
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            if not f.closed:
                f.close()


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "hold-proxy":
    _serve_proxy(int(sys.argv[2]), int(sys.argv[3]))
