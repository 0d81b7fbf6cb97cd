/*
 * A saturating load for the end-to-end tests: THREADS threads each open a
 * loopback connection to PORT, read until the server closes it and start
 * over, as fast as they can, for SECONDS seconds.  Python clients are far
 * too slow to keep a listening queue full.
 *
 *     loadclient PORT SECONDS [THREADS]
 *
 * A SIGTERM ends the load early; every thread finishes its connection.
 * Prints one line when done:
 *     ok N refused N reset N timeout N other N
 * "ok" counts connections answered with at least one byte and closed
 * cleanly.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { OK, REFUSED, RESET, TIMEOUT, OTHER, KINDS };

static const char  *kind_names[KINDS] = {
    "ok", "refused", "reset", "timeout", "other"
};

static struct sockaddr_in    peer;
static double                end_at;
static volatile sig_atomic_t stopped;
static unsigned long       totals[KINDS];
static pthread_mutex_t     totals_lock = PTHREAD_MUTEX_INITIALIZER;

static double
now(void)
{
    struct timespec  ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int
kind_of(int err)
{
    switch (err) {
    case ECONNREFUSED:
        return REFUSED;
    case ECONNRESET:
    case EPIPE:
        return RESET;
    case EAGAIN:
    case ETIMEDOUT:
        return TIMEOUT;
    }
    return OTHER;
}

/* One connection: OK or the kind of its failure. */
static int
one(void)
{
    char            buf[512];
    ssize_t         n;
    size_t          got = 0;
    struct timeval  tv = { 5, 0 };
    int             s, kind;

    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == -1) {
        return OTHER;
    }
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    if (connect(s, (struct sockaddr *) &peer, sizeof(peer)) == -1) {
        kind = kind_of(errno);
        close(s);
        return kind;
    }

    for ( ;; ) {
        n = read(s, buf, sizeof(buf));
        if (n > 0) {
            got += (size_t) n;
            continue;
        }
        kind = n == 0 ? (got ? OK : OTHER) : kind_of(errno);
        break;
    }

    close(s);
    return kind;
}

static void *
worker(void *arg)
{
    unsigned long  counts[KINDS] = { 0 };
    int            i;

    (void) arg;

    while (!stopped && now() < end_at) {
        counts[one()]++;
    }

    pthread_mutex_lock(&totals_lock);
    for (i = 0; i < KINDS; i++) {
        totals[i] += counts[i];
    }
    pthread_mutex_unlock(&totals_lock);
    return NULL;
}

static void
on_term(int sig)
{
    (void) sig;
    stopped = 1;
}

int
main(int argc, char **argv)
{
    int               i, threads;
    pthread_t        *tids;
    struct sigaction  sa;

    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, NULL);

    if (argc < 3) {
        fprintf(stderr, "usage: loadclient PORT SECONDS [THREADS]\n");
        return 2;
    }

    memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_port = htons((unsigned short) atoi(argv[1]));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    end_at = now() + atof(argv[2]);
    threads = argc > 3 ? atoi(argv[3]) : 32;
    if (threads < 1) {
        threads = 1;
    }

    tids = calloc((size_t) threads, sizeof(pthread_t));
    if (tids == NULL) {
        return 2;
    }
    for (i = 0; i < threads; i++) {
        if (pthread_create(&tids[i], NULL, worker, NULL) != 0) {
            return 2;
        }
    }
    for (i = 0; i < threads; i++) {
        pthread_join(tids[i], NULL);
    }

    for (i = 0; i < KINDS; i++) {
        printf("%s%s %lu", i ? " " : "", kind_names[i], totals[i]);
    }
    printf("\n");
    return 0;
}
