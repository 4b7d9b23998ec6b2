/*
 * A fuzz target as a plain program: every file named on the command line, and every file
 * below a folder named there, goes through LLVMFuzzerTestOneInput once. A target reports a
 * broken promise by aborting, so a clean exit means every input was handled. This is how the
 * seed corpora and the inputs of past findings are replayed in every build, without clang's
 * fuzzing runtime. A name that does not exist is skipped with a note, so that a corpus kept
 * outside the project may be absent.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static long replayed;

static int ReplayFile(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (!file) {
        perror(path);
        return 0;
    }
    uint8_t *data = NULL;
    size_t size = 0, capacity = 0;
    for (;;) {
        if (size == capacity) {
            capacity = capacity ? capacity * 2 : 65536;
            uint8_t *grown = realloc(data, capacity);
            if (!grown) {
                fprintf(stderr, "%s: out of memory\n", path);
                free(data);
                fclose(file);
                return 0;
            }
            data = grown;
        }
        const size_t n = fread(data + size, 1, capacity - size, file);
        size += n;
        if (n == 0)
            break;
    }
    const int ok = !ferror(file);
    fclose(file);
    if (!ok) {
        perror(path);
        free(data);
        return 0;
    }
    fprintf(stderr, "replaying %s\n", path);
    LLVMFuzzerTestOneInput(data, size);
    free(data);
    ++replayed;
    return 1;
}

static int Replay(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "%s: absent, skipped\n", path);
        return 1;
    }
    if (!S_ISDIR(st.st_mode))
        return ReplayFile(path);
    struct dirent **entries;
    const int count = scandir(path, &entries, NULL, alphasort);
    if (count < 0) {
        perror(path);
        return 0;
    }
    int ok = 1;
    for (int i = 0; i < count; ++i) {
        const char *name = entries[i]->d_name;
        if (name[0] != '.') {
            char *child = malloc(strlen(path) + strlen(name) + 2);
            if (!child)
                ok = 0;
            else {
                sprintf(child, "%s/%s", path, name);
                ok &= Replay(child);
                free(child);
            }
        }
        free(entries[i]);
    }
    free(entries);
    return ok;
}

int main(int argc, char **argv)
{
    int ok = 1;
    for (int i = 1; i < argc; ++i)
        ok &= Replay(argv[i]);
    printf("%ld inputs replayed\n", replayed);
    return ok ? 0 : 1;
}
