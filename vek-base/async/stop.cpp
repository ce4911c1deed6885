// The stop flag of the job a blocking-pool thread runs.
#include "vek-base/async/stop.hpp"

namespace vek::async {

namespace {
const StopFlag kNoFlag;
// Points at the flag the running job's closure holds; never owns it.
thread_local const StopFlag* tls_flag = &kNoFlag;
}  // namespace

bool stop_requested() {
  const StopFlag& f = *tls_flag;
  return f && f->load(std::memory_order_acquire);
}

const StopFlag& job_stop_flag() { return *tls_flag; }

namespace detail {

JobStopScope::JobStopScope(const StopFlag& flag) : previous_(tls_flag) { tls_flag = &flag; }
JobStopScope::~JobStopScope() { tls_flag = previous_; }

}  // namespace detail

}  // namespace vek::async
