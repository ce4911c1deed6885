// Module initialisation of vek_native: the VekRuntime type, and the entry points whose bodies
// exist, in the order of the table below.
#include <array>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "vek-python/entry.hpp"
#include "vek-python/runtime_object.hpp"

namespace vek::py {

namespace {

// Builds the Python extension module from two text tables and a registry of C++ bodies.
// BodyRegistration objects fill the registry by name; the first use of entries() joins it with the
// tables, and the joined array then supplies the names, docstrings and bodies for the method and
// function definitions. A Python call lands in a trampoline that knows its index, goes on to
// dispatch, which checks self and matches the arguments, and ends in the body. Registration has to
// be finished before the module is first initialised, because the joined tables are built once.
// The type and the module are kept in globals that outlive a single import.
struct EntrySpec {
  // Serves twice: Signature::parse reads it to learn how arguments are matched, and it becomes the
  // first line of the docstring. Editing a parameter here therefore changes both what a call
  // accepts and what help() shows. The name in it must equal the name the body was registered
  // under.
  const char* signature;
  // Shown to Python users as the docstring text after the signature; the code takes no behaviour
  // from it.
  const char* description;
};

// Methods of VekRuntime, in the order the class defines them.
constexpr EntrySpec kMethods[] = {
    {"register_agent_basics($self)",
     "Register the seven built-in tools (read_file, list_dir, find_files, grep_files,\n"
     "calculate, write_file, edit_file) in this runtime's tool registry, so that\n"
     "proposals naming them pass verification; results of the five that change\n"
     "nothing are cached. A tool of the same name is replaced. Returns None."},
    {"state_set($self, key, value_json)",
     "Set state key `key` to the JSON value in `value_json` (any JSON value). The\n"
     "change is recorded in the state's history with the source \"python\".\n"
     "Returns None.\n"
     "Raises ValueError when `value_json` is not valid JSON.\n"
     "Example: rt.state_set(\"city\", '\"Lisbon\"')"},
    {"state_get($self, key)",
     "The value of state key `key` as JSON text, or \"null\" when the key is absent\n"
     "(use state_exists to tell an absent key from a stored null).\n"
     "Example: rt.state_get(\"city\") -> '\"Lisbon\"'"},
    {"state_exists($self, key)",
     "True when state key `key` holds a value (a stored null included)."},
    {"state_snapshot($self)",
     "Every state key and its value, as the JSON text of one object.\n"
     "Example: '{\"city\":\"Lisbon\",\"count\":3}'"},
    {"state_keys($self)",
     "The state keys, as a list of str."},
    {"add_fact($self, subject, body, kind, _confidence=None)",
     "Add a fact to the runtime's memory graph: `subject` is its key, `body` its text.\n"
     "`kind` \"constraint\" makes it a constraint, shown in every context that\n"
     "build_context or infer_with_context build; any other text (for example\n"
     "\"pattern\") makes a plain fact, delivered in at most one context over the\n"
     "engine's life (see build_context). `_confidence` is accepted and unused.\n"
     "Returns the number of facts afterwards (int)."},
    {"query_facts($self, query, k=None)",
     "Search the memory graph for the facts that best match `query` (keyword\n"
     "retrieval). Returns JSON text: an array of at most `k` (default 5) matches,\n"
     "best first, each {\"body\", \"confidence\", \"subject\"}. Does not mark facts as\n"
     "delivered."},
    {"fact_count($self)",
     "The number of current facts in the memory graph (int)."},
    {"build_context($self, query, model_context_window=None)",
     "Build the full 4-layer context for a query. When `model_context_window`\n"
     "is provided, dynamically sizes the assembly budget based on the model's\n"
     "context window; otherwise uses the fixed 8K default."},
    {"build_context_fast($self, query, model_context_window=None)",
     "Build context in Fast mode for latency-sensitive paths (voice, real-time).\n"
     "Skips: embedding flush, skill lookup, PPR-based scoring, known unknowns."},
    {"register_tool($self, name)",
     "Register a tool name in this runtime's tool registry, so that proposals\n"
     "calling it pass verification (an unregistered tool is a verification issue).\n"
     "The tool itself runs in the `tool_fn` given to execute_proposal. Returns None."},
    {"register_policy($self, name, rule, target=None, key=None, pattern=None, value_json=None)",
     "Register a policy that the runtime enforces on every action.\n"
     "Rule types: \"deny_tool\", \"deny_tool_param\", \"require_state\"."},
    {"set_replan_config($self, max_replans, delay_ms=None)",
     "Set replan configuration on this runtime.\n"
     "max_replans: 0 = disabled (default). delay_ms: delay between attempts."},
    {"event_count($self)", "Count of events in the runtime's execution log."},
    {"secret_put($self, key, value, service=None)", "Store a UTF-8 secret. Replaces any existing value at (service, key)."},
    {"secret_get($self, key, service=None)", "Read a UTF-8 secret. Raises if not found."},
    {"secret_delete($self, key, service=None)", "Delete a secret (idempotent)."},
    {"secret_status($self, key, service=None)", "Check if a secret exists without revealing the value."},
    {"secret_available($self)", "Is an OS secret store backend available on this host?"},
    {"permission_status($self, domain, target_bundle_id=None)",
     "The state of OS permission `domain` (one of permission_domains) as JSON text:\n"
     "{\"domain\", \"status\", \"target_bundle_id\"}; `target_bundle_id` names the target\n"
     "application of the \"automation\" domain. On Linux \"browser\" is \"granted\",\n"
     "\"mail\" \"not_applicable\" and every other domain stays \"not_determined\".\n"
     "Raises RuntimeError with JSON {\"code\": \"invalid_domain\", \"message\"} for an\n"
     "unknown domain."},
    {"permission_request($self, domain, target_bundle_id=None)",
     "Ask the OS for permission `domain`; answers as permission_status. On Linux\n"
     "nothing is asked and the status stays as permission_status gives it.\n"
     "Raises RuntimeError (JSON {\"code\", \"message\"}) for an unknown domain."},
    {"permission_explain($self, domain, target_bundle_id=None)",
     "What permission `domain` is for and how to grant it, as JSON text:\n"
     "{\"domain\", \"fix\", \"message\", \"status\", \"target_bundle_id\"}. The texts describe\n"
     "macOS settings, also on Linux.\n"
     "Raises RuntimeError (JSON {\"code\", \"message\"}) for an unknown domain."},
    {"permission_domains($self)",
     "The permission domains as JSON text: {\"domains\": [\"browser\", \"contacts\", ...]}."},
    {"accounts_list($self)",
     "The OS accounts (mail, calendar, contacts) as JSON text.\n"
     "On Linux there is no such store: the answer is\n"
     "{\"available\": false, \"accounts\": [], \"reason\": ...}, the reason naming the macOS\n"
     "framework it would use."},
    {"accounts_open($self, account_id=None)",
     "Open the system's account settings (at `account_id` when given) with the\n"
     "`open` program. On Linux there is no such pane: raises RuntimeError with\n"
     "JSON {\"code\": \"backend\", \"message\"}."},
    {"calendar_list($self)",
     "The calendars as JSON text.\n"
     "On Linux there is no such store: the answer is\n"
     "{\"available\": false, \"calendars\": [], \"reason\": ...}, the reason naming the macOS\n"
     "framework it would use."},
    {"calendar_events($self, start_rfc3339, end_rfc3339, calendar_ids=None)",
     "The events between two RFC 3339 instants (\"2026-01-01T00:00:00Z\") of\n"
     "`calendar_ids` (all when None), as JSON text.\n"
     "On Linux there is no such store: the answer is\n"
     "{\"available\": false, \"events\": [], \"reason\": ...}, the reason naming the macOS\n"
     "framework it would use.\n"
     "Raises ValueError for an unreadable instant."},
    {"contacts_containers($self)",
     "The contact containers as JSON text.\n"
     "On Linux there is no such store: the answer is\n"
     "{\"available\": false, \"containers\": [], \"reason\": ...}, the reason naming the macOS\n"
     "framework it would use."},
    {"contacts_find($self, query, limit=50, container_ids=None)",
     "At most `limit` contacts matching `query`, from `container_ids`\n"
     "(all when None), as JSON text.\n"
     "On Linux there is no such store: the answer is\n"
     "{\"available\": false, \"contacts\": [], \"reason\": ...}, the reason naming the macOS\n"
     "framework it would use."},
    {"mail_accounts($self)",
     "The mail accounts as JSON text.\n"
     "On Linux there is no such store: the answer is\n"
     "{\"available\": false, \"accounts\": [], \"reason\": ...}, the reason naming the macOS\n"
     "framework it would use."},
    {"mail_inbox($self, account_ids=None)",
     "The inbox summaries of `account_ids` (all when None) as JSON text.\n"
     "On Linux there is no such store: the answer is\n"
     "{\"available\": false, \"summaries\": [], \"reason\": ...}, the reason naming the macOS\n"
     "framework it would use."},
    {"mail_send($self, send_request_json)",
     "Send (or with \"draft_only\" save) the message of `send_request_json`:\n"
     "{\"account_id\": str, \"to\": [str], \"cc\": [str], \"bcc\": [str], \"subject\": str,\n"
     "\"body\": str, \"draft_only\": bool}. Raises RuntimeError with JSON\n"
     "{\"code\", \"message\"} when the request does not read or mail is unavailable\n"
     "(always on Linux)."},
    {"health_status($self)",
     "Whether health data can be read, as JSON text {\"available\", \"backend\",\n"
     "\"guidance\", \"paired\", \"reason\"}. On Linux \"available\" is false and the texts\n"
     "describe macOS HealthKit."},
    {"health_sleep($self, start_rfc3339, end_rfc3339)",
     "Sleep windows between two RFC 3339 instants, as JSON text.\n"
     "On Linux there is no such store: the answer is\n"
     "{\"available\": false, \"windows\": [], \"reason\": ...}, the reason naming the macOS\n"
     "framework it would use.\n"
     "Raises ValueError for an unreadable instant."},
    {"health_workouts($self, start_rfc3339, end_rfc3339)",
     "Workouts between two RFC 3339 instants, as JSON text.\n"
     "On Linux there is no such store: the answer is\n"
     "{\"available\": false, \"workouts\": [], \"reason\": ...}, the reason naming the macOS\n"
     "framework it would use.\n"
     "Raises ValueError for an unreadable instant."},
    {"health_activity($self, start_ymd, end_ymd)",
     "Daily activity between two dates \"YYYY-MM-DD\", as JSON text.\n"
     "On Linux there is no such store: the answer is\n"
     "{\"available\": false, \"days\": [], \"reason\": ...}, the reason naming the macOS\n"
     "framework it would use.\n"
     "Raises ValueError for an unreadable date."},
    {"browser_close($self)",
     "Shut down the browser session attached to this runtime. Idempotent.\n"
     "Prefer this over relying on Drop for clean teardown."},
    {"browser_run($self, script_json, width=None, height=None)",
     "Run a JSON script of browser operations against a persistent Chromium\n"
     "session attached to this runtime instance. First call lazily launches\n"
     "Chromium; subsequent calls reuse the same session so element IDs\n"
     "resolve across invocations. See `vek browse schema` for the script\n"
     "format — same shape here."},
    {"verify_proposal($self, proposal_json)",
     "Verify a proposal against this runtime's current state and registered tools.\n"
     "Returns JSON: {valid, issues, simulated_state}."},
    {"execute_proposal($self, proposal_json, tool_fn)",
     "Execute a proposal using this runtime's state, policies, and tools.\n"
     "tool_fn(name, params_json) is called for every tool call, the built-in tools'\n"
     "names included, and must return the tool's result as JSON text."},
    {"infer_stream($self, prompt, on_event, model=None, max_tokens=None, context=None, tools_json=None)",
     "Stream inference events to a Python callback.\n"
     "Callback receives JSON event strings: {type:\"text\"|\"tool_start\"|\"tool_delta\"|\"done\", ...}.\n"
     "Returns final result JSON with accumulated text + tool_calls."},
    {"ingest_skill($self, name, code, platform, persona, url_pattern, task_keywords, description, supersedes=None)",
     "Add a skill to the memory graph: `code` is what it does, run on `platform`;\n"
     "it triggers for `persona`, pages matching `url_pattern` (* matches any text)\n"
     "and tasks containing one of `task_keywords` (a list of str). `supersedes`\n"
     "names a skill it replaces. Returns the skill's node index (int)."},
    {"find_skill($self, persona, url, task, max_results=None)",
     "The skills whose trigger best matches `persona`, `url` and `task`, at most\n"
     "`max_results` (default 1), best first. Returns JSON text: an array of\n"
     "{\"code\", \"description\", \"match_score\", \"name\", \"platform\", \"stats\"}."},
    {"report_outcome($self, skill_name, outcome)",
     "Record one use of skill `skill_name`; `outcome` is \"success\" or \"fail\".\n"
     "Returns the skill's statistics as JSON text: {\"success_count\", \"fail_count\",\n"
     "\"degraded\", \"broken_for_repair\"}.\n"
     "Raises ValueError for another outcome or an unknown skill."},
    {"persist_memory($self, path)",
     "Write the current facts and skills to the file `path`: a JSON array of\n"
     "{\"body\", \"content_type\", \"kind\", \"subject\"} objects (\"kind\" is \"pattern\",\n"
     "\"constraint\" or \"skill\"), indented; missing folders are not created.\n"
     "Returns None. Raises IOError when the file cannot be written."},
    {"load_memory($self, path)",
     "Replace the memory graph with the facts and skills of the file `path` (the\n"
     "format persist_memory writes). Returns the number of elements read (int).\n"
     "Raises IOError when the file cannot be read, ValueError when it is not a JSON\n"
     "array."},
    {"consolidate($self)",
     "Run memory consolidation (\"dream\") pass.\n"
     "Returns JSON ConsolidationReport with stats on pruning, GC, embedding, and evolution.\n\n"
     "Holds the memory engine's lock for the whole consolidation and therefore keeps\n"
     "the interpreter lock: concurrent Python threads are blocked while it runs."},
    {"infer($self, prompt, model=None, max_tokens=None)", "Generate text using a local Qwen3 model. Returns plain text."},
    {"infer_tracked($self, prompt, model=None, max_tokens=None)",
     "Generate with full tracking: returns JSON with text, tool_calls, usage, and metadata."},
    {"infer_with_context($self, prompt, model=None, max_tokens=None)",
     "Generate text grounded with memory context from the memgine. Returns plain text."},
    {"infer_with_context_tracked($self, prompt, model=None, max_tokens=None)",
     "Generate text grounded with memory context, with full tracking. Returns JSON."},
    {"embed($self, texts, model=None)", "Generate embeddings for texts."},
    {"rerank($self, query, documents, model=None, top_n=None, instruction=None)",
     "Rerank candidate documents against a query using a cross-encoder\n"
     "reranker model (Qwen3-Reranker family). Returns JSON string:\n"
     "`{ranked: [{index, score, document}, ...], model_used: \"...\"}`."},
    {"classify($self, text, labels, model=None)", "Classify text against candidate labels."},
    {"prepare_speech_runtime($self)", "Prepare the managed speech runtime and return its root path."},
    {"transcribe($self, audio_path, model=None, language=None, prompt=None, timestamps=None)", "Transcribe a local audio file."},
    {"synthesize($self, text, model=None, voice=None, language=None, speed=None, output_path=None, format=None, "
     "reference_audio_path=None, reference_text=None, voice_instruction=None)",
     "Synthesize speech to a local output file.\n\n"
     "`reference_audio_path` / `reference_text` / `voice_instruction`\n"
     "are Qwen3-TTS-specific advanced controls; non-Qwen3-TTS backends\n"
     "ignore them."},
    {"list_models($self)", "List available models."},
    {"pull_model($self, name)", "Download a model."},
    {"remove_model($self, name)", "Remove a downloaded model."},
    {"list_models_unified($self)", "List all models from the unified registry (local + remote). Returns JSON array."},
    {"register_model($self, schema_json)", "Register a model by persisting its schema to ~/.vek/models.json."},
    {"route_model($self, prompt)", "Route a prompt and return the routing decision as JSON."},
    {"model_stats($self)", "Get model performance stats as JSON."},
    {"distill_skills($self, events_json)", "Distill skills from execution trace events."},
    {"ingest_distilled_skills($self, skills_json)", "Ingest distilled skills into the memory graph."},
    {"list_skills($self, domain=None)", "List all skills in the memory graph."},
    {"domains_needing_evolution($self, threshold=None)", "Get domains needing skill evolution."},
    {"repair_skill($self, skill_name)",
     "Repair a degraded skill using local inference.\n"
     "Returns the repaired code, or None if repair fails or skill isn't broken."},
    {"evolve_skills($self, events_json, domain)",
     "Evolve skills for a domain based on failed trace events.\n"
     "Returns JSON array of newly generated DistilledSkill objects and ingests them."},
};

// Module functions, in the order initialisation adds them.
constexpr EntrySpec kFunctions[] = {
    {"execute(proposal_json, tool_names, tool_fn)",
     "Verify and execute a proposal without a VekRuntime: a fresh, empty state and\n"
     "the tools named in `tool_names` (list of str). `tool_fn(name, params_json)` is\n"
     "called for every tool call and returns the tool's result as JSON text.\n"
     "Returns the execution result as JSON text, as execute_proposal:\n"
     "{\"proposal_id\", \"results\": [{\"action_id\", \"status\", \"output\",\n"
     "\"state_changes\", \"duration_ms\", \"timestamp\", ...}], \"cost\": {...}, ...}.\n"
     "Raises ValueError when `proposal_json` is not a proposal.\n"
     "See docs/formats.md for the proposal format."},
    {"verify(proposal_json, initial_state_json=None, tool_names=None, max_actions=None)",
     "Check a proposal without running it: its actions, dependencies, write\n"
     "conflicts, tools (when `tool_names` is given, a call to another tool is an\n"
     "issue) and size (`max_actions`), simulated over `initial_state_json` (a JSON\n"
     "object of state keys and values; empty when None). Returns JSON text:\n"
     "{\"conflicts\": [...], \"execution_levels\": [[\"a1\", \"a2\"], ...], \"issues\": [...],\n"
     "\"simulated_state\": {...}, \"valid\": bool}.\n"
     "Raises ValueError for unreadable proposal or state JSON.\n"
     "See docs/formats.md for the proposal format."},
    {"simulate(proposal_json, initial_state_json=None)",
     "The state a proposal would leave behind: its state writes applied over\n"
     "`initial_state_json` (a JSON object; empty when None), no tool run. Returns\n"
     "the state as JSON text of one object.\n"
     "Raises ValueError for unreadable proposal or state JSON."},
    {"optimize(proposal_json)",
     "A copy of the proposal whose actions no longer declare state dependencies on\n"
     "keys that nothing in the proposal writes, so they can run in earlier levels.\n"
     "Returns the proposal as JSON text (every member written out).\n"
     "Raises ValueError for unreadable proposal JSON."},
    {"equivalent(p1_json, p2_json)",
     "True when the two proposals leave the same simulated state, from the empty\n"
     "state and from {\"x\": 1, \"y\": 2}; tools are not run. Raises ValueError when one\n"
     "of them does not read."},
    {"register_agent_runner(agent_fn)",
     "Store a global agent runner callback.\n"
     "Replacing an existing runner is allowed; the old one is dropped."},
    {"run_swarm(mode, agents_json, task, agent_fn=None, synthesizer_json=None)",
     "Run the agents of `agents_json` (a JSON array of agent specs) on `task`.\n"
     "`mode` is \"parallel\" (all at once), \"sequential\" (one after another, each\n"
     "seeing the findings before it) or \"debate\" (a parallel round, then a round\n"
     "of critics that see the others' answers). The final summary is written by\n"
     "the agent `synthesizer_json` when given, else joins the answers.\n"
     "Each agent run calls `agent_fn(spec_json, input)`, or\n"
     "the runner of register_agent_runner, which returns an agent output as JSON\n"
     "text; calls overlap, each on a thread of its own.\n"
     "Returns JSON text: {\"task\", \"outputs\": [agent outputs], \"final_summary\"}.\n"
     "Raises RuntimeError for unreadable JSON, an unknown mode or no agent runner.\n"
     "See docs/formats.md for agent specs and outputs."},
    {"run_pipeline(stages_json, task, agent_fn=None)",
     "Pass `task` through the agents of `stages_json` (a JSON array of agent specs)\n"
     "one after another; each stage sees the task and the stages' findings so far.\n"
     "Agents run through `agent_fn` or the registered runner (see run_swarm).\n"
     "Returns JSON text: {\"task\", \"stages\": [agent outputs], \"final_answer\"}.\n"
     "Raises RuntimeError for unreadable JSON or no agent runner."},
    {"run_supervisor(workers_json, supervisor_json, task, max_rounds, agent_fn=None)",
     "Let the workers of `workers_json` (a JSON array of agent specs) answer `task`\n"
     "in rounds under the agent `supervisor_json`: a reply containing \"APPROVED\"\n"
     "ends the run (the text after \"APPROVED:\" is the final answer); any other\n"
     "reply is feedback for the next round; at most `max_rounds` rounds. Agents run\n"
     "through `agent_fn` or the registered runner (see run_swarm).\n"
     "Returns JSON text: {\"task\", \"rounds\": [[agent outputs], ...],\n"
     "\"supervisor_feedback\": [str], \"final_answer\", \"approved\": bool}.\n"
     "Raises RuntimeError for unreadable JSON, a failing supervisor or no runner."},
    {"run_map_reduce(mapper_json, reducer_json, task, items_json, agent_fn=None)",
     "Run the agent `mapper_json` once per item of `items_json` (a JSON array of\n"
     "str) on `task`, at most five at once, then the agent `reducer_json` on their\n"
     "answers. Agents run through `agent_fn` or the registered runner.\n"
     "Returns JSON text: {\"task\", \"map_outputs\": [agent outputs], \"reduced_answer\"}.\n"
     "Raises RuntimeError for unreadable JSON or no agent runner."},
    {"run_vote(agents_json, task, agent_fn=None, synthesizer_json=None)",
     "Put `task` to every agent of `agents_json` (a JSON array of agent specs) at\n"
     "once. Without `synthesizer_json` the winner is the answer given most often\n"
     "(compared trimmed and lower-cased); with it, that agent picks the winner.\n"
     "Agents run through `agent_fn` or the registered runner.\n"
     "Returns JSON text: {\"task\", \"votes\": [agent outputs], \"winner\",\n"
     "\"agreement_ratio\"}. Raises RuntimeError for unreadable JSON or no runner."},
    {"create_task(name, prompt, trigger=None, schedule=None, system_prompt=None)",
     "A new task as JSON text (not stored): `prompt` goes to the agent runner on\n"
     "every run. `trigger` is \"once\", \"interval\", \"cron\", \"file_watch\" or \"manual\"\n"
     "(the default; any other text also gives manual); `schedule` gives an interval\n"
     "task's period: \"30s\", \"5m\", \"1h\" or a number of seconds (a cron expression\n"
     "is read the same way, not interpreted). Pass the text to run_task or\n"
     "run_task_loop. See docs/formats.md for the task format."},
    {"run_task(task_json, agent_fn=None)",
     "Run the task in `task_json` once: its prompt goes to `agent_fn` or the\n"
     "registered runner. Returns the run as JSON text: {\"execution_id\",\n"
     "\"started_at\", \"finished_at\", \"status\", \"answer\", \"error\", \"duration_ms\"}.\n"
     "The updated task is not returned nor stored.\n"
     "Raises ValueError for unreadable task JSON, RuntimeError without a runner."},
    {"run_task_loop(task_json, agent_fn=None, max_iterations=None)",
     "Run the task in `task_json` as its trigger says (once; every interval; on each\n"
     "change of the watched file), at most `max_iterations` runs (no bound when\n"
     "None), on the calling thread. Returns a JSON array of runs (see run_task).\n"
     "Ctrl-C stops the loop with KeyboardInterrupt.\n"
     "Raises ValueError for unreadable task JSON, RuntimeError without a runner."},
    {"ensure_dream_task()",
     "Ensure a dream (memory consolidation) task exists in ~/.vek/tasks/.\n"
     "Returns true if a new task was created, false if one already existed."},
    {"rank_proposals(candidates_json, tools=None, cost_weight=None)",
     "Score and rank candidate proposals (standalone). Returns JSON array of ScoredProposal."},
};

// The counts follow the tables, so a new row needs no change here.
constexpr size_t kMethodCount = std::size(kMethods);
constexpr size_t kFunctionCount = std::size(kFunctions);
// Methods and functions share one index range: 0 up to kMethodCount - 1 are rows of kMethods, the
// rest are rows of kFunctions. Index 0 is register_agent_basics, index kMethodCount is execute and
// kMethodCount + 1 is verify. The entries, the trampolines and both definition tables rely on this
// numbering.
constexpr size_t kEntryCount = kMethodCount + kFunctionCount;

// Registry from entry name to body. It lives inside a function so that it is constructed on first
// use: a BodyRegistration with static storage in another source file may run before the globals of
// this one are initialised.
std::map<std::string, Body>& bodies() {
  static std::map<std::string, Body> m;
  return m;
}

// One table row joined with its body. The strings in sig and doc are owned here, and the
// PyMethodDef records point straight into them, so an Entry must not be moved or changed once
// those records exist.
struct Entry {
  Signature sig;
  std::string doc;
  // Stays null when nothing was registered under the name; such an entry is left out of the Python
  // tables, so dispatch does not meet it.
  Body body = nullptr;
};

// Joins the tables with the registry on the first call and returns the same array ever after. The
// registry is read only at that moment, so a body registered later has no effect.
std::array<Entry, kEntryCount>& entries() {
  static std::array<Entry, kEntryCount> e = [] {
    std::array<Entry, kEntryCount> out;
    for (size_t i = 0; i < kEntryCount; ++i) {
      // Maps the shared index back to its table: an index of kMethodCount + 2 takes the else
      // branch and reads kFunctions[2], which is simulate.
      const EntrySpec& s = i < kMethodCount ? kMethods[i] : kFunctions[i - kMethodCount];
      out[i].sig = Signature::parse(s.signature);
      // CPython recognises a docstring that starts with the function's name and parameter list
      // followed by a line of two dashes and an empty line. For state_keys the text before the
      // dashes yields the __text_signature__ "($self)", and __doc__ shows only the description.
      // With another separator, inspect.signature would no longer find the parameters and the raw
      // signature would appear in __doc__.
      out[i].doc = fmt::format("{}\n--\n\n{}", s.signature, s.description);
      // The lookup uses the parsed name and not the table position, so the order in which bodies
      // register does not matter. Methods and functions draw on the same registry, so a name used
      // in both tables would receive the same body twice.
      auto it = bodies().find(out[i].sig.name);
      if (it != bodies().end()) out[i].body = it->second;
    }
    return out;
  }();
  return e;
}

// Holds one shared borrow of the object for the duration of a method.
class Borrow {
 public:
  // The cast is unchecked: the caller must have confirmed with is_vek_runtime that self really is
  // a VekRuntime, otherwise the counter would be written into a foreign object.
  explicit Borrow(PyObject* self) : self_(reinterpret_cast<PyVekRuntime*>(self)) {
    self_->borrow.fetch_add(1, std::memory_order_acq_rel);
    // The extra reference keeps the object alive until the body returns, even if Python code that
    // runs meanwhile drops other references to it.
    Py_INCREF(self);
  }
  // The counter is lowered before the reference is given back, because Py_DECREF may free the
  // object that contains the counter. Both steps also run when the body leaves by an exception.
  ~Borrow() {
    self_->borrow.fetch_sub(1, std::memory_order_acq_rel);
    Py_DECREF(reinterpret_cast<PyObject*>(self_));
  }

 private:
  // Holds a reference of its own, taken in the constructor and given back in the destructor. A
  // copy of a Borrow would give it back twice, so the object stays a local of dispatch.
  PyVekRuntime* self_;
};

// Common path of all Python calls to table entries. It returns a new reference, or null with a
// Python exception set, as CPython expects. The index comes from the trampoline, so it is within
// the range of entries().
PyObject* dispatch(size_t index, PyObject* self, PyObject* args, PyObject* kwargs) {
  // Declared before the guarded call, so the scope is still open while guarded deals with whatever
  // leaves the body.
  EntryScope scope;
  // The array already exists at this point: trampolines reach Python only through method_defs and
  // function_defs, and both of those read entries() first.
  const Entry& e = entries()[index];
  return guarded([&]() -> PyObject* {
    // Methods need a VekRuntime as self, while for module functions self is the module object and
    // is passed on unchecked.
    if (e.sig.is_method) {
      // The check comes before argument matching and before Borrow, which casts self without
      // looking. For a str passed as self the message reads "'str' object cannot be converted to
      // 'VekRuntime'", and a null self is reported as 'NULL'.
      if (!self || !is_vek_runtime(self)) {
        return raise_type(fmt::format("'{}' object cannot be converted to 'VekRuntime'",
                                      self ? type_name(self) : "NULL"));
      }
      // Arguments are matched before the borrow is taken, so a call with wrong arguments leaves
      // the borrow counter untouched. An empty result means the exception is already set and only
      // null remains to be returned.
      auto argv = match_args(e.sig, args, kwargs);
      if (!argv) return nullptr;
      // Named on purpose: the borrow has to last until the body has returned, and an unnamed
      // temporary would end at the semicolon.
      Borrow borrow(self);
      return e.body(self, *argv);
    }
    // The same matching as for methods but without a borrow, since there is no runtime object to
    // hold.
    auto argv = match_args(e.sig, args, kwargs);
    if (!argv) return nullptr;
    return e.body(self, *argv);
  });
}

// A PyCFunction receives self and the arguments but not which table row was called. Each index
// therefore gets a function of its own, with the index fixed as the template argument.
template <size_t I>
PyObject* trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  return dispatch(I, self, args, kwargs);
}

// Expands the index sequence into one function address per entry. For a sequence of 0, 1, 2 the
// result is the addresses of trampoline<0>, trampoline<1> and trampoline<2>, so position and
// template argument always agree.
template <size_t... I>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
  return {&trampoline<I>...};
}
// Built at compile time from the table sizes, so it grows with the tables. kTrampolines[i] belongs
// to entries()[i].
constexpr auto kTrampolines = make_trampolines(std::make_index_sequence<kEntryCount>{});

// Definitions for the type's method slot. CPython keeps pointers to these records and does not
// copy them, so the vector is static and must not grow or change after it has been handed out.
std::vector<PyMethodDef>& method_defs() {
  static std::vector<PyMethodDef> defs = [] {
    std::vector<PyMethodDef> out;
    for (size_t i = 0; i < kMethodCount; ++i) {
      const Entry& e = entries()[i];
      // A row without a body is skipped, so Python raises AttributeError for that name and no call
      // with a null body can happen. Skipping shifts the positions in this vector, which is why
      // the trampoline is chosen by i and not by the size of out.
      if (!e.body) continue;
      // CPython stores callbacks under the two-argument type PyCFunction. The two flags,
      // METH_VARARGS and METH_KEYWORDS, tell it to call with three arguments, self, args and
      // kwargs, matching the real type of the trampoline. The step through void (*)() keeps
      // compilers from warning about an incompatible function cast. The name and docstring
      // pointers refer to strings owned by entries().
      out.push_back({e.sig.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[i])),
                     METH_VARARGS | METH_KEYWORDS, e.doc.c_str()});
    }
    // CPython finds the end of a method table by a null name, so this record must stay last. It is
    // needed even if no method has a body.
    out.push_back({nullptr, nullptr, 0, nullptr});
    return out;
  }();
  return defs;
}

// Definitions for the module functions, taken from the second part of the shared index range. As
// with the methods, the records are referenced by the created function objects and have to stay at
// their addresses.
std::vector<PyMethodDef>& function_defs() {
  static std::vector<PyMethodDef> defs = [] {
    std::vector<PyMethodDef> out;
    for (size_t i = kMethodCount; i < kEntryCount; ++i) {
      const Entry& e = entries()[i];
      // The same rule as for methods: a function without a body is not offered to Python at all.
      if (!e.body) continue;
      out.push_back({e.sig.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[i])),
                     METH_VARARGS | METH_KEYWORDS, e.doc.c_str()});
    }
    // No null record is appended here, because init_module walks the vector itself. Passing this
    // table to CPython as a method array would require one.
    return out;
  }();
  return defs;
}

// ---- the type ----

PyTypeObject* g_type = nullptr;

// Implements VekRuntime() in Python. It returns a fully set up object or null with an exception
// set; the members are attached only after the allocation succeeded.
PyObject* runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  EntryScope scope;
  return guarded([&]() -> PyObject* {
    // Parsed once. The empty parameter list means that match_args has no parameter to bind a
    // positional or keyword argument to.
    static const Signature sig = Signature::parse("VekRuntime()");
    if (!match_args(sig, args, kwargs)) return nullptr;
    // The members are made before the Python object, so an exception thrown here leaves no
    // half-built object whose deallocation would read an unset pointer.
    RuntimeMembers* members = make_runtime_members();
    // The allocator is fetched through the slot because the type is a heap type created from a
    // spec. It takes the type as its argument and, for a heap type, also takes a reference to it
    // that runtime_dealloc returns.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (!obj) {
      // No object exists yet to own the members, so they are released by hand here.
      destroy_runtime_members(members);
      return nullptr;
    }
    auto* rt = reinterpret_cast<PyVekRuntime*>(obj);
    // tp_alloc returns zero-filled memory and runs no C++ constructors, so the counter is
    // constructed in place before its first use. It starts at 0, meaning that no method is
    // running.
    new (&rt->borrow) std::atomic<uint64_t>(0);
    // From here on the object owns the members, and runtime_dealloc destroys them.
    rt->members = members;
    return obj;
  });
}

// Runs when the last reference goes away. No method body can still be running on the object, since
// Borrow holds a reference for as long as one does.
void runtime_dealloc(PyObject* self) {
  EntryScope scope;
  auto* rt = reinterpret_cast<PyVekRuntime*>(self);
  // Read now because self is gone after free_fn, while the type is still needed for the final
  // decrement.
  PyTypeObject* type = Py_TYPE(self);
  // CPython calls this function from C code, through which a C++ exception must not unwind.
  // Catching it here also lets the steps below run, so the object's memory is returned in either
  // case.
  try {
    destroy_runtime_members(rt->members);
  } catch (...) {
  }
  rt->members = nullptr;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type owns a reference to its type. Without this line each destroyed
  // runtime would leave the type's count one too high; done earlier, it could free the type before
  // its tp_free is used.
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Creates the type once. Returns false with a Python exception set on failure, and then leaves
// g_type null so that a later attempt starts again.
bool create_type() {
  // Reached when an earlier initialisation created the type but failed at a later step; the
  // existing type is used again, so there is only ever one VekRuntime type.
  if (g_type) return true;
  // Filling this table calls method_defs and through it entries(), so this is the moment at which
  // the set of registered bodies becomes final.
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&runtime_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&runtime_dealloc)},
      {Py_tp_doc, const_cast<char*>("VekRuntime()\n--\n\n")},
      {Py_tp_methods, method_defs().data()},
      {0, nullptr},
  };
  // The part of the name before the last dot becomes the type's __module__. The instance size
  // covers the whole PyVekRuntime, including the counter and the members pointer.
  // Py_TPFLAGS_BASETYPE is not set, so Python code cannot derive classes from VekRuntime.
  static PyType_Spec spec = {"vek_native.VekRuntime", static_cast<int>(sizeof(PyVekRuntime)), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) return false;
  g_type = reinterpret_cast<PyTypeObject*>(t);
  return true;
}

constexpr const char* kModuleDoc =
    "An on-device agent runtime.\n\n"
    "Create VekRuntime objects and drive them: a key-value state with history and\n"
    "rollback, tools and policies, proposals (plans of tool calls, state reads and\n"
    "writes, assertions) verified and executed level by level, text generation\n"
    "through remote providers or in-process models, embeddings, speech, a memory\n"
    "graph, secrets and a headless browser. The module functions verify and run\n"
    "proposals without a runtime and run the multi-agent patterns and tasks.\n\n"
    "Records cross this boundary as JSON text; their formats, each with an example,\n"
    "are in docs/formats.md. A panic in native code raises PanicException, which\n"
    "derives from BaseException.";

// The method table is null because init_module adds the functions one by one from function_defs.
// The slots are null too, which selects single-phase initialisation: the init function returns the
// finished module object. The definition must have static storage, since the module keeps
// referring to it.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "vek_native", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};
// The finished module, or null while no initialisation has succeeded. The reference in it is held
// for the rest of the process.
PyObject* g_module = nullptr;
// Interpreter that g_module belongs to. Real ids are not negative, so -1 matches none of them.
int64_t g_interpreter_id = -1;

// Builds the module on the first successful call and returns the stored one afterwards. Each
// success gives the caller a reference of its own; a failure returns null with an exception set.
PyObject* init_module() {
  int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
  // A repeated initialisation, for example after the module was removed from sys.modules, must not
  // build a second module, because the type and the tables are shared by the whole process.
  if (g_module) {
    // Python objects belong to the interpreter that made them, so handing the stored module to
    // another one is refused with ImportError.
    if (interp != g_interpreter_id) {
      PyErr_SetString(PyExc_ImportError, "vek_native does not support subinterpreters");
      return nullptr;
    }
    // The stored reference stays with g_module; the caller receives this additional one.
    Py_INCREF(g_module);
    return g_module;
  }
  // Ref owns the new module, so the early returns below release it together with whatever was
  // already added to it.
  Ref module = Ref::steal(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  // Both classes must exist before they can be added as attributes. The order is fixed by the
  // short circuit: the VekRuntime type is not created when the panic type fails.
  if (!init_panic_type() || !create_type()) return nullptr;
  // PyModule_AddObject takes over a reference, but only when it succeeds. This one is meant for
  // the module, so that g_type keeps its own.
  Py_INCREF(reinterpret_cast<PyObject*>(g_type));
  if (PyModule_AddObject(module.get(), "VekRuntime", reinterpret_cast<PyObject*>(g_type)) < 0) {
    // On failure the reference was not taken over and has to be given back here.
    Py_DECREF(reinterpret_cast<PyObject*>(g_type));
    return nullptr;
  }
  // The panic class as an attribute, so that callers can catch it by name.
  PyObject* panic = panic_type();
  // The same handling as for the type: one reference for the module, returned below if adding
  // fails.
  Py_INCREF(panic);
  if (PyModule_AddObject(module.get(), "PanicException", panic) < 0) {
    Py_DECREF(panic);
    return nullptr;
  }
  if (PyModule_AddStringConstant(module.get(), "__version__", VEK_NATIVE_VERSION) < 0) return nullptr;
  // Passed as the module name of each function, where it becomes the function's __module__.
  Ref name = Ref::steal(PyUnicode_FromString("vek_native"));
  // Iterates by reference because &def is stored inside the function object. With a copy as loop
  // variable, that pointer would dangle after the first round.
  for (PyMethodDef& def : function_defs()) {
    // The module is passed as self, so it is what dispatch hands to the bodies of module
    // functions.
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, module.get(), name.get()));
    if (!fn) return nullptr;
    if (PyModule_AddObject(module.get(), def.ml_name, fn.get()) < 0) return nullptr;
    // The module took over the reference in the successful call above, so Ref must let go without
    // decrementing. If that call fails, Ref still owns the function and frees it on return.
    fn.release();
  }
  // The globals are set only after the last step that can fail. An initialisation that stops
  // earlier leaves g_module null, and the next import builds a new module.
  g_interpreter_id = interp;
  // Moves the reference out of Ref, which would otherwise drop it at the end of this function.
  g_module = module.release();
  Py_INCREF(g_module);  // the process keeps one reference: the module is never torn down
  return g_module;
}

}  // namespace

// Adds a body under its entry name; a second registration of the same name replaces the first. It
// has to run before entries() is first used. A name that appears in neither table is stored but
// not exposed to Python.
BodyRegistration::BodyRegistration(const char* name, Body body) { bodies()[name] = body; }

// Returns a borrowed pointer, which is null until create_type has succeeded. A caller that wants
// to keep it beyond the current use takes its own reference.
PyTypeObject* vek_runtime_type() { return g_type; }
// False as long as the type does not exist. The argument must not be null, because
// PyObject_TypeCheck reads its type; dispatch tests self for null first.
bool is_vek_runtime(PyObject* o) { return g_type && PyObject_TypeCheck(o, g_type); }

}  // namespace vek::py

// The import system looks up this symbol by name, as PyInit_ followed by the module name, so
// renaming the module means renaming this function and the strings above. C linkage prevents name
// mangling, and the visibility attribute exports the symbol even when the build hides symbols by
// default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vek_native(void) {
  vek::py::EntryScope scope;
  // Module creation runs under guarded like the entry calls, because the interpreter calls this
  // function from C.
  return vek::py::guarded([] { return vek::py::init_module(); });
}
