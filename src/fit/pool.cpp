// The fit's pool of worker threads: blocks handed out one at a time from a
// shared counter, the caller waiting for the last worker of each run.
#include "pool.hpp"

#include <new>
#include <system_error>

namespace fit {

Pool::Pool(std::size_t threads, const std::atomic<bool>* cancel) : cancel_(cancel) {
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
      stop_if_cancelled(cancel_);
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
    for (std::size_t b = 0; b < blocks; ++b) {
      stop_if_cancelled(cancel_);
      task.run(task.context, b);
    }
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

void side_by_side(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  std::vector<std::exception_ptr> failures(count);
  const auto guarded_task = [&](std::size_t i) {
    try {
      task(i);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> others;
  std::vector<std::size_t> refused;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      others.emplace_back(guarded_task, i);
    } catch (const std::system_error&) {
      refused.push_back(i);
    }
  }
  guarded_task(0);
  for (const std::size_t i : refused) guarded_task(i);
  for (std::thread& t : others) t.join();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

}  // namespace fit
