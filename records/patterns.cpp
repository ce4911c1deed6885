// Reading the swarm pattern's mode argument.
#include "records/patterns.hpp"

#include <fmt/format.h>

namespace vek::records {

// Wraps the bare mode in quotes and reads it as JSON, so parallel becomes "parallel" and the
// SwarmMode name table alone decides what is accepted.
Result<SwarmMode> read_swarm_mode(std::string_view mode) {
  std::string doc;
  doc.reserve(mode.size() + 2);
  doc.push_back('"');
  doc.append(mode);
  doc.push_back('"');
  auto r = json::read_text<SwarmMode>(doc);
  if (!r) return std::unexpected(Error(fmt::format("invalid mode '{}': {}", mode, r.error().text()), ErrorKind::value));
  return *r;
}

}  // namespace vek::records
