// Whole-process runs, for the benchmarks that time programs.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Runs `args` (the program first) in `dir` with standard output, and
// standard error too when `quiet_errors`, sent to /dev/null, and waits for
// it.  Returns its wall time in seconds; exits naming `who` when the
// program cannot be run or fails.
inline double run_in(const char* who, const std::string& dir, const std::vector<std::string>& args,
                     bool quiet_errors) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    if (quiet_errors) dup2(devnull, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: %s failed (status %d)\n", who, args[0].c_str(), status);
    std::exit(1);
  }
  return s;
}

// Peak resident memory (MiB) of a child process that runs `f`; exits
// naming `who` when the child fails.
template <typename F>
double child_peak_mib(const char* who, F f) {
  const pid_t pid = fork();
  if (pid == 0) {
    f();
    _exit(0);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: child failed\n", who);
    std::exit(1);
  }
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace bench
