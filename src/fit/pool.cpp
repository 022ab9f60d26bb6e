// The fit's pool of worker threads: blocks handed out one at a time from a
// shared counter tagged with the run, the caller waiting for the last block
// of each run (not for workers that wake too late to take one).
#include "pool.hpp"

#include <new>
#include <system_error>

namespace fit {

Pool::Pool(std::size_t threads, const std::atomic<bool>* cancel) : cancel_(cancel) {
  if (threads < 2) return;
  // An exception leaving the constructor would destroy joinable threads, which terminates the
  // program; caught here, the threads already started stay in workers_ for the destructor to join.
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
    // Set under the mutex so that a worker between testing its wait condition and going to sleep
    // cannot miss the wake-up.
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : workers_) t.join();
}

namespace {
// Generation 3 with block 5 next is stored as (3 << 32) + 5, so one compare-exchange checks the
// run and claims the block together.
constexpr unsigned GENERATION_SHIFT = 32;
constexpr std::uint64_t INDEX_MASK = (std::uint64_t{1} << GENERATION_SHIFT) - 1;
}  // namespace

void Pool::take_blocks(std::uint64_t generation, Task task, std::size_t blocks) {
  std::uint64_t state = next_.load(std::memory_order_acquire);
  for (;;) {
    if ((state >> GENERATION_SHIFT) != (generation & INDEX_MASK)) return;
    const std::uint64_t b = state & INDEX_MASK;
    // Tested before the increment, so the index stops at `blocks` and cannot carry into the
    // generation half.
    if (b >= blocks) return;
    // A failed exchange reloads `state`, so the generation and the range are both tested again
    // before another try.
    if (!next_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      continue;
    }
    // After a failure the remaining blocks are still claimed and counted, only not run; otherwise
    // finished_ would never reach `blocks` and run() would wait forever.
    if (!failed_.load(std::memory_order_acquire)) {
      try {
        stop_if_cancelled(cancel_);
        task.run(task.context, static_cast<std::size_t>(b));
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
      }
    }
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == blocks) {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
    state = next_.load(std::memory_order_acquire);
  }
}

void Pool::serve() {
  std::uint64_t seen = 0;
  for (;;) {
    Task task{nullptr, nullptr};
    std::size_t blocks = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      // Copied under the lock so that task, block count and generation belong to the same run,
      // even if the worker slept through earlier ones.
      task = task_;
      blocks = blocks_;
    }
    take_blocks(seen, task, blocks);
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
  std::uint64_t generation = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    task_ = task;
    blocks_ = blocks;
    generation = ++generation_;
    finished_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    failure_ = nullptr;
    // Stored last: the release makes the reset counters visible to whichever thread claims a block
    // of this generation.
    next_.store((generation & INDEX_MASK) << GENERATION_SHIFT, std::memory_order_release);
  }
  // As many workers as there are blocks besides the caller's first.
  if (blocks - 1 >= workers_.size()) {
    // With 3 workers, 8 blocks wake all; with 7 workers, 3 blocks wake two.
    start_.notify_all();
  } else {
    for (std::size_t k = 1; k < blocks; ++k) start_.notify_one();
  }
  take_blocks(generation, task, blocks);
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returning only once each block is counted keeps the task's context alive while any block
    // uses it.
    done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == blocks; });
    failure = failure_;
    failure_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void side_by_side(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  // One slot per task, so the threads record failures without a lock.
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
