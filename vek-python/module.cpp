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

struct EntrySpec {
  const char* signature;
  const char* description;
};

// Methods of VekRuntime, in the order the class defines them.
constexpr EntrySpec kMethods[] = {
    {"register_agent_basics($self)", ""},
    {"state_set($self, key, value_json)", ""},
    {"state_get($self, key)", ""},
    {"state_exists($self, key)", ""},
    {"state_snapshot($self)", ""},
    {"state_keys($self)", ""},
    {"add_fact($self, subject, body, kind, _confidence=None)", ""},
    {"query_facts($self, query, k=None)", ""},
    {"fact_count($self)", ""},
    {"build_context($self, query, model_context_window=None)",
     "Build the full 4-layer context for a query. When `model_context_window`\n"
     "is provided, dynamically sizes the assembly budget based on the model's\n"
     "context window; otherwise uses the fixed 8K default."},
    {"build_context_fast($self, query, model_context_window=None)",
     "Build context in Fast mode for latency-sensitive paths (voice, real-time).\n"
     "Skips: embedding flush, skill lookup, PPR-based scoring, known unknowns."},
    {"register_tool($self, name)", ""},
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
    {"permission_status($self, domain, target_bundle_id=None)", ""},
    {"permission_request($self, domain, target_bundle_id=None)", ""},
    {"permission_explain($self, domain, target_bundle_id=None)", ""},
    {"permission_domains($self)", ""},
    {"accounts_list($self)", ""},
    {"accounts_open($self, account_id=None)", ""},
    {"calendar_list($self)", ""},
    {"calendar_events($self, start_rfc3339, end_rfc3339, calendar_ids=None)", ""},
    {"contacts_containers($self)", ""},
    {"contacts_find($self, query, limit=50, container_ids=None)", ""},
    {"mail_accounts($self)", ""},
    {"mail_inbox($self, account_ids=None)", ""},
    {"mail_send($self, send_request_json)", ""},
    {"health_status($self)", ""},
    {"health_sleep($self, start_rfc3339, end_rfc3339)", ""},
    {"health_workouts($self, start_rfc3339, end_rfc3339)", ""},
    {"health_activity($self, start_ymd, end_ymd)", ""},
    {"browser_close($self)",
     "Shut down the browser session attached to this runtime. Idempotent.\n"
     "Prefer this over relying on Drop for clean teardown."},
    {"browser_run($self, script_json, width=None, height=None)",
     "Run a script of browser operations against the persistent Chromium\n"
     "session attached to this runtime object.\n"
     "The first call launches Chromium; later calls reuse the session, so\n"
     "element ids resolve across calls.\n"
     "The script format is the one printed by `vek browse schema`."},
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
    {"ingest_skill($self, name, code, platform, persona, url_pattern, task_keywords, description, supersedes=None)", ""},
    {"find_skill($self, persona, url, task, max_results=None)", ""},
    {"report_outcome($self, skill_name, outcome)", ""},
    {"persist_memory($self, path)", ""},
    {"load_memory($self, path)", ""},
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
    {"execute(proposal_json, tool_names, tool_fn)", ""},
    {"verify(proposal_json, initial_state_json=None, tool_names=None, max_actions=None)", ""},
    {"simulate(proposal_json, initial_state_json=None)", ""},
    {"optimize(proposal_json)", ""},
    {"equivalent(p1_json, p2_json)", ""},
    {"register_agent_runner(agent_fn)",
     "Store a global agent runner callback.\n"
     "Replacing an existing runner is allowed; the old one is dropped."},
    {"run_swarm(mode, agents_json, task, agent_fn=None, synthesizer_json=None)", ""},
    {"run_pipeline(stages_json, task, agent_fn=None)", ""},
    {"run_supervisor(workers_json, supervisor_json, task, max_rounds, agent_fn=None)", ""},
    {"run_map_reduce(mapper_json, reducer_json, task, items_json, agent_fn=None)", ""},
    {"run_vote(agents_json, task, agent_fn=None, synthesizer_json=None)", ""},
    {"create_task(name, prompt, trigger=None, schedule=None, system_prompt=None)", ""},
    {"run_task(task_json, agent_fn=None)", ""},
    {"run_task_loop(task_json, agent_fn=None, max_iterations=None)", ""},
    {"ensure_dream_task()",
     "Ensure a dream (memory consolidation) task exists in ~/.vek/tasks/.\n"
     "Returns true if a new task was created, false if one already existed."},
    {"rank_proposals(candidates_json, tools=None, cost_weight=None)",
     "Score and rank candidate proposals (standalone). Returns JSON array of ScoredProposal."},
};

constexpr size_t kMethodCount = std::size(kMethods);
constexpr size_t kFunctionCount = std::size(kFunctions);
constexpr size_t kEntryCount = kMethodCount + kFunctionCount;

std::map<std::string, Body>& bodies() {
  static std::map<std::string, Body> m;
  return m;
}

struct Entry {
  Signature sig;
  std::string doc;
  Body body = nullptr;
};

std::array<Entry, kEntryCount>& entries() {
  static std::array<Entry, kEntryCount> e = [] {
    std::array<Entry, kEntryCount> out;
    for (size_t i = 0; i < kEntryCount; ++i) {
      const EntrySpec& s = i < kMethodCount ? kMethods[i] : kFunctions[i - kMethodCount];
      out[i].sig = Signature::parse(s.signature);
      out[i].doc = fmt::format("{}\n--\n\n{}", s.signature, s.description);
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
  explicit Borrow(PyObject* self) : self_(reinterpret_cast<PyVekRuntime*>(self)) {
    self_->borrow.fetch_add(1, std::memory_order_acq_rel);
    Py_INCREF(self);
  }
  ~Borrow() {
    self_->borrow.fetch_sub(1, std::memory_order_acq_rel);
    Py_DECREF(reinterpret_cast<PyObject*>(self_));
  }

 private:
  PyVekRuntime* self_;
};

PyObject* dispatch(size_t index, PyObject* self, PyObject* args, PyObject* kwargs) {
  EntryScope scope;
  const Entry& e = entries()[index];
  return guarded([&]() -> PyObject* {
    if (e.sig.is_method) {
      if (!self || !is_vek_runtime(self)) {
        return raise_type(fmt::format("'{}' object cannot be converted to 'VekRuntime'",
                                      self ? type_name(self) : "NULL"));
      }
      auto argv = match_args(e.sig, args, kwargs);
      if (!argv) return nullptr;
      Borrow borrow(self);
      return e.body(self, *argv);
    }
    auto argv = match_args(e.sig, args, kwargs);
    if (!argv) return nullptr;
    return e.body(self, *argv);
  });
}

template <size_t I>
PyObject* trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  return dispatch(I, self, args, kwargs);
}

template <size_t... I>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
  return {&trampoline<I>...};
}
constexpr auto kTrampolines = make_trampolines(std::make_index_sequence<kEntryCount>{});

std::vector<PyMethodDef>& method_defs() {
  static std::vector<PyMethodDef> defs = [] {
    std::vector<PyMethodDef> out;
    for (size_t i = 0; i < kMethodCount; ++i) {
      const Entry& e = entries()[i];
      if (!e.body) continue;
      out.push_back({e.sig.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[i])),
                     METH_VARARGS | METH_KEYWORDS, e.doc.c_str()});
    }
    out.push_back({nullptr, nullptr, 0, nullptr});
    return out;
  }();
  return defs;
}

std::vector<PyMethodDef>& function_defs() {
  static std::vector<PyMethodDef> defs = [] {
    std::vector<PyMethodDef> out;
    for (size_t i = kMethodCount; i < kEntryCount; ++i) {
      const Entry& e = entries()[i];
      if (!e.body) continue;
      out.push_back({e.sig.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[i])),
                     METH_VARARGS | METH_KEYWORDS, e.doc.c_str()});
    }
    return out;
  }();
  return defs;
}

// ---- the type ----

PyTypeObject* g_type = nullptr;

PyObject* runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  EntryScope scope;
  return guarded([&]() -> PyObject* {
    static const Signature sig = Signature::parse("VekRuntime()");
    if (!match_args(sig, args, kwargs)) return nullptr;
    RuntimeMembers* members = make_runtime_members();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (!obj) {
      destroy_runtime_members(members);
      return nullptr;
    }
    auto* rt = reinterpret_cast<PyVekRuntime*>(obj);
    new (&rt->borrow) std::atomic<uint64_t>(0);
    rt->members = members;
    return obj;
  });
}

void runtime_dealloc(PyObject* self) {
  EntryScope scope;
  auto* rt = reinterpret_cast<PyVekRuntime*>(self);
  PyTypeObject* type = Py_TYPE(self);
  try {
    destroy_runtime_members(rt->members);
  } catch (...) {
  }
  rt->members = nullptr;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

bool create_type() {
  if (g_type) return true;
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&runtime_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&runtime_dealloc)},
      {Py_tp_doc, const_cast<char*>("VekRuntime()\n--\n\n")},
      {Py_tp_methods, method_defs().data()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"vek_native.VekRuntime", static_cast<int>(sizeof(PyVekRuntime)), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) return false;
  g_type = reinterpret_cast<PyTypeObject*>(t);
  return true;
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "vek_native", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};
PyObject* g_module = nullptr;
int64_t g_interpreter_id = -1;

PyObject* init_module() {
  int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_module) {
    if (interp != g_interpreter_id) {
      PyErr_SetString(PyExc_ImportError, "vek_native does not support subinterpreters");
      return nullptr;
    }
    Py_INCREF(g_module);
    return g_module;
  }
  Ref module = Ref::steal(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  if (!init_panic_type() || !create_type()) return nullptr;
  Py_INCREF(reinterpret_cast<PyObject*>(g_type));
  if (PyModule_AddObject(module.get(), "VekRuntime", reinterpret_cast<PyObject*>(g_type)) < 0) {
    Py_DECREF(reinterpret_cast<PyObject*>(g_type));
    return nullptr;
  }
  Ref name = Ref::steal(PyUnicode_FromString("vek_native"));
  for (PyMethodDef& def : function_defs()) {
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, module.get(), name.get()));
    if (!fn) return nullptr;
    if (PyModule_AddObject(module.get(), def.ml_name, fn.get()) < 0) return nullptr;
    fn.release();
  }
  g_interpreter_id = interp;
  g_module = module.release();
  Py_INCREF(g_module);  // the process keeps one reference: the module is never torn down
  return g_module;
}

}  // namespace

BodyRegistration::BodyRegistration(const char* name, Body body) { bodies()[name] = body; }

PyTypeObject* vek_runtime_type() { return g_type; }
bool is_vek_runtime(PyObject* o) { return g_type && PyObject_TypeCheck(o, g_type); }

}  // namespace vek::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vek_native(void) {
  vek::py::EntryScope scope;
  return vek::py::guarded([] { return vek::py::init_module(); });
}
