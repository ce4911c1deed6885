// The per-thread runtime role.
#include "vek-base/async/thread_role.hpp"

namespace vek::async {

namespace {
// Each thread has its own copy, starting as none; the scope object's constructor and destructor
// are what change it here.
thread_local ThreadRole tls_role = ThreadRole::none;
}

ThreadRole current_thread_role() { return tls_role; }

// The old role is saved before the body overwrites it, so nested scopes restore outward one by
// one.
ScopedThreadRole::ScopedThreadRole(ThreadRole role) : previous_(tls_role) { tls_role = role; }
ScopedThreadRole::~ScopedThreadRole() { tls_role = previous_; }

}  // namespace vek::async
