/* The publisher side of the client's load run: hands prepared CMD_MQ_PUBLISH
 * requests to the client's queue as fast as the client takes them, so the
 * rate measured is the client's and not a script's.
 *
 * The frames file (written by mqtt_load.py) holds a u32 count, then that
 * many frames, each a u32 length and the bytes after the message type: the
 * first a CMD_MQ_QUE_STAT request, the others the publishes in order.
 *
 * Each step asks for the queue depth and sends as many publishes as the
 * outgoing queue has free entries: only the client frees entries, so none
 * is refused and the order holds. The answers come back on the reply queue.
 * It prints "ready", waits for a line on stdin, feeds, and prints
 * "fed N in X s, M naps". An alarm bounds the whole run. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include "load_clock.h"

struct frame {
    long mtype;
    unsigned char data[8192];
};

static void usage(void) {
    fprintf(stderr,
            "usage: mqtt_feed --to QID --reply QID --frames FILE --publish-type T --control-type T\n"
            "                 --accepted CMD [--limit S] [--nap-us U]\n");
    exit(2);
}

static void sendq(int qid, long mtype, const unsigned char *p, uint32_t n) {
    static struct frame f;
    f.mtype = mtype;
    memcpy(f.data, p, n);
    while (msgsnd(qid, &f, n, 0) != 0) {
        if (errno != EINTR) {
            perror("msgsnd");
            exit(1);
        }
    }
}

static ssize_t recvq(int qid, long mtype, struct frame *f) {
    for (;;) {
        const ssize_t n = msgrcv(qid, f, sizeof f->data, mtype, MSG_NOERROR);
        if (n >= 0) return n;
        if (errno != EINTR) {
            perror("msgrcv");
            exit(1);
        }
    }
}

int main(int argc, char **argv) {
    int to = -1, reply = -1, limit = 60, nap_us = 20;
    long publish_type = 0, control_type = 0;
    uint32_t accepted = 0;
    const char *path = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *a = argv[i], *v = argv[i + 1];
        if (strcmp(a, "--to") == 0)
            to = atoi(v);
        else if (strcmp(a, "--reply") == 0)
            reply = atoi(v);
        else if (strcmp(a, "--frames") == 0)
            path = v;
        else if (strcmp(a, "--publish-type") == 0)
            publish_type = atol(v);
        else if (strcmp(a, "--control-type") == 0)
            control_type = atol(v);
        else if (strcmp(a, "--accepted") == 0)
            accepted = (uint32_t)strtoul(v, NULL, 0);
        else if (strcmp(a, "--limit") == 0)
            limit = atoi(v);
        else if (strcmp(a, "--nap-us") == 0)
            nap_us = atoi(v);
        else
            usage();
    }
    if (to < 0 || reply < 0 || !path || publish_type <= 0 || control_type <= 0 || limit < 1 || nap_us < 0 ||
        nap_us > 999999)
        usage();

    FILE *fp = fopen(path, "rb");
    if (!fp) {
        perror(path);
        return 1;
    }
    uint32_t n = 0;
    if (fread(&n, 4, 1, fp) != 1 || n < 1) {
        fprintf(stderr, "%s: no frames\n", path);
        return 1;
    }
    unsigned char **frames = calloc(n, sizeof *frames);
    uint32_t *lens = calloc(n, sizeof *lens);
    if (!frames || !lens) return 1;
    for (uint32_t i = 0; i < n; ++i) {
        if (fread(&lens[i], 4, 1, fp) != 1 || lens[i] > sizeof(((struct frame *)0)->data) ||
            !(frames[i] = malloc(lens[i] ? lens[i] : 1)) || fread(frames[i], 1, lens[i], fp) != lens[i]) {
            fprintf(stderr, "%s: frame %u cut short\n", path, i);
            return 1;
        }
    }
    fclose(fp);

    printf("ready\n");
    fflush(stdout);
    char line[16];
    if (!fgets(line, sizeof line, stdin)) return 1;
    alarm((unsigned)limit);  /* a client that stops answering ends the run */
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);  /* a nap on a full queue lasts what it asks */

    static struct frame r;
    const double start = now_s();
    uint32_t k = 1;
    long naps = 0;
    while (k < n) {
        sendq(to, control_type, frames[0], lens[0]);
        if (recvq(reply, control_type, &r) < 12) {
            fprintf(stderr, "short CMD_MQ_QUE_STAT answer\n");
            return 1;
        }
        int16_t used, capacity;
        memcpy(&used, r.data + 8, 2);
        memcpy(&capacity, r.data + 10, 2);
        uint32_t room = used < capacity ? (uint32_t)(capacity - used) : 0;
        if (room == 0) {
            const struct timespec nap = {0, (long)nap_us * 1000};
            nanosleep(&nap, NULL);
            ++naps;
            continue;
        }
        if (room > n - k) room = n - k;
        for (uint32_t i = 0; i < room; ++i) sendq(to, publish_type, frames[k + i], lens[k + i]);
        for (uint32_t i = 0; i < room; ++i) {
            uint32_t cmd = 0;
            if (recvq(reply, publish_type, &r) >= 4) memcpy(&cmd, r.data, 4);
            if (cmd != accepted) {
                fprintf(stderr, "publish %u refused (answer 0x%x) with %u entries free\n", k + i - 1, cmd, room);
                return 3;
            }
        }
        k += room;
    }
    printf("fed %u in %.6f s, %ld naps\n", n - 1, now_s() - start, naps);
    fflush(stdout);
    return 0;
}
