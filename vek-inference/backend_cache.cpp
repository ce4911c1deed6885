// The backend caches: get-or-load with the load outside the cache lock, budget eviction from
// the least recently used end, the weight-size walk and the speech body run under its lock.
#include "vek-inference/detail/backend_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include "vek-base/error.hpp"
#include "vek-models/flux/flux.hpp"
#include "vek-models/kokoro/kokoro.hpp"
#include "vek-models/ltx/ltx.hpp"
#include "vek-models/qwen3/qwen3.hpp"

namespace vek::inference {

namespace fs = std::filesystem;

// The cache lock: a failure that escapes while it is held leaves the map and the queue in an
// unknown state, so every later use stops.
template <class B>
class SCOPED_CAPABILITY BackendCache<B>::Lock {
 public:
  // A constructor that throws never runs its destructor, so the mutex has to be released by hand
  // before the Panic. The poison flag is read only after locking because other threads write it
  // under the same mutex.
  explicit Lock(const BackendCache& c) ACQUIRE(c.mutex_) : cache_(c) {
    c.mutex_.lock();
    if (c.poisoned_) {
      c.mutex_.unlock();
      throw Panic("backend cache poisoned");
    }
  }
  ~Lock() RELEASE() {
    // Compares with the count taken at construction, so only an exception raised during this
    // lock's life poisons the cache. A lock taken while another exception is already unwinding
    // sees 1 both times and releases normally.
    if (std::uncaught_exceptions() > unwinding_) cache_.poisoned_ = true;
    cache_.mutex_.unlock();
  }

 private:
  const BackendCache& cache_;
  int unwinding_ = std::uncaught_exceptions();
};

namespace {

// Tests against the room left before adding, since the sum itself could wrap. With a at the
// maximum minus 1 and b = 3, the result is the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void erase_key(std::deque<std::string>& order, std::string_view key) {
  std::erase_if(order, [&](const std::string& k) { return k == key; });
}

}  // namespace

template <class B>
std::optional<SharedBackend<B>> BackendCache<B>::lookup(std::string_view key) {
  // A hit changes state: the key moves to the back of order_, where the most recently used models
  // stand. The returned shared pointer keeps the backend alive after the lock is released, even if
  // the entry is evicted.
  Lock l(*this);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  erase_key(order_, key);
  order_.emplace_back(key);
  return it->second.backend;
}

template <class B>
SharedBackend<B> BackendCache<B>::insert(std::string_view key, uint64_t size, SharedBackend<B> fresh) {
  Lock l(*this);
  // Another request loaded the same model meanwhile: both use its copy.
  if (auto it = entries_.find(key); it != entries_.end()) return it->second.backend;
  used_ = saturating_add(used_, size);
  entries_.emplace(std::string(key), Entry{fresh, size});
  order_.emplace_back(key);
  // Evicts from the front until the total fits. With a budget of 10 and A and B at 4 each, adding
  // C at 4 gives 12, so A goes and 8 remains.
  while (used_ > budget_ && !order_.empty()) {
    // The model just loaded is never evicted by its own insertion.
    if (order_.front() == key) break;
    // The name is moved out before the pop, because remove_locked takes a view and the queue's
    // string is gone by then.
    std::string oldest = std::move(order_.front());
    order_.pop_front();
    remove_locked(oldest);
  }
  return fresh;
}

// The caller must hold the Lock. An unknown key is ignored.
template <class B>
void BackendCache<B>::remove_locked(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // used_ may have been capped by saturating_add, so the subtraction is limited to keep it from
  // wrapping below zero.
  used_ -= std::min(used_, it->second.size);
  entries_.erase(it);
  erase_key(order_, key);
}

template <class B>
template <class Load>
InferenceResult<SharedBackend<B>> BackendCache<B>::get_or_load(std::string_view key, uint64_t size, Load&& load) {
  // The lock is free between lookup and insert, so a slow load does not hold up requests for other
  // models. Two requests that miss together may both load; insert then gives the later one the
  // cached backend and its own copy is dropped.
  if (auto hit = lookup(key)) return std::move(*hit);
  InferenceResult<B> loaded = load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto fresh = std::make_shared<LockedBackend<B>>(std::move(*loaded));
  // With no budget the caller becomes the sole owner, and each request loads again.
  if (budget_ == 0) return fresh;
  return insert(key, size, std::move(fresh));
}

template <class B>
void BackendCache<B>::evict(std::string_view key) {
  Lock l(*this);
  remove_locked(key);
}

template <class B>
void BackendCache<B>::evict_if_same(std::string_view key, const LockedBackend<B>* backend) {
  Lock l(*this);
  auto it = entries_.find(key);
  // Comparing the pointer as well as the key protects a newer backend loaded under the same key
  // from a caller that still holds the old one.
  if (it != entries_.end() && it->second.backend.get() == backend) remove_locked(key);
}

template <class B>
uint64_t BackendCache<B>::used_bytes() const {
  // The total is made of the sizes callers passed in at insertion, not of measured memory.
  Lock l(*this);
  return used_;
}

template <class B>
bool BackendCache<B>::contains(std::string_view key) const {
  Lock l(*this);
  // Unlike lookup, this does not count as a use and leaves the eviction order alone.
  return entries_.contains(key);
}

template <class B>
std::deque<std::string> BackendCache<B>::order() const {
  Lock l(*this);
  // Returns a copy, least recently used first, so the caller can read it without the lock.
  return order_;
}

// Explicit instantiation emits the ordinary members for other translation units. get_or_load is
// itself a template over the loader, so it is instantiated by the calls below.
template class BackendCache<backend::Qwen3Backend>;
template class BackendCache<backend::KokoroBackend>;

InferenceResult<SharedTextBackend> TextBackendCache::qwen3(std::string_view key, uint64_t size,
                                                           const fs::path& folder) {
  return get_or_load(key, size, [&]() -> InferenceResult<backend::Qwen3Backend> {
    // Turns an exception from the loader into an error result, so the caller sees a failed load
    // the same way in both cases and nothing is cached.
    try {
      return backend::load_qwen3_model(folder);
    } catch (const std::exception& e) {
      return inference_failed("MLX backend loading panicked (possible Metal/accelerate exception): {}", e.what());
    } catch (...) {
      return inference_failed("MLX backend loading panicked (possible Metal/accelerate exception): {}",
                              "unknown exception");
    }
  });
}

InferenceResult<SharedSpeechBackend> SpeechBackendCache::kokoro(std::string_view key, uint64_t size,
                                                                const fs::path& folder) {
  // An exception from this loader passes through to the caller. The load runs outside the cache
  // lock, so it does not poison the cache.
  return get_or_load(key, size, [&] { return backend::load_kokoro_model(folder); });
}

InferenceResult<SharedImageBackend> ImageBackendCache::flux(std::string_view key, uint64_t size, const fs::path& folder) {
  return get_or_load(key, size, [&] { return backend::flux_load_model(folder); });
}

InferenceResult<SharedVideoBackend> VideoBackendCache::ltx(std::string_view key, uint64_t size, const fs::path& folder) {
  return get_or_load(key, size, [&] { return backend::load_ltx_model(folder); });
}

namespace {

struct Walk {
  std::set<std::pair<dev_t, ino_t>> seen;  // folders already walked, so a cycle of links ends
  uint64_t total = 0;

  void folder(const fs::path& dir) {
    struct stat st{};
    // stat follows links, so a folder reached by two paths has the same device and inode and is
    // walked once. A folder that cannot be read adds nothing.
    if (::stat(dir.c_str(), &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      entry(it->path());
    }
  }

  void entry(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return;  // links followed; a broken one counts nothing
    if (S_ISDIR(st.st_mode)) {
      folder(p);
    } else if (p.extension() == ".safetensors") {
      total = saturating_add(total, static_cast<uint64_t>(st.st_size));
    }
  }
};

}  // namespace

uint64_t safetensors_size_bytes(const fs::path& folder) {
  Walk w;
  w.folder(folder);
  return w.total;
}

InferenceResult<std::string> kokoro_synthesize_blocking(const SharedSpeechBackend& backend, std::string text,
                                                        std::string voice, std::string output_path) {
  // The guard lives until the return, so calls on one backend run one after another.
  auto guard = backend->lock();
  if (!guard) return inference_failed("kokoro backend mutex poisoned");
  auto written = backend::synthesize_kokoro(**guard, text, voice, output_path);
  if (!written) return inference_failed("native TTS: {}", written.error().text());
  return std::move(*written);
}

}  // namespace vek::inference
