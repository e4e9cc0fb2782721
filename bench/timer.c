/* Runs commands in turn, round after round, in one folder, and prints for
 * each the median wall time of a run in microseconds and its peak memory.
 * Usage: timer ROUNDS FOLDER COMMAND... [-- COMMAND...]... */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Splits the arguments in place into NULL-ended lists, then spawns each command and waits for it,
   so that no two runs overlap. Times gather per command and are sorted after the last round. */
extern char **environ;

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    /* Gives -1, 0 or 1; a plain difference cut to int would call 0.4 and 0.9 equal. */
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    int rounds = atoi(argv[1]);
    if (chdir(argv[2]) != 0)
        return 2;

    char **commands[16];
    int count = 0;
    commands[count++] = &argv[3];
    for (int i = 3; i < argc && count < 16; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            /* The NULL ends the list before it, as posix_spawnp needs. */
            argv[i] = NULL;
            commands[count++] = &argv[i + 1];
        }
    }

    double *times = calloc((size_t)(rounds * count), sizeof *times);
    long peak[16] = {0};
    for (int round = 0; round < rounds; ++round) {
        for (int c = 0; c < count; ++c) {
            struct timespec start, end;
            struct rusage usage;
            pid_t child;
            int status;
            clock_gettime(CLOCK_MONOTONIC, &start);
            if (posix_spawnp(&child, commands[c][0], NULL, NULL, commands[c], environ) != 0)
                return 1;
            /* The usage is this child's own, not mixed with earlier runs. */
            wait4(child, &status, 0, &usage);
            clock_gettime(CLOCK_MONOTONIC, &end);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "timer: %s failed\n", commands[c][0]);
                return 1;
            }
            /* One command's times lie together for the sort: with 5 rounds, command 1's round 2
               goes to index 7. */
            times[c * rounds + round] =
                (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3;
            if (usage.ru_maxrss > peak[c])
                peak[c] = usage.ru_maxrss;
        }
    }
    for (int c = 0; c < count; ++c) {
        qsort(times + c * rounds, (size_t)rounds, sizeof *times, by_value);
        /* Of 5 sorted times this takes index 2; of 4, also index 2, the upper middle one. */
        printf("%.1f %ld\n", times[c * rounds + rounds / 2], peak[c]);
    }
    return 0;
}
