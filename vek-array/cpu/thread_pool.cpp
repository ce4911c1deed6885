// The kernel thread pool: persistent workers that take a job's chunks from per-thread shares.
#include "vek-array/cpu/detail/thread_pool_for_tests.hpp"
#include "vek-array/cpu/thread_pool.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "vek-base/mutex.hpp"
#include "vek-base/processors.hpp"

namespace vek::array::cpu {
namespace {

thread_local bool t_in_chunk = false;

std::atomic<void (*)()> g_wake_hook{nullptr};  // see testing::set_worker_wake_hook

constexpr int kYieldEvery = 64;  // pauses of a spin between offers of the core

// The trail the next job started on this thread takes along.
struct Trail {
  TrailFn fn = nullptr;
  const void* ctx = nullptr;
  uint32_t ends = 0;  // end_trails calls before the job started: any later one stops the trail
};
thread_local Trail t_next_trail;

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

// One step of a spin that waits for another of the pool's threads: now and then the core is
// offered to whatever else waits for it. On a loaded host that is often the very thread the
// spinner waits for, sharing its core; when nothing else waits the yield returns at once.
inline void spin_step(int i) {
  if (i % kYieldEvery == kYieldEvery - 1) {
    sched_yield();
  } else {
    pause();
  }
}

// One job at a time lives in the pool's slot. Handing it over takes no lock and no shared
// counter: every cross-core step costs a cache-line transfer (hundreds of nanoseconds on a
// virtual machine), so each participant writes only lines of its own.
//
// - The job's fields alternate between two slots by epoch: the caller writes the next epoch's
//   slot, then the epoch. A worker that reads epoch e's slot and finds the epoch still e
//   afterwards holds that job's fields, since the slot is rewritten only from epoch e + 1 on.
// - Participant i owns the i-th contiguous run of the job's chunks. Its share's word holds the
//   epoch it was last claimed under and what is left of the run, as offsets from its front and
//   its back; the run's bounds follow from the job, so the first claimant of an epoch, owner or
//   not, starts it. The owner takes chunks from the front, the others from the back. A claim
//   under an epoch older than the word's fails, and once a job is complete every claim under
//   its epoch fails, so a worker that was held up never runs a chunk of a finished job.
// - Each participant publishes the chunks it ran, tagged with the epoch, on its own line; the
//   job is complete when the tagged counts add up.
class Pool {
 public:
  using Fn = std::function<void(int64_t, int64_t)>;

  Pool() {
    MutexLock run(run_mu_);
    start(default_threads());
  }
  ~Pool() { stop(); }

  // The CPUs this process may run on (a `taskset` or container limit counts), so the pool never
  // has more workers than cores to run them.
  static int default_threads() { return static_cast<int>(usable_processors()); }

  int threads() const { return threads_.load(); }

  void end_trails() {
    t_next_trail = Trail{};
    trail_ends_.fetch_add(1);
    while (trailing_.load() > 0) pause();
  }

  void resize(int n) {
    n = std::max(1, n);
    MutexLock run(run_mu_);
    stop();
    start(n);
  }

  // For tests: the epoch moved to `epoch`, as if jobs had run, with the workers restarted.
  void set_epoch(uint32_t epoch) {
    MutexLock run(run_mu_);
    const int n = threads_.load();
    stop();
    slot_.epoch.store(epoch);
    start(n);
  }

  void run(int64_t n, int64_t grain, const Fn& fn) {
    const Trail trail = std::exchange(t_next_trail, Trail{});
    if (n <= 0) return;
    grain = std::max<int64_t>(1, grain);
    const int64_t chunks = (n + grain - 1) / grain;
    MutexLock run(run_mu_, std::defer_lock);
    // Chunk numbers and counts travel in 32 bits of a word.
    if (chunks == 1 || chunks > kMaxChunks || threads_.load() == 1 || t_in_chunk || !run.try_lock()) {
      serial(n, grain, fn);
      return;
    }
    const Job job = publish(n, grain, chunks, fn, Trail{trail.fn, trail.ctx, trail_ends_.load()});
    work(0, job);
    // Until the others are done, this thread loads its own share of what comes next: its
    // serial work before that would leave it the one participant starting cold.
    if (trail.fn != nullptr && !complete(job)) {
      const std::pair<const Pool*, const Job*> running{this, &job};
      trail.fn(trail.ctx, 0, job.parts, TrailStop(&job_complete, &running));
    }
    wait_done(job);
  }

 private:
  static constexpr int kSpins = 4000;
  static constexpr int64_t kMaxChunks = INT32_MAX;
  static constexpr int64_t kMaxTwoEnded = 0x7fff;
  static constexpr uint32_t kRetagEpochs = uint32_t{1} << 30;

  // A job's fields as one participant read them, under `epoch`.
  struct Job {
    uint32_t epoch = 0;
    const Fn* fn = nullptr;
    int64_t n = 0, grain = 1, chunks = 0, parts = 1;
  };

  struct alignas(64) Line {
    std::atomic<uint64_t> word{0};  // epoch << 32 | a count
  };

  static uint64_t tagged(uint32_t epoch, int64_t count) { return uint64_t{epoch} << 32 | static_cast<uint32_t>(count); }
  static uint32_t tag_of(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
  static int64_t count_of(uint64_t word) { return static_cast<int64_t>(word & 0xffffffffu); }

  static void serial(int64_t n, int64_t grain, const Fn& fn) {
    bool was = t_in_chunk;
    t_in_chunk = true;
    for (int64_t b = 0; b < n; b += grain) fn(b, std::min(n, b + grain));
    t_in_chunk = was;
  }

  // The previous job must be complete.
  Job publish(int64_t n, int64_t grain, int64_t chunks, const Fn& fn, const Trail& trail) REQUIRES(run_mu_) {
    const Job job{slot_.epoch.load(std::memory_order_relaxed) + 1, &fn, n, grain, chunks, static_cast<int64_t>(shares_.size())};
    if (job.epoch - retagged_at_ >= kRetagEpochs) retag(job.epoch);
    Fields& f = slot_.fields[job.epoch % 2];
    f.fn.store(&fn, std::memory_order_relaxed);
    f.n.store(n, std::memory_order_relaxed);
    f.grain.store(grain, std::memory_order_relaxed);
    TrailFields& t = trails_[job.epoch % 2];
    t.fn.store(trail.fn, std::memory_order_relaxed);
    t.ctx.store(trail.ctx, std::memory_order_relaxed);
    t.ends.store(trail.ends, std::memory_order_relaxed);
    slot_.epoch.store(job.epoch, std::memory_order_release);
    if (sleepers_.load() > 0) futex_wake_all(slot_.epoch);
    return job;
  }

  // Tags are 32 bits and wrap: a share no job touched for 2^32 epochs would pass for one claimed
  // under the new epoch, and its stale count would skip chunks. Every 2^30 epochs each line is
  // stamped with the epoch just finished, used up, which no claim of that epoch can take, and
  // which is newer than the epoch of any worker still held up in an older job.
  // The previous job must be complete.
  void retag(uint32_t epoch) REQUIRES(run_mu_) {
    for (Line& s : shares_) s.word.store(tagged(epoch - 1, kMaxChunks));
    for (Line& d : dones_) d.word.store(tagged(epoch - 1, 0));
    retagged_at_ = epoch;
  }

  // The job under the current epoch; false when the epoch moved while its fields were read.
  bool read_job(Job& job) const {
    const uint32_t e = slot_.epoch.load(std::memory_order_acquire);
    const Fields& f = slot_.fields[e % 2];
    job.fn = f.fn.load(std::memory_order_relaxed);
    job.n = f.n.load(std::memory_order_relaxed);
    job.grain = f.grain.load(std::memory_order_relaxed);
    job.chunks = (job.n + job.grain - 1) / job.grain;
    job.parts = static_cast<int64_t>(shares_.size());
    std::atomic_thread_fence(std::memory_order_acquire);
    job.epoch = e;
    return slot_.epoch.load(std::memory_order_relaxed) == e;
  }

  // The next chunk of share `i` under the job's epoch, from its front for its owner and from its
  // back for the others, or -1 when the share is used up or has moved on to a later job. The
  // owner's first chunks are the ones its trail loaded, and its stream through them goes on
  // unbroken; a thread helping out starts a stream of its own at the far end.
  int64_t claim(int64_t i, const Job& job, bool owner) {
    const int64_t begin = job.chunks * i / job.parts, end = job.chunks * (i + 1) / job.parts;
    // Front and back offsets take 16 bits each; a longer share is taken from its front alone.
    const bool two_ends = end - begin <= kMaxTwoEnded;
    std::atomic<uint64_t>& word = shares_[static_cast<size_t>(i)].word;
    uint64_t w = word.load(std::memory_order_relaxed);
    for (;;) {
      int64_t front = 0, back = end - begin;
      if (tag_of(w) == job.epoch) {
        const int64_t c = count_of(w);
        front = two_ends ? c & 0xffff : c;
        if (two_ends) back = std::min(back, c >> 16);
      } else if (static_cast<int32_t>(tag_of(w) - job.epoch) > 0) {
        return -1;
      }
      if (front >= back) return -1;
      const bool from_back = two_ends && !owner;
      const int64_t taken = from_back ? back - 1 : front;
      const int64_t left = two_ends ? (from_back ? front | (back - 1) << 16 : (front + 1) | back << 16) : front + 1;
      if (word.compare_exchange_weak(w, tagged(job.epoch, left), std::memory_order_acquire, std::memory_order_relaxed)) {
        return begin + taken;
      }
    }
  }

  // Chunks until none is left: participant `self`'s own share first, then what is left of the
  // others', each from its front; then how many it ran, on the participant's own line.
  void work(int64_t self, const Job& job) {
    t_in_chunk = true;
    int64_t finished = 0;
    for (int64_t k = 0; k < job.parts; ++k) {
      const int64_t i = (self + k) % job.parts;
      for (int64_t c = claim(i, job, k == 0); c >= 0; c = claim(i, job, k == 0)) {
        const int64_t b = c * job.grain;
        (*job.fn)(b, std::min(job.n, b + job.grain));
        ++finished;
      }
    }
    t_in_chunk = false;
    if (finished == 0) return;
    // Sequentially consistent with the caller's going to sleep: either it sees this count, or
    // this worker sees that it sleeps.
    dones_[static_cast<size_t>(self)].word.store(tagged(job.epoch, finished));
    if (caller_sleeps_.load() && complete(job)) {
      completions_.fetch_add(1);
      futex_wake_all(completions_);
    }
  }

  // The job's trail, read once the worker's part is done (off the job's path, so it has lines of
  // its own); false when there is none or the epoch has moved on, which would stop it anyway.
  bool read_trail(const Job& job, Trail& trail) const {
    const TrailFields& t = trails_[job.epoch % 2];
    trail = {t.fn.load(std::memory_order_relaxed), t.ctx.load(std::memory_order_relaxed), t.ends.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    return trail.fn != nullptr && slot_.epoch.load(std::memory_order_relaxed) == job.epoch;
  }

  // Counted in before the stop is first read, so end_trails either waits for this worker or
  // this worker sees the trails ended, against the count the job started with.
  void run_trail(int64_t self, const Job& job, const Trail& trail) {
    trailing_.fetch_add(1);
    const TrailStop stop(&slot_.epoch, job.epoch, &trail_ends_, trail.ends);
    if (!stop() && !quit_.load()) trail.fn(trail.ctx, self, job.parts, stop);
    trailing_.fetch_sub(1);
  }

  static bool job_complete(const void* running) {
    const auto& [pool, job] = *static_cast<const std::pair<const Pool*, const Job*>*>(running);
    return pool->complete(*job);
  }

  bool complete(const Job& job) const {
    int64_t finished = 0;
    for (const Line& d : dones_) {
      const uint64_t w = d.word.load();
      if (tag_of(w) == job.epoch) finished += count_of(w);
    }
    return finished == job.chunks;
  }

  // The other chunks usually finish within microseconds of the caller's last one: spin before
  // sleeping, as the workers do.
  void wait_done(const Job& job) {
    for (int i = 0; i < kSpins; ++i) {
      if (complete(job)) return;
      spin_step(i);
    }
    caller_sleeps_.store(true);
    for (;;) {
      const uint32_t seen = completions_.load();
      if (complete(job)) break;
      futex_wait(completions_, seen);
    }
    caller_sleeps_.store(false);
  }

  // `seen`: the epoch when the pool started the thread, so a stop right after the start is
  // not missed.
  void worker(int64_t self, uint32_t seen) {
    for (;;) {
      // Spin briefly before sleeping: kernels come in quick succession during a forward pass,
      // and waking a sleeping thread costs more than a small kernel.
      for (int i = 0; i < kSpins && slot_.epoch.load(std::memory_order_acquire) == seen; ++i) spin_step(i);
      if (slot_.epoch.load() == seen && !quit_.load()) {
        sleepers_.fetch_add(1);
        futex_wait(slot_.epoch, seen);
        sleepers_.fetch_sub(1);
      }
      if (quit_.load()) return;
      if (auto* hook = g_wake_hook.load(std::memory_order_relaxed)) hook();
      Job job;
      while (!read_job(job)) {
        if (quit_.load()) return;
        pause();
      }
      // A stop moves the epoch with no job behind it: that slot holds a finished job's fields.
      if (quit_.load()) return;
      seen = job.epoch;
      work(self, job);
      if (Trail trail; read_trail(job, trail)) run_trail(self, job, trail);
    }
  }

  void start(int n) REQUIRES(run_mu_) {
    quit_.store(false);
    threads_.store(n);
    shares_ = std::vector<Line>(static_cast<size_t>(n));
    dones_ = std::vector<Line>(static_cast<size_t>(n));
    const uint32_t now = slot_.epoch.load();
    retag(now + 1);  // fresh lines carry the epoch just finished, whatever its value
    for (int i = 1; i < n; ++i) workers_.emplace_back([this, i, now] { worker(i, now); });
  }

  // REQUIRES: no job running.
  void stop() {
    quit_.store(true);
    slot_.epoch.fetch_add(1);
    futex_wake_all(slot_.epoch);
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  Mutex run_mu_;  // one job at a time
  std::vector<std::thread> workers_;
  std::atomic<int> threads_{1};
  std::atomic<bool> quit_{false};
  struct Fields {
    std::atomic<const Fn*> fn{nullptr};
    std::atomic<int64_t> n{0}, grain{1};
  };
  // The epoch and both jobs' fields share one line, so a worker that sees the epoch move has
  // the fields with it.
  struct alignas(64) Slot {
    std::atomic<uint32_t> epoch{0};  // bumped for every job and for stopping
    Fields fields[2];                // epoch e's job is in fields[e % 2]
  };
  Slot slot_;
  struct alignas(64) TrailFields {
    std::atomic<TrailFn> fn{nullptr};
    std::atomic<const void*> ctx{nullptr};
    std::atomic<uint32_t> ends{0};
  };
  TrailFields trails_[2];  // epoch e's trail is in trails_[e % 2]
  alignas(64) std::atomic<int> sleepers_{0};  // workers waiting on slot_.epoch
  alignas(64) std::atomic<int> trailing_{0};     // workers inside a trail
  std::atomic<uint32_t> trail_ends_{0};          // bumped by end_trails
  alignas(64) std::atomic<bool> caller_sleeps_{false};
  std::atomic<uint32_t> completions_{0};  // bumped when a sleeping caller's job completes
  std::vector<Line> shares_;  // one per participant: the caller is 0, worker i is i
  std::vector<Line> dones_;   // chunks each participant ran, tagged with the job's epoch
  uint32_t retagged_at_ GUARDED_BY(run_mu_) = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: kernels may run during static teardown
  return *p;
}

}  // namespace

bool TrailStop::operator()() const {
  if (done_ != nullptr) return done_(word_);
  return static_cast<const std::atomic<uint32_t>*>(word_)->load(std::memory_order_relaxed) != epoch_ ||
         static_cast<const std::atomic<uint32_t>*>(end_word_)->load() != ends_;
}

void trail_next_job(TrailFn fn, const void* ctx) { t_next_trail = Trail{fn, ctx}; }
void end_trails() { pool().end_trails(); }

namespace testing {
void set_pool_epoch(uint32_t epoch) { pool().set_epoch(epoch); }
void set_worker_wake_hook(void (*hook)()) { g_wake_hook.store(hook); }
}  // namespace testing

int num_threads() { return pool().threads(); }
void set_num_threads(int n) { pool().resize(n); }

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  pool().run(n, grain, fn);
}

}  // namespace vek::array::cpu
