/* What a user could run instead of `kiv send` to a listening perch: connect to 127.0.0.1:PORT,
 * write one frame (a 4-byte big-endian length, then the sender line and the body) and close.
 *
 *   kiv_bench_frame PORT SENDER BODY
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: kiv_bench_frame PORT SENDER BODY\n");
        return 2;
    }
    const long port = strtol(argv[1], NULL, 10);
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "kiv_bench_frame: bad port %s\n", argv[1]);
        return 2;
    }
    const char* sender = argv[2];
    const char* body = argv[3];

    const size_t payload = strlen("__REPLY_TO__:") + strlen(sender) + 1 + strlen(body) + 1;
    char* frame = malloc(4 + payload + 1);
    if (frame == NULL || payload > UINT32_MAX) {
        return 1;
    }
    const uint32_t length = htonl((uint32_t)payload);
    memcpy(frame, &length, 4);
    snprintf(frame + 4, payload + 1, "__REPLY_TO__:%s\n%s\n", sender, body);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&addr, sizeof addr) != 0) {
        perror("kiv_bench_frame: connect");
        return 1;
    }
    const char* data = frame;
    size_t left = 4 + payload;
    while (left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n <= 0) {
            perror("kiv_bench_frame: write");
            return 1;
        }
        data += n;
        left -= (size_t)n;
    }
    if (close(fd) != 0) {
        perror("kiv_bench_frame: close");
        return 1;
    }
    free(frame);
    return 0;
}
