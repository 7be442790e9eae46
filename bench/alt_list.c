/* What a user could run instead of `kiv list` if each perch kept its messages in a Maildir:
 * per perch directory of KIVERY (in name order), read info.json and take its state, stat the
 * ready marker and count the files of new/; print one JSON line per perch.
 *
 *   kiv_bench_maildir_list KIVERY
 */
#define _DEFAULT_SOURCE

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int compare_names(const void* a, const void* b) {
    return strcmp(*(const char* const*)a, *(const char* const*)b);
}

/* The value of "state" in `json`, copied into `out`; "unknown" when there is none. */
static void state_of(const char* json, char* out, size_t size) {
    const char* key = strstr(json, "\"state\":\"");
    snprintf(out, size, "unknown");
    if (key == NULL) {
        return;
    }
    key += strlen("\"state\":\"");
    const char* end = strchr(key, '"');
    if (end != NULL && (size_t)(end - key) < size) {
        memcpy(out, key, (size_t)(end - key));
        out[end - key] = '\0';
    }
}

static long count_files(const char* dir_path) {
    DIR* dir = opendir(dir_path);
    if (dir == NULL) {
        return 0;
    }
    long count = 0;
    for (struct dirent* entry = readdir(dir); entry != NULL; entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

/* Some file systems leave the type of an entry unknown; a stat tells then. */
static int is_directory(const char* parent, const struct dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) {
        return entry->d_type == DT_DIR;
    }
    char path[4096];
    struct stat st;
    snprintf(path, sizeof path, "%s/%s", parent, entry->d_name);
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: kiv_bench_maildir_list KIVERY\n");
        return 2;
    }
    const char* kivery = argv[1];
    DIR* dir = opendir(kivery);
    if (dir == NULL) {
        perror(kivery);
        return 1;
    }
    size_t count = 0;
    size_t capacity = 256;
    char** names = malloc(capacity * sizeof *names);
    for (struct dirent* entry = readdir(dir); entry != NULL && names != NULL;
         entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || !is_directory(kivery, entry)) {
            continue;
        }
        if (count == capacity) {
            capacity *= 2;
            char** grown = realloc(names, capacity * sizeof *names);
            if (grown == NULL) {
                return 1;
            }
            names = grown;
        }
        names[count++] = strdup(entry->d_name);
    }
    closedir(dir);
    if (names == NULL) {
        return 1;
    }
    qsort(names, count, sizeof *names, compare_names);

    char path[4096];
    char info[65536];
    char state[64];
    for (size_t i = 0; i < count; ++i) {
        snprintf(path, sizeof path, "%s/%s/info.json", kivery, names[i]);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        ssize_t got = fd >= 0 ? read(fd, info, sizeof info - 1) : -1;
        if (fd >= 0) {
            close(fd);
        }
        info[got > 0 ? got : 0] = '\0';
        state_of(info, state, sizeof state);

        struct stat st;
        snprintf(path, sizeof path, "%s/%s/ready", kivery, names[i]);
        const int online = stat(path, &st) == 0;

        snprintf(path, sizeof path, "%s/%s/new", kivery, names[i]);
        const long pending = count_files(path);
        printf("{\"id\":\"%s\",\"pending\":%ld,\"state\":\"%s\",\"online\":%s}\n", names[i],
               pending, state, online ? "true" : "false");
        free(names[i]);
    }
    free(names);
    return fflush(stdout) == 0 ? 0 : 1;
}
