#include "batch/program.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "batch/command_line.h"
#include "driver/text/shown_text.h"
#include "pipeline/stop.h"

namespace aod::batch {

int batch_main(int argc, char** argv, const BatchProgram& program) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  CommandLine cl;
  try {
    cl = parse_command_line(args);
  } catch (const UsageError& e) {
    std::cerr << kProgramName << ": " << escape_name(e.what()) << " (try --help)\n";
    return 2;
  }
  cl.options.command_line = kProgramName;
  for (const std::string_view a : args) {
    cl.options.command_line += ' ';
    cl.options.command_line += a;
  }
  if (cl.command == Command::help) {
    std::cout << usage_text();
    return 0;
  }
  if (cl.command == Command::version) {
    std::cout << version_text();
    return 0;
  }
  // Before any thread or signal mask of this process exists, which the
  // program taking over would inherit.
  if (program.hand_over != nullptr) {
    if (const std::optional<int> status = program.hand_over(cl.options, argv)) return *status;
  }

  // Interrupts are taken by a watcher thread, which asks the run to stop;
  // the run then removes its temporary output file.  Blocked here, before
  // any other thread exists, so that every thread inherits the mask.
  // SIGUSR2 is the run's own word to the watcher that it has ended.
  pipeline::CancelFlag cancel;
  cancel.enable_io_interrupts();
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigaddset(&interrupts, SIGHUP);
  sigaddset(&interrupts, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
  std::atomic<bool> finished{false};
  std::atomic<bool> watching{false};
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      watching.store(true);
      for (;;) {
        const int sig = sigwaitinfo(&interrupts, nullptr);
        if (finished.load()) return;
        if (sig > 0 && sig != SIGUSR2) {
          cancel.request(sig);
          break;
        }
      }
      // Interrupted: wake the run's blocked reads and writes until it ends
      // (one wake-up may come just before a thread enters its call).
      const timespec step{0, 10'000'000};
      while (!finished.load()) {
        cancel.interrupt_blocked();
        sigtimedwait(&interrupts, nullptr, &step);
      }
    });
  } catch (const std::system_error& e) {
    std::cerr << kProgramName << ": cannot start the thread that takes interrupts: " << e.what()
              << '\n';
    return 1;
  }

  // The run may fork (a granule is read first in a child process): not
  // while the watcher is still starting, with the thread library's locks
  // (a sanitizer's allocator among them) held in the middle of its start.
  while (!watching.load()) std::this_thread::yield();
  const int status = program.run(cl.options, std::cerr, isatty(STDERR_FILENO) == 1, &cancel);
  finished.store(true);
  pthread_kill(watcher.native_handle(), SIGUSR2);
  watcher.join();
  return status;
}

}  // namespace aod::batch
