// The caches of loaded in-process backends an engine keeps between requests: one per backend
// kind, keyed by schema id, least recently used first out under a byte budget. Each loaded
// backend sits behind its own exclusive lock (`LockedBackend`), shared by the cache and by every
// request that obtained it; evicting only drops the cache's share. A cache's own lock is held
// for map and queue updates only, never while a model loads, so any thread may call any method.
// The backend lock is a thread lock: take it only on a thread that may block (the driving
// thread of a wait, a blocking-pool job), never across a suspension.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vek-base/mutex.hpp"
#include "vek-base/string_hash.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::backend {
class Qwen3Backend;
struct KokoroBackend;
struct FluxBackend;
struct LtxBackend;
}  // namespace vek::backend

namespace vek::inference {

// A loaded backend behind its own exclusive lock. A failure that unwinds through a holder
// (an exception nobody caught under the lock) poisons it, since the backend may be half
// changed; a poisoned lock is never handed out again.
template <class B>
class LockedBackend {
 public:
  class Guard {
   public:
    B* operator->() const { return &owner_->backend_; }
    B& operator*() const { return owner_->backend_; }
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), unwinding_(o.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_) owner_->poisoned_.store(true);
    }

   private:
    friend class LockedBackend;
    Guard(LockedBackend* owner, std::unique_lock<Mutex> lock) : owner_(owner), lock_(std::move(lock)) {}
    LockedBackend* owner_;
    std::unique_lock<Mutex> lock_;
    int unwinding_ = std::uncaught_exceptions();
  };

  explicit LockedBackend(B backend) : backend_(std::move(backend)) {}
  LockedBackend(const LockedBackend&) = delete;
  LockedBackend& operator=(const LockedBackend&) = delete;

  // Waits for the lock; nothing (with the lock given back) when it is poisoned.
  std::optional<Guard> lock() {
    std::unique_lock<Mutex> l(mutex_);
    if (poisoned_.load()) return std::nullopt;
    return Guard(this, std::move(l));
  }
  // Never waits, so a caller can look before queueing behind a long generation.
  bool poisoned() const { return poisoned_.load(); }

 private:
  Mutex mutex_;
  std::atomic<bool> poisoned_ = false;  // set by a holder, under mutex_
  B backend_;
};

template <class B>
using SharedBackend = std::shared_ptr<LockedBackend<B>>;
using SharedTextBackend = SharedBackend<backend::Qwen3Backend>;
using SharedSpeechBackend = SharedBackend<backend::KokoroBackend>;
using SharedImageBackend = SharedBackend<backend::FluxBackend>;
using SharedVideoBackend = SharedBackend<backend::LtxBackend>;

// The get-or-load, eviction and accounting common to every kind; the kinds below add their
// loader. A budget of 0 caches nothing.
template <class B>
class BackendCache {
 public:
  explicit BackendCache(uint64_t budget_bytes) : budget_(budget_bytes) {}
  BackendCache(const BackendCache&) = delete;
  BackendCache& operator=(const BackendCache&) = delete;

  // Drops the cache's share of `key`'s backend; an absent key changes nothing.
  void evict(std::string_view key);
  // The same, only while the cache still holds `backend` under `key` (a request that found it
  // broken must not drop a fresh reload another request made meanwhile).
  void evict_if_same(std::string_view key, const LockedBackend<B>* backend);

  uint64_t budget_bytes() const { return budget_; }
  uint64_t used_bytes() const;
  bool contains(std::string_view key) const;
  // Cached keys, least recently used first.
  std::deque<std::string> order() const;

 protected:
  template <class Load>
  InferenceResult<SharedBackend<B>> get_or_load(std::string_view key, uint64_t size, Load&& load);

 private:
  struct Entry {
    SharedBackend<B> backend;
    uint64_t size = 0;
  };
  class Lock;
  std::optional<SharedBackend<B>> lookup(std::string_view key);
  SharedBackend<B> insert(std::string_view key, uint64_t size, SharedBackend<B> fresh);
  void remove_locked(std::string_view key) REQUIRES(mutex_);

  mutable Mutex mutex_;
  mutable bool poisoned_ GUARDED_BY(mutex_) = false;
  std::deque<std::string> order_ GUARDED_BY(mutex_);  // front: least recently used
  StringMap<Entry> entries_ GUARDED_BY(mutex_);
  uint64_t used_ GUARDED_BY(mutex_) = 0;
  uint64_t budget_;
};

// Qwen3 text models (dense, mixture of experts, the text tower of a Qwen2.5-VL checkpoint).
class TextBackendCache : public BackendCache<backend::Qwen3Backend> {
 public:
  using BackendCache::BackendCache;
  // The cached backend of `key`, else `folder` loaded and cached with `size` bytes. A crash
  // inside the loader becomes "MLX backend loading panicked (possible Metal/accelerate
  // exception): {}".
  InferenceResult<SharedTextBackend> qwen3(std::string_view key, uint64_t size, const std::filesystem::path& folder);
};

// Kokoro speech synthesisers.
class SpeechBackendCache : public BackendCache<backend::KokoroBackend> {
 public:
  using BackendCache::BackendCache;
  InferenceResult<SharedSpeechBackend> kokoro(std::string_view key, uint64_t size, const std::filesystem::path& folder);
};

// Flux image pipelines.
class ImageBackendCache : public BackendCache<backend::FluxBackend> {
 public:
  using BackendCache::BackendCache;
  InferenceResult<SharedImageBackend> flux(std::string_view key, uint64_t size, const std::filesystem::path& folder);
};

// LTX audio-video pipelines.
class VideoBackendCache : public BackendCache<backend::LtxBackend> {
 public:
  using BackendCache::BackendCache;
  InferenceResult<SharedVideoBackend> ltx(std::string_view key, uint64_t size, const std::filesystem::path& folder);
};

// The bytes the budget counts for a model folder: the lengths of every "*.safetensors" file
// below it, links followed (a folder reached twice is walked once), saturating. Unreadable
// entries count nothing.
uint64_t safetensors_size_bytes(const std::filesystem::path& folder);

// Speech synthesis on a cached Kokoro backend, for a blocking-pool thread: the path of the
// WAV file written, "kokoro backend mutex poisoned", or "native TTS: {}" around the
// synthesiser's error.
InferenceResult<std::string> kokoro_synthesize_blocking(const SharedSpeechBackend& backend, std::string text,
                                                        std::string voice, std::string output_path);

}  // namespace vek::inference
