"""A signed-in administrator's page loads while clients guess passwords.

Fifty clients, each from an address of its own (127.0.1.1 to 127.0.1.50),
send wrong Basic credentials as fast as the console answers them, each on a
connection of its own; meanwhile a browser's session from 127.0.0.1 loads
the controllers page again and again on one keep-alive connection. The
figure is the 99th percentile of those page loads, beside the same loads
without the guessing: password checks run outside the console's locks, only
a few at a time (one more is answered "busy" at once rather than queued on a
connection slot), and an address that keeps failing is made to wait
unchecked, so the guessing must not hold the pages up. Guesses from many
addresses are the harder case: no address is slowed down before it has
failed five times.
"""

import base64
import re
import socket
import threading
import time

from console_bench import read_response

GUESSER_NETWORK = "127.0.1.%d"
PASSWORD = "bench password 1"


def session_cookie(port):
    """Signs in as the bench's administrator; the Cookie header's value."""
    body = "user=admin&password=%s&next=controllers.cgi" % PASSWORD.replace(" ", "+")
    request = ("POST /signin.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
               % (len(body), body)).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        conn.sendall(request)
        head, _ = read_response(conn)
    found = re.search(rb"(?i)set-cookie: (qvrlbnsvr_session=[0-9a-f]+);", head)
    if not found:
        raise RuntimeError("sign-in failed: %r" % head)
    return found.group(1).decode()


def page_times(port, cookie, seconds):
    """Each page load's time (s) on one keep-alive connection for `seconds`."""
    request = ("GET /controllers.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n"
               "Cookie: %s\r\nConnection: Keep-Alive\r\n\r\n" % cookie).encode()
    times = []
    end = time.monotonic() + seconds
    conn = None
    while time.monotonic() < end:
        started = time.monotonic()
        try:
            if conn is None:
                conn = socket.create_connection(("127.0.0.1", port), timeout=30)
            conn.sendall(request)
            head, _ = read_response(conn)
            if not head.startswith(b"HTTP/1.0 200"):
                raise RuntimeError("the signed-in page failed: %r" % head[:60])
        except OSError:
            # The console may ask a quiet connection to leave: the next load
            # connects again, and its time counts.
            if conn is not None:
                conn.close()
            conn = None
            continue
        times.append(time.monotonic() - started)
        time.sleep(0.01)
    if conn is not None:
        conn.close()
    return sorted(times)


def guess(port, address, stop, counts, lock):
    wrong = base64.b64encode(b"admin:guess").decode()
    request = ("GET /controllers.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\n"
               "Authorization: Basic %s\r\n\r\n" % wrong).encode()
    while not stop.is_set():
        try:
            with socket.socket() as conn:
                conn.settimeout(30)
                conn.bind((address, 0))
                conn.connect(("127.0.0.1", port))
                conn.sendall(request)
                head, _ = read_response(conn)
            status = head.split(b" ", 2)[1].decode()
        except (OSError, AttributeError):
            status = "failed"
        with lock:
            counts[status] = counts.get(status, 0) + 1


def p99_ms(times):
    if not times:
        return float("nan")
    return times[min(len(times) - 1, int(len(times) * 0.99))] * 1000


def signed_in_p99_during_guessing(port, seconds, guessers=50):
    """(p99 ms without guessing, p99 ms with `guessers` guessing, their
    answers by status)."""
    cookie = session_cookie(port)
    quiet = page_times(port, cookie, seconds)
    stop = threading.Event()
    counts = {}
    lock = threading.Lock()
    threads = [threading.Thread(target=guess,
                                args=(port, GUESSER_NETWORK % (index + 1), stop, counts, lock))
               for index in range(guessers)]
    for thread in threads:
        thread.start()
    try:
        busy = page_times(port, cookie, seconds)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    return p99_ms(quiet), p99_ms(busy), counts
