"""The loopback listener both in-process servers share: bind, accept threads, stop."""

import socket
import threading


class LoopbackListener:
    """Listens on 127.0.0.1, port 0, from construction; start_accepting() runs
    self._handle(sock, serial) on a thread per connection. Sockets handed to _track()
    are shut by stop(), so blocked connection threads end and close them."""

    def __init__(self, name):
        self._name = name
        self._lock = threading.Lock()
        self._open = set()
        self._stopping = False
        self._accepted = 0
        self._thread = None
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(128)

    @property
    def port(self):
        return self._sock.getsockname()[1]

    @property
    def addr(self):
        return ("127.0.0.1", self.port)

    def start_accepting(self):
        if self._thread is None:
            self._thread = threading.Thread(target=self._accept_loop, name=f"{self._name}-accept", daemon=True)
            self._thread.start()

    def stop(self):
        self._stopping = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        with self._lock:
            conns = list(self._open)
        # Shut, never closed here: each connection's own thread closes its socket, so a
        # descriptor number cannot be handed to a new file (a test's pipe) while that
        # thread may still read by number, as an SSL object does.
        for c in conns:
            try:
                socket.socket.shutdown(c, socket.SHUT_RDWR)
            except OSError:
                pass
        if self._thread is not None:
            self._thread.join(timeout=5)

    def _track(self, sock):
        with self._lock:
            self._open.add(sock)

    def _untrack(self, sock):
        with self._lock:
            self._open.discard(sock)
        try:
            sock.close()
        except OSError:
            pass

    def _accept_loop(self):
        while not self._stopping:
            try:
                sock, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self._accepted += 1
                serial = self._accepted
                self._open.add(sock)
            threading.Thread(target=self._handle, args=(sock, serial), name=f"{self._name}-conn",
                             daemon=True).start()

    def _handle(self, sock, serial):
        raise NotImplementedError
