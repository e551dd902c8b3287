/* A plain libmosquitto publisher, the peer the client's publish rate is
 * measured beside: N messages of S bytes at QoS Q on one topic, as fast as
 * libmosquitto's own loop sends them, in one thread (mosquitto_publish
 * writes at once without a loop thread; mosquitto_loop reads the PUBACKs and
 * releases what waits behind the in-flight window).
 *
 * The payload of message k is the tag, k in seven digits and "-", padded
 * with "x" to S bytes, as the load script's subscriber tallies them.
 *
 * With --wait it connects, prints "ready" and publishes once a line arrives
 * on stdin, so the caller times the publishes and not the connect. It ends
 * when every message was written (QoS 0) or acknowledged (QoS 1 and 2) and
 * prints "published N in X s". */
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "load_clock.h"

struct peer {
    long done; /* on_publish calls: written (QoS 0) or acknowledged */
    int connected;
    int refused;
};

static void on_connect(struct mosquitto *m, void *ctx, int rc) {
    struct peer *p = ctx;
    (void)m;
    if (rc == 0)
        p->connected = 1;
    else
        p->refused = 1;
}

static void on_publish(struct mosquitto *m, void *ctx, int mid) {
    (void)m;
    (void)mid;
    ((struct peer *)ctx)->done++;
}

static void usage(void) {
    fprintf(stderr,
            "usage: mqtt_peer_pub --host H --port P --qos Q --count N --size S --topic T\n"
            "                     [--inflight W] [--tag C] [--wait]\n");
    exit(2);
}

int main(int argc, char **argv) {
    const char *host = "127.0.0.1", *topic = "saltrune/load";
    int port = 1883, qos = 0, inflight = 32, wait_go = 0;
    long count = 1000, size = 100;
    char tag = 'm';
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--wait") == 0) {
            wait_go = 1;
            continue;
        }
        if (!v) usage();
        ++i;
        if (strcmp(a, "--host") == 0)
            host = v;
        else if (strcmp(a, "--port") == 0)
            port = atoi(v);
        else if (strcmp(a, "--qos") == 0)
            qos = atoi(v);
        else if (strcmp(a, "--count") == 0)
            count = atol(v);
        else if (strcmp(a, "--size") == 0)
            size = atol(v);
        else if (strcmp(a, "--topic") == 0)
            topic = v;
        else if (strcmp(a, "--inflight") == 0)
            inflight = atoi(v);
        else if (strcmp(a, "--tag") == 0)
            tag = v[0];
        else
            usage();
    }
    if (qos < 0 || qos > 2 || count < 1 || count > 9999999 || size < 9 || size > 65535 || inflight < 1 ||
        inflight > 65535 || port < 1 || port > 65535)
        usage();

    char *payloads = malloc((size_t)count * (size_t)size);
    if (!payloads) {
        fprintf(stderr, "no memory for %ld payloads\n", count);
        return 1;
    }
    for (long k = 0; k < count; ++k) {
        char *b = payloads + k * size;
        memset(b, 'x', (size_t)size);
        char head[16];
        snprintf(head, sizeof head, "%c%07ld-", tag, k);
        memcpy(b, head, 9);
    }

    mosquitto_lib_init();
    struct peer p = {0, 0, 0};
    char id[64];
    snprintf(id, sizeof id, "saltrune-peer-pub-%d", (int)getpid());
    struct mosquitto *m = mosquitto_new(id, true, &p);
    if (!m) {
        fprintf(stderr, "mosquitto_new failed\n");
        return 1;
    }
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    /* The client keeps at most its 32 queue entries in flight. */
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, inflight);
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_publish_callback_set(m, on_publish);
    int rc = mosquitto_connect(m, host, port, 60);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "connect: %s\n", mosquitto_strerror(rc));
        return 1;
    }
    const double connect_by = now_s() + 10;
    while (!p.connected) {
        if (p.refused || now_s() > connect_by) {
            fprintf(stderr, "no CONNACK from %s:%d\n", host, port);
            return 1;
        }
        rc = mosquitto_loop(m, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "loop: %s\n", mosquitto_strerror(rc));
            return 1;
        }
    }
    if (wait_go) {
        printf("ready\n");
        fflush(stdout);
        char line[16];
        if (!fgets(line, sizeof line, stdin)) return 1;
    }

    const double start = now_s();
    for (long k = 0; k < count; ++k) {
        rc = mosquitto_publish(m, NULL, topic, (int)size, payloads + k * size, qos, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "publish %ld: %s\n", k, mosquitto_strerror(rc));
            return 1;
        }
    }
    const double limit = start + 60 + (double)count * 0.01;
    while (p.done < count) {
        if (now_s() > limit) {
            fprintf(stderr, "%ld of %ld published within the limit\n", p.done, count);
            return 1;
        }
        rc = mosquitto_loop(m, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "loop: %s\n", mosquitto_strerror(rc));
            return 1;
        }
    }
    const double took = now_s() - start;
    printf("published %ld in %.6f s\n", count, took);
    fflush(stdout);
    mosquitto_disconnect(m);
    mosquitto_loop(m, 100, 1);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    free(payloads);
    return 0;
}
