#pragma once
// One long-lived thread on which a backend evaluates its model.
//
// llama.cpp's CPU code keeps its worker threads per calling thread: the first
// evaluation a thread asks for starts that thread's workers, which costs more
// than evaluating a token (about 15 ms with two threads on a 300M-parameter
// model). Requests arrive on threads of their own, so without this every
// answer's first token would pay it. Handing every evaluation to this one
// thread starts the workers once.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvel::runtime {

class ComputeThread {
 public:
  // Starts the thread; it waits for work.
  ComputeThread();
  // Lets a running job finish, then ends the thread.
  ~ComputeThread();
  ComputeThread(const ComputeThread&) = delete;
  ComputeThread& operator=(const ComputeThread&) = delete;

  // Runs `job` on the thread and returns once it is done; what the job throws
  // is thrown here. Callers on several threads take turns. A job that itself
  // calls run() runs the inner job at once, on the same thread.
  void run(const std::function<void()>& job);

  // True on the thread itself.
  bool is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void serve();

  std::mutex turn_;  // one caller at a time
  std::mutex m_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr error_;
  bool done_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quorvel::runtime
