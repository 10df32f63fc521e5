// Runs one program and writes what the kernel accounted for it alone: its peak resident
// set and its CPU time.
//   kvt_bench_print_launch RESULT_FILE PROGRAM [ARGUMENTS...]
// RESULT_FILE receives "<peak kB> <user s> <system s>"; the exit code is the program's.
// A program forked from a large process and then exec'd keeps the peak of the forked image
// in its accounting; started from this small launcher instead, the peak it reports is its
// own, whichever process asked for it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RESULT_FILE PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 2;
  FILE* out = std::fopen(argv[1], "w");
  if (!out) return 2;
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  std::fprintf(out, "%ld %.6f %.6f\n", usage.ru_maxrss, seconds(usage.ru_utime), seconds(usage.ru_stime));
  std::fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
