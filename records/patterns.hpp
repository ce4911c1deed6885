// The results the swarm, vote and map-reduce patterns hand back to their caller (written only),
// and the swarm pattern's mode. Plain values, usable from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "records/agent.hpp"

namespace vek::records {

enum class SwarmMode { parallel, sequential, debate };

struct SwarmResult {
  std::string task;
  std::vector<AgentOutput> outputs;
  std::string final_summary;
};

struct VoteResult {
  std::string task;
  std::vector<AgentOutput> votes;
  std::string winner;
  double agreement_ratio = 0;  // 0.0 to 1.0
};

struct MapReduceResult {
  std::string task;
  std::vector<AgentOutput> map_outputs;
  std::string reduced_answer;
};

// Reads the swarm mode given as plain text: it is quoted as it stands (nothing escaped) and read
// as a JSON document, so a quote or backslash inside fails as that document would. A fault
// becomes "invalid mode '{mode}': {read error}".
Result<SwarmMode> read_swarm_mode(std::string_view mode);

}  // namespace vek::records

namespace vek::json {

template <>
struct Enum<records::SwarmMode> {
  static constexpr std::array<std::string_view, 3> names{"parallel", "sequential", "debate"};
};

template <>
struct Record<records::SwarmResult> {
  using T = records::SwarmResult;
  static constexpr std::string_view name = "SwarmResult";
  static auto fields() {
    return std::tuple{field("task", &T::task), field("outputs", &T::outputs), field("final_summary", &T::final_summary)};
  }
};

template <>
struct Record<records::VoteResult> {
  using T = records::VoteResult;
  static constexpr std::string_view name = "VoteResult";
  static auto fields() {
    return std::tuple{field("task", &T::task), field("votes", &T::votes), field("winner", &T::winner),
                      field("agreement_ratio", &T::agreement_ratio)};
  }
};

template <>
struct Record<records::MapReduceResult> {
  using T = records::MapReduceResult;
  static constexpr std::string_view name = "MapReduceResult";
  static auto fields() {
    return std::tuple{field("task", &T::task), field("map_outputs", &T::map_outputs),
                      field("reduced_answer", &T::reduced_answer)};
  }
};

}  // namespace vek::json
