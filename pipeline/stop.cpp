/*
 * Stores the stop signal's number, then signals each thread registered by a Blocking object so
 * that its waiting system call returns with EINTR.
 */
#include "pipeline/stop.h"

#include <signal.h>

#include <algorithm>

namespace aod::pipeline {

namespace {
extern "C" void wake(int) {}
}  // namespace

void CancelFlag::request(int signal_number) {
  signal_.store(signal_number, std::memory_order_relaxed);
  interrupt_blocked();
}

void CancelFlag::enable_io_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = wake;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the interrupted call returns EINTR
  sigaction(kWakeSignal, &sa, nullptr);
  io_interrupts_ = true;
}

void CancelFlag::interrupt_blocked() {
  // Without the handler installed, SIGUSR1 would by default end the process.
  if (!io_interrupts_) return;
  // Threads leave the list under this lock, so a listed handle still belongs to a running thread
  // while it is signalled.
  const std::lock_guard<std::mutex> lock(m_);
  for (const pthread_t t : blocked_) pthread_kill(t, kWakeSignal);
}

CancelFlag::Blocking::Blocking(CancelFlag* flag) : flag_(flag) {
  if (flag_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(flag_->m_);
  flag_->blocked_.push_back(pthread_self());
}

CancelFlag::Blocking::~Blocking() {
  if (flag_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(flag_->m_);
  // Nested Blocking objects list a thread twice; each removes one entry.
  const auto it = std::find_if(flag_->blocked_.begin(), flag_->blocked_.end(),
                               [](pthread_t t) { return pthread_equal(t, pthread_self()) != 0; });
  if (it != flag_->blocked_.end()) flag_->blocked_.erase(it);
}

}  // namespace aod::pipeline
