// The kernel thread pool: persistent workers that take chunks from a shared counter.
#include "vek-array/cpu/thread_pool.hpp"

#include <cblas.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vek::array::cpu {
namespace {

thread_local bool t_in_chunk = false;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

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
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->n = n;
    job->grain = grain;
    job->chunks = chunks;
    {
      std::lock_guard<std::mutex> g(mu_);
      job_ = job;
      ++generation_;
      published_.store(generation_, std::memory_order_release);
    }
    cv_.notify_all();
    work(*job);
    // The other chunks usually finish within microseconds of this thread's last one: spin
    // before sleeping, as the workers do.
    for (int i = 0; i < 4000 && job->done.load(std::memory_order_acquire) != job->chunks; ++i) pause();
    std::unique_lock<std::mutex> g(mu_);
    done_cv_.wait(g, [&] { return job->done.load() == job->chunks; });
    job_.reset();
  }

 private:
  struct Job {
    const std::function<void(int64_t, int64_t)>* fn = nullptr;
    int64_t n = 0;
    int64_t grain = 1;
    int64_t chunks = 0;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
  };

  static void serial(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
    bool was = t_in_chunk;
    t_in_chunk = true;
    for (int64_t b = 0; b < n; b += grain) fn(b, std::min(n, b + grain));
    t_in_chunk = was;
  }

  void work(Job& job) {
    t_in_chunk = true;
    int64_t finished = 0;
    for (;;) {
      int64_t c = job.next.fetch_add(1);
      if (c >= job.chunks) break;
      int64_t b = c * job.grain;
      (*job.fn)(b, std::min(job.n, b + job.grain));
      ++finished;
    }
    t_in_chunk = false;
    if (finished > 0 && job.done.fetch_add(finished) + finished == job.chunks) {
      std::lock_guard<std::mutex> g(mu_);
      done_cv_.notify_all();
    }
  }

  void worker() {
    uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<Job> job;
      // Spin briefly before sleeping: kernels come in quick succession during a forward pass,
      // and waking a sleeping thread costs more than a small kernel.
      for (int i = 0; i < 4000 && published_.load(std::memory_order_acquire) == seen; ++i) pause();
      {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return quit_ || (generation_ != seen && job_ != nullptr); });
        if (quit_) return;
        seen = generation_;
        job = job_;
      }
      work(*job);
    }
  }

  void start(int n) {
    quit_ = false;
    threads_.store(n);
    openblas_set_num_threads(1);  // products are threaded by tiles on this pool
    for (int i = 1; i < n; ++i) workers_.emplace_back([this] { worker(); });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  std::mutex run_mu_;  // one job at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::vector<std::thread> workers_;
  std::atomic<int> threads_{1};
  bool quit_ = false;
  uint64_t generation_ = 0;
  std::atomic<uint64_t> published_{0};
  std::shared_ptr<Job> job_;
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
