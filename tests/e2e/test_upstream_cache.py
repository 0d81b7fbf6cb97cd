"""The file cache of upstream responses end to end, through test_upstream
with two workers on one keys zone: every cache status, the file's bytes,
the lock, stale and updating entries, revalidation, min_uses, bypass,
Vary, cached errors, HEAD and Range, and the damaged files a crash or
another writer can leave (each must be fetched again, never served)."""
import glob
import hashlib
import os
import struct
import threading
import time

import pytest

from rewrite_util import exchange, status, header, body
from server import free_port, wait_for
from upstream_peers import Peer, closed_port


class Origin:
    """A counting origin of the test_upstream protocol: answer(path, n)
    gives (status, headers, body) for the n-th request of path (the URI
    without its arguments, counted from 1);
    a body of None closes after the header (a cut body)."""

    def __init__(self, answer, delay=0.0):
        self.answer = answer
        self.delay = delay
        self.counts = {}
        self.lock = threading.Lock()
        self.peer = Peer(self._handle)
        self.addr = self.peer.addr

    def hits(self, path):
        with self.lock:
            return self.counts.get(path, 0)

    def _handle(self, c, line, req_body):
        method, uri, _ = line.split(" ")
        path = uri.split("?")[0]
        with self.lock:
            n = self.counts[path] = self.counts.get(path, 0) + 1
        if self.delay:
            time.sleep(self.delay)
        st, headers, data = self.answer(path, n)
        head = f"HTTP/1.1 {st} X\r\n".encode()
        for h in headers:
            head += h.encode() + b"\r\n"
        if data is None:
            c.sendall(head + b"Content-Length: 100\r\n\r\n" + b"part")
            return
        head += f"Content-Length: {len(data)}\r\n".encode()
        c.sendall(head + b"\r\n" + (b"" if method == "HEAD" else data))

    def close(self):
        self.peer.close()


@pytest.fixture
def origins():
    made = []

    def make(answer, **kw):
        o = Origin(answer, **kw)
        made.append(o)
        return o
    yield make
    for o in made:
        o.close()


def counted(path, n):
    """The default answer: a body naming the request's number."""
    return 200, ["Cache-Control: max-age=60"], f"body {path} #{n}".encode()


def start(server, loc, http="", path="levels=1:2 keys_zone=z:1m",
          workers=2, level="info", tdir="cache"):
    port = free_port()
    server.start(f"worker_processes {workers};\n"
                 f"error_log logs/error.log {level};\nevents {{ }}\n"
                 f"http {{\ntest_upstream_cache_path {tdir} {path};\n{http}\n"
                 f"server {{\nlisten 127.0.0.1:{port};\n"
                 "location = /__ready { return 200 ready; }\n"
                 "location / {\n"
                 "add_header X-Cache $upstream_cache_status always;\n"
                 f"{loc}\n}}\n}}\n}}\n")
    wait_for(lambda: _ready(port), what="a first answer")
    return port


def _ready(port):
    try:
        return exchange(port, b"GET /__ready HTTP/1.0\r\n\r\n").endswith(
            b"ready")
    except OSError:
        return False


def get(port, path="/a", method="GET", extra=b""):
    return exchange(port, f"{method} {path} HTTP/1.0\r\nHost: h\r\n".encode()
                    + extra + b"\r\n")


def cache_file(server, key, levels=(1, 2)):
    name = hashlib.md5(key.encode()).hexdigest()
    parts, end = [], len(name)
    for n in levels:
        parts.append(name[end - n:end])
        end -= n
    return os.path.join(server.prefix, "cache", *parts, name)


def settle(server, path):
    """Waits until the file of path is in place."""
    f = cache_file(server, path)
    wait_for(lambda: os.path.exists(f), what=f"the cache file of {path}")
    return f


HEADER = struct.Struct("<Qqqqqq I HHH B128s B128s 16s 4s")


def test_miss_then_hit_and_the_file_bytes(server, origins):
    o = origins(counted)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;")
    r1 = get(port, "/a?x=1")
    assert status(r1) == 200 and header(r1, "X-Cache") == b"MISS", r1
    f = settle(server, "/a?x=1")
    r2 = get(port, "/a?x=1")
    assert header(r2, "X-Cache") == b"HIT" and body(r2) == body(r1), r2
    assert o.hits("/a") == 1

    data = open(f, "rb").read()
    (version, valid, _, _, last_mod, date, crc, msec, hstart, bstart,
     elen, _, vlen, _, _, zero) = HEADER.unpack_from(data)
    key = b"/a?x=1"
    assert HEADER.size == 336
    assert version == 5 and msec == 0 and zero == b"\0\0\0\0"
    assert 55 <= valid - date <= 60 and last_mod == -1 and elen == 0
    assert vlen == 0
    assert hstart == 336 + 6 + len(key) + 1
    assert data[336:hstart] == b"\nKEY: " + key + b"\n"
    import zlib
    assert crc == zlib.crc32(key)
    assert data[hstart:bstart].startswith(b"HTTP/1.1 200 X\r\n")
    assert data[bstart:] == b"body /a #1"
    # owner-only, and only the entry is left in the directory
    assert os.stat(f).st_mode & 0o777 == 0o600
    assert os.listdir(os.path.dirname(f)) == [os.path.basename(f)]


def test_bypass_no_cache_min_uses_and_expiry(server, origins):
    def answer(path, n):
        age = 1 if path.startswith("/e") else 60
        return 200, [f"Cache-Control: max-age={age}"], f"{path} #{n}".encode()
    o = origins(answer)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;"
                 " test_upstream_cache_key $uri;"
                 " test_upstream_cache_bypass $arg_fresh;"
                 " test_upstream_no_cache $arg_nostore;"
                 " location /m { test_upstream %s; test_upstream_cache z;"
                 " test_upstream_cache_min_uses 2; }" % o.addr)

    def cache(path):
        r = get(port, path)
        assert status(r) == 200, r
        return header(r, "X-Cache").decode(), body(r).decode()

    # a bypass goes to the origin and still refreshes the entry
    assert cache("/b") == ("MISS", "/b #1")
    settle(server, "/b")
    assert cache("/b?fresh=1") == ("BYPASS", "/b #2")
    wait_for(lambda: cache("/b") == ("HIT", "/b #2"), what="the new entry")
    # no_cache: passed on, never stored
    assert cache("/n?nostore=1") == ("MISS", "/n #1")
    assert cache("/n") == ("MISS", "/n #2")
    settle(server, "/n")
    assert cache("/n") == ("HIT", "/n #2")
    # min_uses 2: the first use only counts
    assert cache("/m") == ("MISS", "/m #1")
    assert not os.path.exists(cache_file(server, "/m"))
    assert cache("/m") == ("MISS", "/m #2")
    settle(server, "/m")
    assert cache("/m") == ("HIT", "/m #2")
    # an expired entry is fetched again
    assert cache("/e") == ("MISS", "/e #1")
    settle(server, "/e")
    time.sleep(2.1)
    assert cache("/e") == ("EXPIRED", "/e #2")
    assert o.hits("/b") == 2 and o.hits("/m") == 2
    # PURGE is an ordinary method, outside the cached ones
    r = get(port, "/n", method="PURGE")
    assert header(r, "X-Cache") is None and o.hits("/n") == 3, r
    assert cache("/n") == ("HIT", "/n #2")


def test_stale_updating_background_update_and_revalidation(server, origins):
    def answer(path, n):
        if path == "/r" and n > 1:
            return 304, ["Cache-Control: max-age=60"], b""
        return (200, ["Cache-Control: max-age=1",
                      "Last-Modified: Mon, 28 Sep 1970 06:00:00 GMT",
                      'ETag: "v1"'], f"{path} #{n}".encode())
    o = origins(answer, delay=0.5)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;"
                 " test_upstream_cache_use_stale updating;"
                 " test_upstream_cache_background_update on;"
                 " location /r { test_upstream %s; test_upstream_cache z;"
                 " test_upstream_cache_revalidate on;"
                 " test_upstream_cache_background_update off; }" % o.addr)
    assert header(get(port, "/s"), "X-Cache") == b"MISS"
    assert header(get(port, "/r"), "X-Cache") == b"MISS"
    settle(server, "/s")
    settle(server, "/r")
    time.sleep(2.1)

    # the first request after expiry gets the stale entry at once while
    # a background request refreshes it; one meanwhile gets UPDATING
    out = []
    t = threading.Thread(target=lambda: out.append(get(port, "/s")))
    t.start()
    time.sleep(0.2)
    out.append(get(port, "/s"))
    t.join()
    # whichever came first, under load too
    assert sorted(header(r, "X-Cache") for r in out) == \
        [b"STALE", b"UPDATING"], out
    assert all(body(r) == b"/s #1" for r in out), out
    wait_for(lambda: body(get(port, "/s")) == b"/s #2", what="the refresh")
    assert header(get(port, "/s"), "X-Cache") == b"HIT"

    # a 304 serves the stored body and moves the expiry on
    r = get(port, "/r")
    assert status(r) == 200 and body(r) == b"/r #1", r
    assert header(r, "X-Cache") == b"REVALIDATED"
    assert header(r, "ETag") == b'"v1"'
    time.sleep(1.1)
    r = get(port, "/r")
    assert header(r, "X-Cache") == b"HIT" and body(r) == b"/r #1", r
    assert o.hits("/r") == 2
    data = open(cache_file(server, "/r"), "rb").read()
    valid, date = HEADER.unpack_from(data)[1], HEADER.unpack_from(data)[5]
    assert 55 <= valid - date <= 60


def test_three_clients_on_one_locked_key_reach_the_origin_once(
        server, origins):
    o = origins(counted, delay=1.0)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;"
                 " test_upstream_cache_lock on;")
    out = []

    def one():
        out.append(get(port, "/l"))
    ts = [threading.Thread(target=one) for _ in range(3)]
    for t in ts:
        t.start()
        time.sleep(0.1)
    for t in ts:
        t.join()
    assert sorted(header(r, "X-Cache") for r in out) == \
        [b"HIT", b"HIT", b"MISS"], out
    assert all(body(r) == b"body /l #1" for r in out)
    assert o.hits("/l") == 1


def test_lock_timeout_fetches_without_storing(server, origins):
    o = origins(counted, delay=1.5)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;"
                 " test_upstream_cache_lock on;"
                 " test_upstream_cache_lock_timeout 300ms;")
    out = []
    t = threading.Thread(target=lambda: out.append(get(port, "/t")))
    t.start()
    time.sleep(0.2)
    r = get(port, "/t")
    t.join()
    assert body(r) == b"body /t #2" and header(r, "X-Cache") == b"MISS", r
    assert body(out[0]) == b"body /t #1"
    server.wait_log(b"cache lock timeout")
    settle(server, "/t")
    assert body(get(port, "/t")) == b"body /t #1"


def test_vary_variants_are_stored_apart(server, origins):
    def answer(path, n):
        return 200, ["Cache-Control: max-age=60", "Vary: Accept-Encoding"], \
            f"{path} #{n}".encode()
    o = origins(answer)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;")
    gz = b"Accept-Encoding: gzip, br\r\n"
    assert body(get(port, "/v", extra=gz)) == b"/v #1"
    settle(server, "/v")
    assert body(get(port, "/v")) == b"/v #2"
    wait_for(lambda: header(get(port, "/v"), "X-Cache") == b"HIT",
             what="the variant")
    r = get(port, "/v", extra=b"Accept-Encoding: gzip,br\r\n")
    assert body(r) == b"/v #1" and header(r, "X-Cache") == b"HIT", r
    assert body(get(port, "/v")) == b"/v #2"
    assert o.hits("/v") == 2


def test_cached_502_head_as_get_and_range_rules(server, origins):
    o = origins(counted)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;"
                 " test_upstream_cache_max_range_offset 100;"
                 " location /down { test_upstream 127.0.0.1:%d;"
                 " test_upstream_cache z; test_upstream_cache_valid 502 10s; }"
                 % closed_port())
    r = get(port, "/down")
    assert status(r) == 502 and header(r, "X-Cache") == b"MISS", r
    r = get(port, "/down")
    assert status(r) == 502 and header(r, "X-Cache") == b"HIT", r
    assert server.log_text().count(b"connect() failed") == 1

    # HEAD goes out as GET and fills the entry
    r = get(port, "/h", method="HEAD")
    assert status(r) == 200 and body(r) == b"", r
    assert o.peer.lines[-1].startswith("GET /h ")
    settle(server, "/h")
    assert body(get(port, "/h")) == b"body /h #1"

    # a suffix range and one starting past the limit are not stored
    for path, rng in (("/s1", "-5"), ("/s2", "200-300"), ("/s3", "0-3")):
        get(port, path, extra=f"Range: bytes={rng}\r\n".encode())
    settle(server, "/s3")
    assert not os.path.exists(cache_file(server, "/s1"))
    assert not os.path.exists(cache_file(server, "/s2"))


def test_a_key_over_the_buffer_goes_uncached(server, origins):
    o = origins(counted)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;"
                 " test_upstream_buffer_size 1k;")
    long = "/" + "k" * 900
    r = get(port, long)
    assert status(r) == 200 and header(r, "X-Cache") is None, r
    server.wait_log(b"test_upstream_buffer_size 1024 is not enough for "
                    b"cache key, it should be increased to at least 2048")
    get(port, long)
    assert o.hits(long) == 2


def _patch(f, offset, data):
    with open(f, "r+b") as fh:
        fh.seek(offset)
        fh.write(data)


def _truncate_body(f):
    os.truncate(f, os.path.getsize(f) - 3)


def _truncate_header(f):
    os.truncate(f, 336 + 4)


def _other_version(f):
    _patch(f, 0, struct.pack("<Q", 4))


def _wrapped_body_start(f):
    # a body start below the header start would send header bytes
    _patch(f, 56, struct.pack("<H", 20))


def _vary_too_long(f):
    _patch(f, 187, bytes([200]))


@pytest.mark.parametrize("damage, message", [
    (_truncate_body, b"contains invalid header"),
    (_truncate_header, b"is too small"),
    (_other_version, b"version mismatch"),
    (_wrapped_body_start, b"is too small"),
    (_vary_too_long, b"has incorrect vary length"),
    ("other key", b"has md5 collision"),
])
def test_a_damaged_file_is_fetched_again_and_replaced(
        server, origins, damage, message):
    o = origins(counted)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;")
    get(port, "/d")
    f = settle(server, "/d")
    if damage == "other key":
        get(port, "/o")
        with open(settle(server, "/o"), "rb") as src:
            other = src.read()
        tmp = f + ".x"
        with open(tmp, "wb") as fh:
            fh.write(other)
        os.rename(tmp, f)
    else:
        damage(f)
    r = get(port, "/d")
    assert status(r) == 200 and body(r) == b"body /d #2", r
    assert header(r, "X-Cache") == b"MISS"
    server.wait_log(message)
    wait_for(lambda: open(f, "rb").read().endswith(b"body /d #2"),
             what="the replaced file")
    r = get(port, "/d")
    assert header(r, "X-Cache") == b"HIT" and body(r) == b"body /d #2", r


def test_a_body_cut_short_leaves_no_file(server, origins):
    def answer(path, n):
        if n == 1:
            return 200, ["Cache-Control: max-age=60"], None
        return counted(path, n)
    o = origins(answer)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;"
                 " test_upstream_cache_lock on;")
    r = get(port, "/c")
    assert body(r) == b"part", r
    server.wait_log(b"upstream prematurely closed connection")
    assert not os.path.exists(cache_file(server, "/c"))
    # nothing half-written is left beside the entries, and no lock stays
    assert not glob.glob(os.path.join(server.prefix, "cache", "*", "*", "*"))
    r = get(port, "/c")
    assert body(r) == b"body /c #2" and header(r, "X-Cache") == b"MISS", r
    settle(server, "/c")


def test_temporary_files_in_the_cache_directory_and_max_size(
        server, origins):
    big = b"y" * 300000

    def answer(path, n):
        data = big if path == "/big" else f"{path} #{n}".encode()
        return 200, ["Cache-Control: max-age=60"], data
    o = origins(answer)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;",
                 path="levels=1:2 keys_zone=z:1m use_temp_path=off "
                      "max_size=100k")
    r = get(port, "/big")
    assert body(r) == big, r[:100]
    server.wait_log(b"would exceed the cache's max_size")
    get(port, "/small")
    settle(server, "/small")
    assert not os.path.exists(cache_file(server, "/big"))
    # the module's own temporary directory stayed unused
    assert not os.path.exists(os.path.join(server.prefix, "temp",
                                           "test_upstream_temp", "1"))
    r = get(port, "/big")
    assert body(r) == big and header(r, "X-Cache") == b"MISS"


def test_a_restart_serves_the_files_while_the_zone_is_cold(server, origins):
    o = origins(counted)
    conf = f"test_upstream {o.addr}; test_upstream_cache z;"
    port = start(server, conf)
    get(port, "/w")
    settle(server, "/w")
    server.kill()
    port = start(server, conf)
    r = get(port, "/w")
    assert header(r, "X-Cache") == b"HIT" and body(r) == b"body /w #1", r
    assert o.hits("/w") == 1


@pytest.mark.parametrize("conf, message", [
    ("test_upstream_cache_path c levels=1:3 keys_zone=a:1m;",
     'invalid "levels" "levels=1:3"'),
    ("test_upstream_cache_path c levels=1:2:2:1 keys_zone=a:1m;",
     'invalid "levels" "levels=1:2:2:1"'),
    ("test_upstream_cache_path c keys_zone=a:4k;",
     'keys zone "keys_zone=a:4k" is too small'),
    ("test_upstream_cache_path c keys_zone=a;",
     'invalid keys zone size "keys_zone=a"'),
    ("test_upstream_cache_path c levels=1;",
     '"test_upstream_cache_path" must have "keys_zone" parameter'),
    ("test_upstream_cache_path c keys_zone=a:1m inactive=x;",
     'invalid inactive value "inactive=x"'),
    ("test_upstream_cache_path c keys_zone=a:1m loader_files=x;",
     'invalid loader_files value "loader_files=x"'),
    ("test_upstream_cache_path c keys_zone=a:1m use_temp_path=maybe;",
     'invalid use_temp_path value "use_temp_path=maybe", it must be "on" '
     'or "off"'),
    ("test_upstream_cache_path c keys_zone=a:1m bogus=1;",
     'invalid parameter "bogus=1"'),
    ("test_upstream_cache_path c keys_zone=a:1m;\n"
     "test_upstream_cache_path d keys_zone=a:1m;", 'duplicate zone "a"'),
    ("server { location / { test_upstream 127.0.0.1:1;"
     " test_upstream_cache nowhere; } }",
     '"test_upstream_cache" zone "nowhere" is unknown'),
    ("server { location / { test_upstream_cache_valid 99 1m; } }",
     'invalid status "99"'),
    ("server { location / { test_upstream_cache_valid 200 soon; } }",
     'invalid time value "soon"'),
    ("server { location / { test_upstream_store on;"
     " test_upstream_cache x; } }",
     'is incompatible with "test_upstream_store"'),
])
def test_configuration_errors(velno, prefix, conf, message):
    (prefix / "conf" / "velno.conf").write_text(
        f"events {{ }}\nhttp {{\n{conf}\n}}\n")
    p = velno("-p", str(prefix), "-t")
    assert p.returncode != 0 and message.encode() in p.stderr, p.stderr


def _conf_text(port, loc, path="levels=1:2 keys_zone=z:1m"):
    return ("worker_processes 2;\nerror_log logs/error.log info;\n"
            "events { }\n"
            f"http {{\ntest_upstream_cache_path cache {path};\n"
            f"server {{\nlisten 127.0.0.1:{port};\n"
            "location = /__ready { return 200 ready; }\n"
            "location / {\n"
            "add_header X-Cache $upstream_cache_status always;\n"
            f"{loc}\n}}\n}}\n}}\n")


def test_a_reload_keeps_the_index_and_refuses_other_levels(server, origins):
    o = origins(counted)
    loc = f"test_upstream {o.addr}; test_upstream_cache z;"
    port = start(server, loc)
    get(port, "/k")
    settle(server, "/k")

    server.write_conf(_conf_text(port, loc + " add_header X-New 1;"))
    assert server.signal("reload").returncode == 0
    wait_for(lambda: header(get(port, "/k"), "X-New") == b"1",
             what="the new configuration")
    r = get(port, "/k")
    assert header(r, "X-Cache") == b"HIT" and o.hits("/k") == 1, r
    # a starting worker reads the configuration file itself: the new
    # workers must be up before the file changes again
    server.wait_log(b"create thread", count=3 * 4)

    server.write_conf(_conf_text(port, loc, path="levels=2 keys_zone=z:1m"))
    assert server.signal("reload").returncode == 0
    server.wait_log(b'cache "z" had previously different levels')
    assert header(get(port, "/k"), "X-Cache") == b"HIT"


def test_the_manager_removes_inactive_entries(server, origins):
    o = origins(counted)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;",
                 path="levels=1:2 keys_zone=z:1m inactive=1s")
    get(port, "/i")
    f = settle(server, "/i")
    # the manager looks at least every 10 seconds
    wait_for(lambda: not os.path.exists(f), timeout=15,
             what="the inactive entry to go")
    r = get(port, "/i")
    assert header(r, "X-Cache") == b"MISS" and o.hits("/i") == 2, r


def test_a_killed_updater_leaves_no_lasting_mark(server, origins):
    """A worker killed while it refreshes an expired entry: once the lock
    age has passed a later request takes the update over, instead of
    seeing UPDATING for ever."""
    def answer(path, n):
        if n == 2:
            time.sleep(30)
        return 200, ["Cache-Control: max-age=1"], f"{path} #{n}".encode()
    o = origins(answer)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;"
                 " test_upstream_cache_use_stale updating;"
                 " test_upstream_cache_lock_age 1s;", workers=1)
    get(port, "/u")
    settle(server, "/u")
    time.sleep(2.1)
    worker = server.workers()[0]
    t = threading.Thread(target=lambda: get(port, "/u"), daemon=True)
    t.start()
    wait_for(lambda: o.hits("/u") == 2, what="the refresh to start")
    os.kill(worker, 9)
    wait_for(lambda: _ready(port), what="a new worker")
    time.sleep(1.2)
    r = get(port, "/u")
    assert header(r, "X-Cache") == b"EXPIRED" and body(r) == b"/u #3", r


@pytest.fixture
def small_volume(prefix):
    cache = prefix / "cache"
    cache.mkdir()
    if os.system(f"mount -t tmpfs -o size=64k tmpfs {cache} 2>/dev/null"):
        pytest.skip("no tmpfs mount here")
    yield cache
    os.system(f"umount -l {cache}")


def test_a_full_volume_keeps_no_partial_file(server, origins, small_volume):
    big = b"z" * 200000

    def answer(path, n):
        data = big if path == "/big" else f"{path} #{n}".encode()
        return 200, ["Cache-Control: max-age=60"], data
    o = origins(answer)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;",
                 path="levels=1:2 keys_zone=z:1m use_temp_path=off")
    get(port, "/big")
    assert not os.path.exists(cache_file(server, "/big"))
    leftovers = glob.glob(os.path.join(small_volume, "*", "*", "*"))
    assert leftovers == [], leftovers
    server.wait_log(b"No space left on device")
    get(port, "/small")
    settle(server, "/small")
    # the entry holds no mark: the next request asks the origin again
    get(port, "/big")
    assert o.hits("/big") == 2
    assert not os.path.exists(cache_file(server, "/big"))


@pytest.mark.alone
def test_the_loader_indexes_the_directory_a_minute_after_start(
        server, origins):
    # the entry must outlive the loader's minute
    o = origins(lambda path, n: (200, ["Cache-Control: max-age=3600"],
                                 f"body {path} #{n}".encode()))
    loc = f"test_upstream {o.addr}; test_upstream_cache z;"
    port = start(server, loc)
    get(port, "/l")
    f = settle(server, "/l")
    server.kill()

    cache = os.path.join(server.prefix, "cache")
    hexname = "0123456789abcdef0123456789abcdef"
    junk = {
        "short": os.path.join(cache, "short"),
        "not hex": os.path.join(cache, "g" * 32),
        "small": os.path.join(cache, hexname),
    }
    for path in junk.values():
        with open(path, "wb") as fh:
            fh.write(b"x" * 100)
    kept = [os.path.join(cache, hexname + ".0000000001"),
            os.path.join(cache, "temp", hexname)]
    os.mkdir(os.path.join(cache, "temp"))
    for path in kept:
        with open(path, "wb") as fh:
            fh.write(b"x" * 100)

    port = start(server, loc)
    server.wait_log(b"http file cache: ", timeout=90)
    line = [x for x in server.log_text().split(b"\n")
            if b"http file cache: " in x][0]
    assert b"[notice]" in line and cache.encode() in line, line
    assert b"bsize: " in line and b"M, " in line, line
    server.wait_log(b'cache file "' + junk["small"].encode()
                    + b'" is too small')
    for what, path in junk.items():
        assert not os.path.exists(path), what
    for path in kept:
        assert os.path.exists(path), path
    assert os.path.exists(f)
    r = get(port, "/l")
    assert header(r, "X-Cache") == b"HIT" and o.hits("/l") == 1, r


VALIDITY = {
    # path: (headers, stored)
    "/sc": (["Cache-Control: max-age=60", "Set-Cookie: a=b"], False),
    "/ign/sc": (["Cache-Control: max-age=60", "Set-Cookie: a=b"], True),
    "/nc": (["Cache-Control: no-cache"], False),
    "/pv": (["Cache-Control: private, max-age=60"], False),
    "/xa": (["Cache-Control: no-store", "X-Accel-Expires: 60"], True),
    "/ex": (["Expires: Thu, 01 Jan 1970 00:00:01 GMT"], False),
    "/exf": (["Expires: Thu, 01 Jan 2099 00:00:01 GMT"], True),
    "/vs": (["Cache-Control: max-age=60", "Vary: *"], False),
    "/vl": (["Cache-Control: max-age=60", "Vary: " + "x" * 130], False),
    "/big": (["Cache-Control: max-age=99999999999999999999999"], True),
    "/bad": (["Cache-Control: max-age=6a"], False),
    "/none": ([], False),
    "/valid/none": ([], True),
}


def test_what_the_origin_says_decides_whether_a_response_is_kept(
        server, origins):
    def answer(path, n):
        return 200, VALIDITY[path][0], f"{path} #{n}".encode()
    o = origins(answer)
    port = start(server, f"test_upstream {o.addr}; test_upstream_cache z;"
                 " location /ign/ { test_upstream %s; test_upstream_cache z;"
                 " test_upstream_ignore_headers Set-Cookie; }"
                 " location /valid/ { test_upstream %s; test_upstream_cache z;"
                 " test_upstream_cache_valid 1m; }" % (o.addr, o.addr))
    for path in VALIDITY:
        assert status(get(port, path)) == 200
    for path, (_, stored) in VALIDITY.items():
        if stored:
            settle(server, path)
    for path, (_, stored) in VALIDITY.items():
        r = get(port, path)
        assert header(r, "X-Cache") == (b"HIT" if stored else b"MISS"), path
        assert o.hits(path) == (1 if stored else 2), path


# -- proxy_cache ----------------------------------------------------------

@pytest.fixture
def lighttpd(prefix):
    import subprocess
    www = prefix / "www"
    www.mkdir()
    (www / "page.txt").write_bytes(b"page one\n")
    port = free_port()
    conf = prefix / "lighttpd.conf"
    conf.write_text(f"""
server.document-root = "{www}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{prefix}/lighttpd.err"
accesslog.filename = "{prefix}/lighttpd.access"
server.modules = ( "mod_accesslog" )
mimetype.assign = ( ".txt" => "text/plain" )
""")
    proc = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f", str(conf)],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: _listening(port), what="lighttpd")
        yield port, prefix / "lighttpd.access"
    finally:
        proc.kill()
        proc.wait()


def _listening(port):
    import socket
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def test_proxy_cache_revalidates_against_lighttpd(server, lighttpd):
    lport, access = lighttpd
    port = start(server, f"proxy_pass http://127.0.0.1:{lport};"
                 " proxy_cache z; proxy_cache_valid 200 1s;"
                 " proxy_cache_revalidate on;",
                 http="proxy_cache_path cache levels=1:2 keys_zone=z:1m;",
                 path="levels=1:2 keys_zone=t:1m", tdir="tcache")
    r = get(port, "/page.txt")
    assert body(r) == b"page one\n" and header(r, "X-Cache") == b"MISS", r
    etag = header(r, "ETag")
    assert etag and header(r, "Last-Modified")
    f = settle(server, "http://127.0.0.1:%d/page.txt" % lport)
    data = open(f, "rb").read()
    assert data[59:59 + data[58]] == etag
    assert header(get(port, "/page.txt"), "X-Cache") == b"HIT"
    time.sleep(2.1)
    r = get(port, "/page.txt")
    assert header(r, "X-Cache") == b"REVALIDATED" and body(r) == \
        b"page one\n", r
    # lighttpd answered the conditional request with 304
    lines = access.read_text().splitlines()
    assert len(lines) == 2 and '" 304 ' in lines[1], lines
    # the client's own conditions are answered from the entry
    r = get(port, "/page.txt",
            extra=b"If-None-Match: " + etag + b"\r\n")
    assert status(r) == 304, r


def test_fastcgi_cache_before_php_fpm(server, prefix):
    from fcgi_peers import php_fpm
    www = prefix / "www"
    www.mkdir()
    (www / "n.php").write_text('<?php header("Cache-Control: max-age=60");'
                               ' echo "n=", uniqid(), "\\n"; ?>')
    fpm = php_fpm(str(prefix))
    try:
        port = start(server, f"fastcgi_pass {fpm.addr};"
                     " fastcgi_param SCRIPT_FILENAME"
                     f" {www}$fastcgi_script_name;"
                     " fastcgi_param REQUEST_METHOD $request_method;"
                     " fastcgi_cache f; fastcgi_cache_key $request_uri;",
                     http="fastcgi_cache_path fcache levels=1:2"
                          " keys_zone=f:1m;")
        r1 = get(port, "/n.php")
        assert status(r1) == 200 and header(r1, "X-Cache") == b"MISS", r1
        wait_for(lambda: header(get(port, "/n.php"), "X-Cache") == b"HIT",
                 what="the entry")
        r2 = get(port, "/n.php")
        assert body(r2) == body(r1) and body(r1).startswith(b"n="), r2
        f = cache_file(server, "/n.php").replace("/cache/", "/fcache/")
        # the stored header is the CGI header of the STDOUT records
        data = open(f, "rb").read()
        assert b"\nKEY: /n.php\n" in data and b"Cache-Control" in data
    finally:
        fpm.close()
