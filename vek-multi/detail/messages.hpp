// Every text the multi-agent patterns build: their prompts and their error texts, in one place.
#pragma once

namespace vek::multi::msg {

// ---- prompts ----
inline constexpr const char* kPriorFindings = "{}\n\nPrior agents' findings:\n{}";
// Filled with "writer" this gives "writer_critique", a name distinct from that of the agent
// itself.
inline constexpr const char* kCriticName = "{}_critique";
// The placeholders are positional: a leading text, the original task, then the other answers.
// Swapping two arguments would still format without an error.
inline constexpr const char* kCriticPrompt =
    "{}\n\nOriginal task: {}\n\nOther agents' answers:\n{}\n\nCritique these answers and provide your improved "
    "response.";
inline constexpr const char* kSynthesisPrompt =
    "Original task: {}\n\nAgent outputs:\n{}\n\nSynthesize these into a single coherent answer.";
inline constexpr const char* kNoAnswer = "[no agent produced an answer]";
inline constexpr const char* kSection = "## {}\n{}";
// The round number stands between the task and the results. The prompt asks for the exact word
// APPROVED, so a check of the reply must agree with this spelling.
inline constexpr const char* kReview =
    "Original task: {}\n\nRound {} results:\n{}\n\nReview these results. If they are satisfactory, respond with "
    "APPROVED followed by a final summary. Otherwise, provide specific feedback for improvement.";
inline constexpr const char* kFeedbackInput = "{}\n\nSupervisor feedback from round {}:\n{}";
inline constexpr const char* kMaxRounds = "[max supervision rounds reached] {}";
// Joins two parts with an underscore: "map" and 2 give "map_2".
inline constexpr const char* kMapperName = "{}_{}";
inline constexpr const char* kMapperInput = "{}\n\nProcess this item: {}";
// The number of results comes before their text.
inline constexpr const char* kReducerInput =
    "Original task: {}\n\nResults from {} sub-agents:\n{}\n\nCombine these into a single coherent result.";
inline constexpr const char* kVoteInput = "Task: {}\n\nVotes:\n{}\n\nPick the best answer or synthesize a consensus.";

// ---- errors ----
inline constexpr const char* kSwarmError = "swarm error: {}";
// The failure helper in entry.cpp fills the one placeholder at run time, for example "pipeline
// error: agent 'a' failed: timeout".
inline constexpr const char* kPipelineError = "pipeline error: {}";
inline constexpr const char* kSupervisorError = "supervisor error: {}";
inline constexpr const char* kVoteError = "vote error: {}";
inline constexpr const char* kUnknownMapper = "unknown";

}  // namespace vek::multi::msg
