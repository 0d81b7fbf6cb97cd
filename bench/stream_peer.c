/*
 * The loopback peers of bench/stream_bench.py, in one small C program so
 * that neither end of a measurement is slower than what it measures:
 *
 *   stream_peer serve PORT MODE     MODE: echo (every byte back), source
 *                                   (bytes without end), sink (reads all)
 *   stream_peer read PORT N SECS    N connections read for SECS seconds;
 *                                   prints the bytes received
 *   stream_peer conns PORT SECS     sequential connections, 64 bytes each
 *                                   way, then close; prints how many
 *
 * Builds with: cc -O2 -o stream_peer stream_peer.c
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BUF  (256 * 1024)

static char  buf[BUF];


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
            }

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

        nonblock(fd);
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }

    end = now() + secs;

    while (now() < end) {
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


static int
conns(int port, double secs)
{
    int                 fd, one = 1;
    long                done = 0;
    ssize_t             r, got;
    double              end;
    char                msg[64];
    struct sockaddr_in  a = loopback(port);

    memset(msg, 'm', sizeof(msg));
    end = now() + secs;

    while (now() < end) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

        if (connect(fd, (struct sockaddr *) &a, sizeof(a)) == 0
            && write(fd, msg, sizeof(msg)) == sizeof(msg))
        {
            for (got = 0; got < (ssize_t) sizeof(msg); got += r) {
                r = read(fd, buf, sizeof(msg) - got);
                if (r <= 0) {
                    break;
                }
            }

            if (got == (ssize_t) sizeof(msg)) {
                done++;
            }
        }

        close(fd);
    }

    printf("%ld\n", done);
    return 0;
}


int
main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);

    if (argc == 4 && strcmp(argv[1], "serve") == 0) {
        return serve(atoi(argv[2]), argv[3]);
    }

    if (argc == 5 && strcmp(argv[1], "read") == 0) {
        return reader(atoi(argv[2]), atoi(argv[3]), atof(argv[4]));
    }

    if (argc == 4 && strcmp(argv[1], "conns") == 0) {
        return conns(atoi(argv[2]), atof(argv[3]));
    }

    fprintf(stderr, "usage: see the head of stream_peer.c\n");
    return 2;
}
