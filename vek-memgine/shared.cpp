// Taking the runtime object's engine lock.
#include "vek-memgine/shared.hpp"

#include "vek-base/error.hpp"

namespace vek::memgine {

SharedMemgine::Guard::Guard(SharedMemgine* owner) : owner_(owner), lock_(owner->mutex_) {
  if (owner_->poisoned_) panic("called `Result::unwrap()` on an `Err` value: PoisonError {{ .. }}");
}

}  // namespace vek::memgine
