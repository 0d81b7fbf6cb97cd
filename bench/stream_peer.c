/*
 * The loopback peers of bench/stream_bench.py, in one small C program so
 * that neither end of a measurement is slower than what it measures:
 *
 *   stream_peer serve PORT MODE     MODE: echo (every byte back), source
 *                                   (bytes without end), sink (reads all),
 *                                   http (a short 200 answer to whatever
 *                                   comes first, then close)
 *   stream_peer read PORT N SECS    N connections read for SECS seconds;
 *                                   prints the bytes received
 *   stream_peer tlsread PORT N SECS the same over TLS (N processes, one
 *                                   connection each, no verification)
 *   stream_peer conns PORT SECS [NAME]
 *                                   sequential connections, 64 bytes each
 *                                   way, then close; with NAME the bytes
 *                                   are a TLS ClientHello naming NAME
 *                                   (echoed back whole); prints how many
 *
 * Builds with: cc -O2 -o stream_peer stream_peer.c -lssl -lcrypto
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Moves bytes over loopback TCP as either end of a benchmark, with the first argument picking the
   role in main. The serving side is one epoll loop that never returns once it listens. The
   measuring roles connect, run until a deadline taken from now(), and print a single total on
   standard output. Plain reads share one epoll loop, while TLS reads run in forked children that
   report to the parent through a pipe. The roles share one static buffer, which works because each
   process plays one role in a single thread. */
#define BUF  (256 * 1024)

static char  buf[BUF];


/* Seconds as a double from the monotonic clock, so setting the system time cannot stretch or cut a
   run: 12 s and 500000000 ns give 12.5. Only differences between two calls mean anything. */
static double
now(void)
{
    struct timespec  ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}


static struct sockaddr_in
loopback(int port)
{
    struct sockaddr_in  a;

    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}


static void
nonblock(int fd)
{
    /* The current flags are read first so that adding O_NONBLOCK keeps the others. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}


static int
serve(int port, const char *mode)
{
    int                 ls, ep, n, i, fd, one = 1;
    ssize_t             r;
    struct sockaddr_in  a = loopback(port);
    struct epoll_event  ev, evs[256];

    ls = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

    if (bind(ls, (struct sockaddr *) &a, sizeof(a)) || listen(ls, 4096)) {
        perror("listen");
        return 1;
    }

    /* The accept loop below runs until accept fails; on a blocking listener it would hang there
       once the queue was empty, and no open connection would be served. */
    nonblock(ls);
    ep = epoll_create1(0);
    ev.events = EPOLLIN;
    ev.data.fd = ls;
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    memset(buf, 'x', sizeof(buf));

    for ( ;; ) {
        n = epoll_wait(ep, evs, 256, -1);

        for (i = 0; i < n; i++) {
            fd = evs[i].data.fd;

            if (fd == ls) {
                while ((fd = accept(ls, NULL, NULL)) >= 0) {
                    nonblock(fd);
                    ev.data.fd = fd;
                    /* Of the four mode names only "source" has o as its second letter, so it alone
                       waits for room to write; the others wait for input. */
                    ev.events = (mode[1] == 'o') ? EPOLLOUT : EPOLLIN;
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }

            if (mode[1] == 'o') {                      /* source */
                r = write(fd, buf, sizeof(buf));

            } else {
                r = read(fd, buf, sizeof(buf));

                if (r > 0 && mode[0] == 'e') {         /* echo */
                    (void) write(fd, buf, r);
                }

                if (r > 0 && mode[0] == 'h') {         /* http */
                    static const char  ok[] = "HTTP/1.1 200 OK\r\n"
                        "Content-Length: 2\r\nConnection: close\r\n\r\nok";

                    (void) write(fd, ok, sizeof(ok) - 1);
                    /* Reuses the end-of-file path below, which closes the connection after the one
                       answer. */
                    r = 0;
                }
            }

            /* EAGAIN only means the socket is not ready, so the connection stays registered. End
               of file or any other error closes it, which also takes it out of the epoll set. */
            if (r == 0 || (r < 0 && errno != EAGAIN)) {
                close(fd);
            }
        }
    }
}


static int
reader(int port, int conns, double secs)
{
    int                 i, n, ep;
    long long           total = 0;
    ssize_t             r;
    double              end;
    struct sockaddr_in  a = loopback(port);
    struct epoll_event  ev, evs[256];

    ep = epoll_create1(0);

    for (i = 0; i < conns; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);

        if (connect(fd, (struct sockaddr *) &a, sizeof(a))) {
            perror("connect");
            return 1;
        }

        /* Made non-blocking only after connect, so that connect waits for the connection, while
           the read loop below ends with EAGAIN once a socket is drained. */
        nonblock(fd);
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }

    /* The clock starts once every connection is up, so connecting does not count towards the
       measured time. */
    end = now() + secs;

    while (now() < end) {
        /* The 100 ms timeout lets the deadline be checked even when no data arrives. */
        n = epoll_wait(ep, evs, 256, 100);

        for (i = 0; i < n; i++) {
            while ((r = read(evs[i].data.fd, buf, sizeof(buf))) > 0) {
                total += r;
            }
        }
    }

    printf("%lld\n", total);
    return 0;
}


/* A TLS 1.2 ClientHello record naming name, into msg; its length. */
static size_t
client_hello(char *msg, const char *name)
{
    size_t          n, len = strlen(name);
    unsigned char  *p = (unsigned char *) msg, *hs;

    p[0] = 0x16; p[1] = 3; p[2] = 1;            /* record, length later */
    hs = p + 5;
    hs[0] = 1;                                  /* ClientHello */
    p = hs + 4;
    *p++ = 3; *p++ = 3;
    memset(p, 0x5a, 32); p += 32;               /* random */
    *p++ = 0;                                   /* no session id */
    *p++ = 0; *p++ = 2; *p++ = 0xc0; *p++ = 0x2b;
    *p++ = 1; *p++ = 0;                         /* no compression */
    /* The extension block is the name plus 9 bytes: type 2, extension length 2, list length 2,
       name type 1, name length 2. For an 11-byte name the nested lengths are 20, 16, 14 and 11. */
    n = len + 9;                                /* the SNI extension */
    *p++ = n >> 8; *p++ = n;
    *p++ = 0; *p++ = 0;
    *p++ = (len + 5) >> 8; *p++ = len + 5;
    *p++ = (len + 3) >> 8; *p++ = len + 3;
    *p++ = 0;
    *p++ = len >> 8; *p++ = len;
    memcpy(p, name, len); p += len;
    /* Both outer lengths are filled in last, when the end is known. With an 11-byte name the body
       is 63 bytes, the handshake message 67 with its 4-byte header, and the whole record 72, the
       value returned. */
    n = p - (hs + 4);
    hs[1] = 0; hs[2] = n >> 8; hs[3] = n;
    n += 4;
    msg[3] = n >> 8; msg[4] = n;
    return n + 5;
}


static int
conns(int port, double secs, const char *name)
{
    int                 fd, one = 1;
    long                done = 0;
    size_t              size;
    ssize_t             r, got;
    double              end;
    char                msg[512];
    struct sockaddr_in  a = loopback(port);

    size = 64;
    memset(msg, 'm', sizeof(msg));

    if (name) {
        size = client_hello(msg, name);
    }

    end = now() + secs;

    while (now() < end) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

        if (connect(fd, (struct sockaddr *) &a, sizeof(a)) == 0
            && write(fd, msg, size) == (ssize_t) size)
        {
            for (got = 0; got < (ssize_t) size; got += r) {
                /* Asks only for what is still owed, so got cannot pass size: after 40 of 64 bytes
                   the next read takes at most 24. The break on failure skips the loop's increment,
                   so a -1 is never added. */
                r = read(fd, buf, size - got);
                if (r <= 0) {
                    break;
                }
            }

            if (got == (ssize_t) size) {
                done++;
            }
        }

        close(fd);
    }

    printf("%ld\n", done);
    return 0;
}


/* One TLS connection read for secs seconds; the bytes, or -1. */
static long long
tls_read_one(int port, double secs)
{
    int                 fd;
    SSL                *ssl;
    SSL_CTX            *ctx;
    long long           total = 0;
    double              end;
    struct sockaddr_in  a = loopback(port);

    /* Certificate checking stays at OpenSSL's default for a new client context, which is off, so a
       self-signed certificate will do. */
    ctx = SSL_CTX_new(TLS_client_method());
    fd = socket(AF_INET, SOCK_STREAM, 0);

    if (ctx == NULL || connect(fd, (struct sockaddr *) &a, sizeof(a))) {
        return -1;
    }

    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);

    if (SSL_connect(ssl) != 1) {
        return -1;
    }

    /* Taken after the handshake, so only the data transfer is timed. */
    end = now() + secs;

    while (now() < end) {
        int r = SSL_read(ssl, buf, sizeof(buf));

        /* A connection that ends early still reports the bytes it got; -1 is kept for failing to
           connect or shake hands. */
        if (r <= 0) {
            break;
        }

        total += r;
    }

    return total;
}


static int
tls_reader(int port, int conns, double secs)
{
    int        i, fds[2], status;
    long long  n, total = 0;

    if (pipe(fds)) {
        return 1;
    }

    for (i = 0; i < conns; i++) {
        /* Each child inherits the pipe and has its own copy of buf. Its result is one write far
           below PIPE_BUF, so results from several children cannot mix, and their order does not
           matter to the sum. */
        if (fork() == 0) {
            n = tls_read_one(port, secs);
            (void) write(fds[1], &n, sizeof(n));
            /* Leaves without running the parent's exit handlers or flushing inherited stdio
               buffers. */
            _exit(0);
        }
    }

    for (i = 0; i < conns; i++) {
        if (read(fds[0], &n, sizeof(n)) != sizeof(n) || n < 0) {
            fprintf(stderr, "a TLS reader failed\n");
            return 1;
        }

        total += n;
        (void) wait(&status);
    }

    printf("%lld\n", total);
    return 0;
}


int
main(int argc, char **argv)
{
    /* Writing to a connection the peer has closed then fails with EPIPE instead of killing the
       process, so serve just closes that connection and carries on. */
    signal(SIGPIPE, SIG_IGN);

    if (argc == 4 && strcmp(argv[1], "serve") == 0) {
        return serve(atoi(argv[2]), argv[3]);
    }

    if (argc == 5 && strcmp(argv[1], "read") == 0) {
        return reader(atoi(argv[2]), atoi(argv[3]), atof(argv[4]));
    }

    if (argc == 5 && strcmp(argv[1], "tlsread") == 0) {
        return tls_reader(atoi(argv[2]), atoi(argv[3]), atof(argv[4]));
    }

    if ((argc == 4 || argc == 5) && strcmp(argv[1], "conns") == 0) {
        return conns(atoi(argv[2]), atof(argv[3]),
                     argc == 5 ? argv[4] : NULL);
    }

    fprintf(stderr, "usage: see the head of stream_peer.c\n");
    return 2;
}
