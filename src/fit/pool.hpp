// A small, fixed pool of worker threads that runs the blocks of the blocked
// evaluations of one fit: made when the fit starts, its threads joined when
// it ends, whatever way the fit ends. The calling thread takes blocks too,
// so a pool of N threads starts N - 1 workers. Which thread sums which block
// never changes a result: every block has its own slot of sums.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "quor.hpp"

namespace fit {

// Thrown before a block when the caller's cancellation flag is raised;
// fit::guarded turns it into Status::cancelled.
struct Cancelled {};

// The message of a cancelled call.
inline constexpr const char* CANCELLED_MESSAGE = "cancelled by the caller";

// Throws Cancelled when `cancel` is set and raised.
inline void stop_if_cancelled(const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw Cancelled{};
}

class Pool final : public quor::BlockRunner {
 public:
  // A pool of `threads` threads, the caller's included. Workers that the
  // system refuses to start are done without: the pool then has fewer
  // (threads() says how many), down to the caller alone. With `cancel`
  // set, every block first reads the flag and, once it is raised, the run
  // throws Cancelled instead of running the blocks left.
  explicit Pool(std::size_t threads, const std::atomic<bool>* cancel = nullptr);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void run(std::size_t blocks, Task task) override;
  std::size_t threads() const { return workers_.size() + 1; }

 private:
  void serve();
  // Takes blocks of generation `generation` until none is left.
  void take_blocks(std::uint64_t generation, Task task, std::size_t blocks);

  const std::atomic<bool>* cancel_ = nullptr;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  // The work in hand, written under the mutex before the workers are woken.
  Task task_{nullptr, nullptr};
  std::size_t blocks_ = 0;
  std::uint64_t generation_ = 0;
  // The next block to hand out, in the low half, beside the generation it
  // belongs to: a worker that wakes late never takes a block of a later run.
  std::atomic<std::uint64_t> next_{0};
  // Blocks of the current run finished (or skipped after a failure); the
  // caller waits for all of them, not for every worker to have woken.
  std::atomic<std::size_t> finished_{0};
  std::atomic<bool> failed_{false};
  bool stopping_ = false;
  std::exception_ptr failure_;
};

// Runs task(0) to task(count - 1) at once: the first on the calling thread,
// each other on a thread of its own (on the calling thread, after the
// others have started, when the system refuses one). Waits for all, then
// rethrows the failure of the lowest-numbered task that failed. For work
// whose pieces are fixed beforehand, so that running them at once changes
// no result.
void side_by_side(std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace fit
