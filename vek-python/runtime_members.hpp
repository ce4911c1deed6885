// The members of a VekRuntime object, in declaration order (built and released in that order).
#pragma once

#include <memory>

#include "vek-base/async/sync.hpp"
#include "vek-base/mutex.hpp"
#include "vek-browser/browser_session.hpp"
#include "vek-engine/runtime.hpp"
#include "vek-memgine/shared.hpp"
#include "vek-python/runtime_object.hpp"

namespace vek::inference {
class InferenceEngine;
}

namespace vek::py {

struct RuntimeMembers {
  // The executor runtime: state, tools, policies, event log and the rest; no engines attached.
  std::shared_ptr<engine::Runtime> runtime = std::make_shared<engine::Runtime>();
  // The memory engine, default settings, no inference service: every memory method locks it
  // for the whole of its engine work.
  memgine::SharedMemgine memory;
  // Filled at most once, by the first method that needs the inference engine; never replaced.
  Mutex inference_mutex;
  std::shared_ptr<inference::InferenceEngine> inference_engine GUARDED_BY(inference_mutex);
  // Keeps the proposals of one object apart: execute_proposal holds it for a whole run.
  async::Mutex execution_lock;
  // The object's headless browser, launched by the first browser_run.
  browser::BrowserSlot browser;
};

// The object's inference engine, built on first use on the calling thread (with the interpreter
// lock held, before any wait); concurrent first calls build it once, later calls share it.
std::shared_ptr<inference::InferenceEngine> inference_engine(RuntimeMembers& m);

}  // namespace vek::py
