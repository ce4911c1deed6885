// Starts tests/fakes/fake_hub.py on 127.0.0.1 for a C++ test and reads back the requests it
// saw. Header-only; the process ends with the object.
#pragma once

#include "tests/fakes/provider_fake.hpp"

namespace vek::testing {

// fake_hub.py with the configuration it describes; each logged request is
// {"server", "path", "range", "auth"}.
class FakeHub : public FakeServer {
 public:
  explicit FakeHub(const std::string& config_json) : FakeServer("fake_hub.py", config_json) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

}  // namespace vek::testing
