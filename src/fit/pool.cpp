// The fit's pool of worker threads: blocks handed out one at a time from a
// shared counter, the caller waiting for the last worker of each run.
#include "pool.hpp"

#include <new>
#include <system_error>

namespace fit {

Pool::Pool(std::size_t threads) {
  if (threads < 2) return;
  try {
    workers_.reserve(threads - 1);
    for (std::size_t k = 1; k < threads; ++k) workers_.emplace_back([this] { serve(); });
  } catch (const std::system_error&) {
    // Fewer workers than asked for: the pool runs with those it has.
  } catch (const std::bad_alloc&) {
  }
}

Pool::~Pool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void Pool::take_blocks() {
  for (;;) {
    const std::size_t b = next_.fetch_add(1, std::memory_order_relaxed);
    if (b >= blocks_) return;
    try {
      task_.run(task_.context, b);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      next_.store(blocks_, std::memory_order_relaxed);
      return;
    }
  }
}

void Pool::serve() {
  std::size_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    take_blocks();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
}

void Pool::run(std::size_t blocks, Task task) {
  if (workers_.empty() || blocks < 2) {
    for (std::size_t b = 0; b < blocks; ++b) task.run(task.context, b);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    task_ = task;
    blocks_ = blocks;
    next_.store(0, std::memory_order_relaxed);
    busy_ = workers_.size();
    failure_ = nullptr;
    ++generation_;
  }
  start_.notify_all();
  take_blocks();
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    failure = failure_;
    failure_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace fit
