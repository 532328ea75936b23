/* Times whole processes in interleaved rounds: each round starts every
 * command once, in order, and waits for it. Interleaving spreads the
 * machine's noise evenly over the commands.
 *
 *   interleave ROUNDS STDIN_FILE COMMAND [COMMAND...]
 *
 * Each COMMAND is one program path (no arguments); standard input comes from
 * STDIN_FILE, standard output goes to /dev/null, the environment is this
 * process's. Prints one line per command: its median time in microseconds,
 * and the median over rounds of its time divided by the first command's. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int count) {
  qsort(values, count, sizeof *values, compare);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static double run(const char* program, const char* input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {(char*)program, NULL};
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  if (posix_spawn(&pid, program, &actions, NULL, argv, environ) != 0) {
    perror(program);
    exit(2);
  }
  int status;
  waitpid(pid, &status, 0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status)) {
    fprintf(stderr, "%s ended abnormally\n", program);
    exit(2);
  }
  return (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: interleave ROUNDS STDIN_FILE COMMAND...\n");
    return 2;
  }
  int rounds = atoi(argv[1]), commands = argc - 3;
  double* times = calloc((size_t)rounds * commands, sizeof *times);
  double* column = calloc((size_t)rounds, sizeof *column);
  for (int c = 0; c < commands; ++c) run(argv[3 + c], argv[2]); /* warm the caches */
  for (int r = 0; r < rounds; ++r)
    for (int c = 0; c < commands; ++c) times[r * commands + c] = run(argv[3 + c], argv[2]);
  for (int c = 0; c < commands; ++c) {
    for (int r = 0; r < rounds; ++r) column[r] = times[r * commands + c];
    double own = median(column, rounds);
    for (int r = 0; r < rounds; ++r) column[r] = times[r * commands + c] / times[r * commands];
    printf("%s %.1f %.3f\n", argv[3 + c], own, median(column, rounds));
  }
  return 0;
}
