/* The baseline: a rewrite of DORINFO1.DEF that makes only the calls a safe
 * and durable rewrite needs (open, read, write, fsync, close, rename, and
 * the folder's fsync, without which the new name may not be on the disk when
 * it ends) and nothing else.
 * It puts argv[1] and " BAUD" before the speed line's first comma. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char block[64 * 1024];

static int write_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n <= 0)
            return -1;
        bytes += n;
        size -= (size_t)n;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    int in = open("DORINFO1.DEF", O_RDONLY);
    if (in < 0)
        return 1;
    unlink("DORINFO1.TMP");
    int out = open("DORINFO1.TMP", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (out < 0)
        return 1;

    /* Lines end at LF here: the benchmark's drop files are CR LF. */
    int lines_ended = 0, rate_written = 0;
    ssize_t n;
    while ((n = read(in, block, sizeof block)) > 0) {
        size_t from = 0;
        for (size_t at = 0; at < (size_t)n && lines_ended < 5; ++at) {
            char c = block[at];
            if (lines_ended == 4 && !rate_written) {
                if (c != ',' && c != '\r' && c != '\n') {
                    from = at + 1; /* the old rate is dropped */
                    continue;
                }
                if (write_all(out, argv[1], strlen(argv[1])) || write_all(out, " BAUD", 5))
                    return 1;
                rate_written = 1;
            }
            if (c == '\n' && ++lines_ended == 4) {
                if (write_all(out, block + from, at + 1 - from))
                    return 1;
                from = at + 1;
            }
        }
        if (write_all(out, block + from, (size_t)n - from))
            return 1;
    }
    if (n < 0 || fsync(out) || close(out) || close(in))
        return 1;
    if (rename("DORINFO1.TMP", "DORINFO1.DEF"))
        return 1;
    int folder = open(".", O_RDONLY | O_DIRECTORY);
    return folder < 0 || fsync(folder) || close(folder) ? 1 : 0;
}
