/*
 * Runs each job on one worker thread and blocks the caller until it finishes, rethrowing the job's
 * exception there. Callers take turns on turn_, then hand job_, done_ and error_ to the worker
 * under m_, with cv_ waking each side.
 */
#include "runtime/compute_thread.h"

#include <utility>

namespace quorvel::runtime {

ComputeThread::ComputeThread() : thread_([this] { serve(); }) {}

ComputeThread::~ComputeThread() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ComputeThread::run(const std::function<void()>& job) {
  // Waiting here from the worker itself would deadlock, so nested jobs run inline.
  if (is_current()) {
    job();
    return;
  }
  std::lock_guard turn(turn_);
  std::unique_lock lock(m_);
  job_ = &job;
  done_ = false;
  error_ = nullptr;
  cv_.notify_all();
  cv_.wait(lock, [&] { return done_; });
  job_ = nullptr;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void ComputeThread::serve() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || (job_ && !done_); });
    if (job_ && !done_) {
      const std::function<void()>* job = job_;
      lock.unlock();
      std::exception_ptr error;
      try {
        (*job)();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      error_ = error;
      done_ = true;
      cv_.notify_all();
      continue;
    }
    // A pending job is served before stop_ is honoured.
    if (stop_) return;
  }
}

}  // namespace quorvel::runtime
