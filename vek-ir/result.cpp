// Writing execution results.
#include "vek-ir/result.hpp"

namespace vek::ir {

std::string_view display_name(ActionStatus s) {
  static constexpr std::string_view names[] = {"Proposed", "Validated", "Rejected", "Executing",
                                               "Succeeded", "Failed",   "Skipped"};
  return names[static_cast<size_t>(s)];
}

std::string serialize_execution_result(const ProposalResult& r) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  json::write(w, r);
  return out;
}

}  // namespace vek::ir
