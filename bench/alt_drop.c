/* What a user could run instead of `kiv send` to an offline perch: a durable Maildir-style drop.
 * The message is written into MAILDIR/tmp, synced, renamed into MAILDIR/new and the directory
 * synced, so that it is on disk when the program returns.
 *
 *   kiv_bench_drop MAILDIR SENDER BODY
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int fail(const char* what, const char* path) {
    fprintf(stderr, "kiv_bench_drop: ");
    perror(path != NULL ? path : what);
    return 1;
}

static int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) {
            return -1;
        }
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: kiv_bench_drop MAILDIR SENDER BODY\n");
        return 2;
    }
    const char* maildir = argv[1];
    const char* sender = argv[2];
    const char* body = argv[3];

    /* The same text as kiv's frame: the sender line, then the body. */
    const size_t size = strlen("__REPLY_TO__:") + strlen(sender) + 1 + strlen(body) + 1;
    char* message = malloc(size + 1);
    if (message == NULL) {
        return fail("malloc", NULL);
    }
    snprintf(message, size + 1, "__REPLY_TO__:%s\n%s\n", sender, body);

    /* A name unique to this drop: the time and the process. */
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char name[64];
    snprintf(name, sizeof name, "%lld.%09ld.%ld.msg", (long long)now.tv_sec, now.tv_nsec,
             (long)getpid());
    char tmp_path[4096];
    char new_path[4096];
    char new_dir[4096];
    snprintf(tmp_path, sizeof tmp_path, "%s/tmp/%s", maildir, name);
    snprintf(new_path, sizeof new_path, "%s/new/%s", maildir, name);
    snprintf(new_dir, sizeof new_dir, "%s/new", maildir);

    const int fd = open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail("open", tmp_path);
    }
    if (write_all(fd, message, size) != 0 || fsync(fd) != 0) {
        return fail("write", tmp_path);
    }
    if (close(fd) != 0) {
        return fail("close", tmp_path);
    }
    if (rename(tmp_path, new_path) != 0) {
        return fail("rename", new_path);
    }
    const int dir = open(new_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) {
        return fail("fsync", new_dir);
    }
    close(dir);
    free(message);
    return 0;
}
