// Stopping a batch run on request (an interrupt or termination signal),
// promptly even while a thread waits in a read or write that may never
// return by itself: a pipe whose reader has stopped, a terminal.
#pragma once

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace aod::pipeline {

// A request to stop, shared by the run and whoever asks it to stop.
class CancelFlag {
 public:
  // Asks the run to stop with `signal_number` (nonzero), and interrupts the
  // reads and writes it is blocked in.
  void request(int signal_number);
  // The signal number of the request, or 0.
  int requested() const { return signal_.load(std::memory_order_relaxed); }

  // Lets request() interrupt blocked calls: installs a handler that does
  // nothing for kWakeSignal, without SA_RESTART, so that a read or write
  // that the signal reaches returns.  Call before any other thread starts.
  void enable_io_interrupts();
  // Interrupts every thread inside a Blocking section again: a signal sent
  // just before such a thread entered its call did not reach the call.
  void interrupt_blocked();

  // Marks the calling thread as waiting in a read or write for as long as
  // it lives.
  class Blocking {
   public:
    explicit Blocking(CancelFlag* flag);
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    CancelFlag* flag_;
  };

  static constexpr int kWakeSignal = SIGUSR1;

 private:
  std::atomic<int> signal_{0};
  bool io_interrupts_ = false;
  std::mutex m_;
  std::vector<pthread_t> blocked_;
};

// Thrown by the run when the cancel flag was raised.
class Cancelled : public std::runtime_error {
 public:
  explicit Cancelled(int signal_number)
      : std::runtime_error("interrupted"), signal(signal_number) {}
  int signal;
};

// Throws Cancelled when a stop was requested.
inline void check(const CancelFlag* cancel) {
  if (cancel != nullptr && cancel->requested() != 0) throw Cancelled(cancel->requested());
}

}  // namespace aod::pipeline
