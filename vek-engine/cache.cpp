// Cache lifetimes and entry expiry.
#include "vek-engine/cache.hpp"

namespace vek::engine {

bool CacheEntry::is_expired(MonoClock::time_point now) const {
  auto elapsed = now > stored_at ? now - stored_at : MonoClock::duration::zero();
  return elapsed > ttl;
}

boost::asio::awaitable<void> ResultCache::set_ttl(std::string name, std::chrono::nanoseconds ttl) {
  auto guard = co_await ttls_mu_.lock();
  ttls_.insert_or_assign(std::move(name), ttl);
}

boost::asio::awaitable<std::optional<std::chrono::nanoseconds>> ResultCache::ttl(std::string_view name) {
  auto guard = co_await ttls_mu_.lock();
  auto it = ttls_.find(std::string(name));
  if (it == ttls_.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace vek::engine
