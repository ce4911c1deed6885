// The kernel thread pool: persistent workers that take a job's chunks from per-thread shares.
#include "vek-array/cpu/thread_pool.hpp"

#include <cblas.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vek::array::cpu {
namespace {

thread_local bool t_in_chunk = false;

// Sleeping on a 32-bit word while it holds `seen`, and waking its sleepers: the kernel's futex,
// so a hand-off costs a system call only when someone sleeps.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One job at a time lives in the pool's slot. Handing it over takes no lock: the caller fills
// the slot, opens it and bumps `epoch_`; workers spinning on the epoch see it at once, and only
// workers that went to sleep are woken, through a futex. A worker counts itself `inside_`
// before it looks at the slot, and the caller closes the slot and waits for `inside_` to drain
// before the slot is filled again, so no worker ever reads a job that is being rewritten.
class Pool {
 public:
  Pool() { start(default_threads()); }
  ~Pool() { stop(); }

  // The CPUs this process may run on (a `taskset` or container limit counts), so the pool never
  // has more workers than cores to run them.
  static int default_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
  }

  int threads() const { return threads_.load(); }

  void resize(int n) {
    n = std::max(1, n);
    std::lock_guard<std::mutex> run(run_mu_);
    stop();
    start(n);
  }

  void run(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
    if (n <= 0) return;
    grain = std::max<int64_t>(1, grain);
    int64_t chunks = (n + grain - 1) / grain;
    std::unique_lock<std::mutex> run(run_mu_, std::defer_lock);
    if (chunks == 1 || threads_.load() == 1 || t_in_chunk || !run.try_lock()) {
      serial(n, grain, fn);
      return;
    }
    publish(n, grain, chunks, fn);
    work(0);
    wait_done();
    close();
  }

 private:
  static constexpr int kSpins = 4000;

  // The chunks of one participant's share: taken from the front by the owner first, then by
  // anyone whose own share has run out. A line of its own, so claims on one share do not slow
  // another.
  struct alignas(64) Share {
    std::atomic<int64_t> next{0};
    int64_t end = 0;
  };

  struct Job {
    const std::function<void(int64_t, int64_t)>* fn = nullptr;
    int64_t n = 0;
    int64_t grain = 1;
    int64_t chunks = 0;
    std::atomic<int64_t> done{0};
    std::atomic<uint32_t> complete{0};  // 1 once every chunk is done
    std::atomic<bool> caller_sleeps{false};
  };

  static void serial(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
    bool was = t_in_chunk;
    t_in_chunk = true;
    for (int64_t b = 0; b < n; b += grain) fn(b, std::min(n, b + grain));
    t_in_chunk = was;
  }

  // REQUIRES: run_mu_ held, the slot closed and no worker inside.
  void publish(int64_t n, int64_t grain, int64_t chunks, const std::function<void(int64_t, int64_t)>& fn) {
    job_.fn = &fn;
    job_.n = n;
    job_.grain = grain;
    job_.chunks = chunks;
    // Participant i owns the i-th contiguous run of chunks, so a kernel streaming through memory
    // walks one long range per thread and its prefetches reach chunks it will run itself.
    const auto parts = static_cast<int64_t>(shares_.size());
    for (int64_t i = 0; i < parts; ++i) {
      shares_[i].next.store(chunks * i / parts, std::memory_order_relaxed);
      shares_[i].end = chunks * (i + 1) / parts;
    }
    job_.done.store(0, std::memory_order_relaxed);
    job_.complete.store(0, std::memory_order_relaxed);
    job_.caller_sleeps.store(false, std::memory_order_relaxed);
    open_.store(true);
    epoch_.fetch_add(1);
    if (sleepers_.load() > 0) futex_wake_all(epoch_);
  }

  // The slot's chunks until none is left: participant `self`'s own share first, then what is
  // left of the others', each from its front.
  void work(int64_t self) {
    t_in_chunk = true;
    int64_t finished = 0;
    const auto parts = static_cast<int64_t>(shares_.size());
    for (int64_t k = 0; k < parts; ++k) {
      Share& share = shares_[(self + k) % parts];
      for (;;) {
        if (share.next.load(std::memory_order_relaxed) >= share.end) break;
        int64_t c = share.next.fetch_add(1);
        if (c >= share.end) break;
        int64_t b = c * job_.grain;
        (*job_.fn)(b, std::min(job_.n, b + job_.grain));
        ++finished;
      }
    }
    t_in_chunk = false;
    if (finished > 0 && job_.done.fetch_add(finished) + finished == job_.chunks) {
      job_.complete.store(1);
      if (job_.caller_sleeps.load()) futex_wake_all(job_.complete);
    }
  }

  // The other chunks usually finish within microseconds of the caller's last one: spin before
  // sleeping, as the workers do.
  void wait_done() {
    for (int i = 0; i < kSpins; ++i) {
      if (job_.complete.load(std::memory_order_acquire) != 0) return;
      pause();
    }
    job_.caller_sleeps.store(true);
    while (job_.complete.load() == 0) futex_wait(job_.complete, 0);
  }

  // REQUIRES: run_mu_ held. Afterwards no worker looks at the slot until it is opened again.
  void close() {
    open_.store(false);
    while (inside_.load() != 0) pause();
  }

  // `seen`: the epoch when the pool started the thread, so a stop right after the start is
  // not missed.
  void worker(int64_t self, uint32_t seen) {
    for (;;) {
      // Spin briefly before sleeping: kernels come in quick succession during a forward pass,
      // and waking a sleeping thread costs more than a small kernel.
      for (int i = 0; i < kSpins && epoch_.load(std::memory_order_acquire) == seen; ++i) pause();
      if (epoch_.load() == seen && !quit_.load()) {
        sleepers_.fetch_add(1);
        futex_wait(epoch_, seen);
        sleepers_.fetch_sub(1);
      }
      if (quit_.load()) return;
      seen = epoch_.load();
      inside_.fetch_add(1);
      if (open_.load()) work(self);
      inside_.fetch_sub(1);
    }
  }

  void start(int n) {
    quit_.store(false);
    threads_.store(n);
    openblas_set_num_threads(1);  // products are threaded by tiles on this pool
    shares_ = std::vector<Share>(static_cast<size_t>(n));
    const uint32_t now = epoch_.load();
    for (int i = 1; i < n; ++i) workers_.emplace_back([this, i, now] { worker(i, now); });
  }

  void stop() {
    quit_.store(true);
    epoch_.fetch_add(1);
    futex_wake_all(epoch_);
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  std::mutex run_mu_;  // one job at a time
  std::vector<std::thread> workers_;
  std::atomic<int> threads_{1};
  std::atomic<bool> quit_{false};
  Job job_;
  std::vector<Share> shares_;  // one per participant: the caller is 0, worker i is i
  std::atomic<bool> open_{false};   // whether workers may take chunks from job_
  std::atomic<uint32_t> epoch_{0};  // bumped for every job and for stopping
  std::atomic<int> inside_{0};      // workers looking at job_
  std::atomic<int> sleepers_{0};    // workers waiting on epoch_
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: kernels may run during static teardown
  return *p;
}

}  // namespace

int num_threads() { return pool().threads(); }
void set_num_threads(int n) { pool().resize(n); }

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  pool().run(n, grain, fn);
}

}  // namespace vek::array::cpu
