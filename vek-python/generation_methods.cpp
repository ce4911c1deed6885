// The generating methods of VekRuntime: plain and tracked generation, with and without memory
// context, streamed generation to a Python callback, classification and reranking. Each waits for
// the engine with the interpreter lock released and stops on a signal (Ctrl-C); the stream
// callback takes the lock for each event.
#include "records/json/json.hpp"
#include "records/routing.hpp"
#include "vek-inference/rerank.hpp"
#include "vek-inference/service.hpp"
#include "vek-memgine/grounded.hpp"
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/inference_adapter.hpp"
#include "vek-python/runtime_members.hpp"

namespace vek::py {

namespace {

std::shared_ptr<inference::InferenceEngine> engine_of(PyObject* self) { return inference_engine(members_of(self)); }

PyObject* raise_inference(const inference::InferenceError& e) { return raise_runtime(e.text()); }

// An optional unsigned argument: empty when absent (None); nullopt when conversion failed.
std::optional<std::optional<uint64_t>> opt_u64(PyObject* o, const char* name) {
  if (!o) return std::optional<uint64_t>{};
  auto v = to_u64(o, name);
  if (!v) return std::nullopt;
  return std::optional<uint64_t>{*v};
}

// The prompt, model and max_tokens of the generation methods; nullopt with the error set.
struct PromptArgs {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<uint64_t> max_tokens;
};
std::optional<PromptArgs> prompt_args(const std::vector<PyObject*>& args) {
  auto prompt = to_str(args[0], "prompt");
  if (!prompt) return std::nullopt;
  auto model = to_opt_str(args[1], "model");
  if (!model) return std::nullopt;
  auto max_tokens = opt_u64(args[2], "max_tokens");
  if (!max_tokens) return std::nullopt;
  return PromptArgs{std::move(*prompt), std::move(*model), *max_tokens};
}

records::GenerateRequest plain_request(PromptArgs a) {
  records::GenerateRequest r;
  r.prompt = std::move(a.prompt);
  r.model = std::move(a.model);
  r.params.max_tokens = a.max_tokens.value_or(4096);
  return r;
}

// Calls `on_event` with one str for each event, taking the interpreter lock for that call only.
// An Exception it raises (it may not be callable at all) is printed and the stream goes on; what
// else it raises ends the call (KeyboardInterrupt, SystemExit, the panic exception).
class PyEventSink {
 public:
  explicit PyEventSink(PyObject* fn) : fn_(std::make_shared<Ref>(Ref::borrow(fn))) {}
  void operator()(const std::string& event_json) const {
    Gil gil;
    if (!gil.held()) return;  // the interpreter is finalizing
    Ref arg = Ref::steal(from_str(event_json));
    Ref args = arg ? Ref::steal(PyTuple_Pack(1, arg.get())) : Ref();
    Ref result = args ? Ref::steal(call(fn_->get(), args.get())) : Ref();
    if (result) return;
    rethrow_fatal_python_exception();
    PyErr_PrintEx(0);  // not kept in sys.last_*, which would hold the callback's frames
  }

 private:
  std::shared_ptr<Ref> fn_;
};

PyObject* grounded(PyObject* self, const std::vector<PyObject*>& args, memgine::GroundedAnswer answer) {
  auto a = prompt_args(args);
  if (!a) return nullptr;
  auto& members = members_of(self);
  auto service = memory_inference_service(inference_engine(members));
  memgine::GroundedPrompt prompt{std::move(a->prompt), std::move(a->model), a->max_tokens};
  auto reply = wait_interruptible(memgine::generate_grounded(members.memory, std::move(service), std::move(prompt), answer));
  if (!reply) return raise_runtime(reply.error());
  return from_str(*reply);
}

}  // namespace

VEK_ENTRY(infer) {
  auto a = prompt_args(args);
  if (!a) return nullptr;
  auto engine = engine_of(self);
  auto text = wait_interruptible(engine->generate_text(plain_request(std::move(*a))));
  if (!text) return raise_inference(text.error());
  return from_str(*text);
}

VEK_ENTRY(infer_tracked) {
  auto a = prompt_args(args);
  if (!a) return nullptr;
  auto engine = engine_of(self);
  auto result = wait_interruptible(engine->generate(plain_request(std::move(*a))));
  if (!result) return raise_inference(result.error());
  return from_str(inference::tracked_result_json(*result));
}

VEK_ENTRY(infer_with_context) { return grounded(self, args, memgine::GroundedAnswer::text); }

VEK_ENTRY(infer_with_context_tracked) { return grounded(self, args, memgine::GroundedAnswer::tracked); }

VEK_ENTRY(infer_stream) {
  auto prompt = to_str(args[0], "prompt");
  if (!prompt) return nullptr;
  PyObject* on_event = args[1] ? args[1] : Py_None;
  auto model = to_opt_str(args[2], "model");
  if (!model) return nullptr;
  auto max_tokens = opt_u64(args[3], "max_tokens");
  if (!max_tokens) return nullptr;
  auto context = to_opt_str(args[4], "context");
  if (!context) return nullptr;
  auto tools_json = to_opt_str(args[5], "tools_json");
  if (!tools_json) return nullptr;
  std::optional<std::vector<json::Value>> tools;
  if (*tools_json) {
    auto parsed = json::from_text<std::vector<json::Value>>(**tools_json);
    if (!parsed) return raise(parsed.error().wrapped("invalid tools JSON: "));
    tools = std::move(*parsed);
  }
  records::GenerateRequest r = plain_request({std::move(*prompt), std::move(*model), *max_tokens});
  r.context = std::move(*context);
  r.tools = std::move(tools);
  auto engine = engine_of(self);
  auto result = wait_interruptible(engine->infer_stream(std::move(r), PyEventSink(on_event)));
  if (!result) return raise_runtime(result.error().message);
  return from_str(*result);
}

VEK_ENTRY(rerank) {
  auto query = to_str(args[0], "query");
  if (!query) return nullptr;
  auto documents = to_str_list(args[1], "documents");
  if (!documents) return nullptr;
  auto model = to_opt_str(args[2], "model");
  if (!model) return nullptr;
  auto top_n = opt_u64(args[3], "top_n");
  if (!top_n) return nullptr;
  auto instruction = to_opt_str(args[4], "instruction");
  if (!instruction) return nullptr;
  inference::RerankRequest r{std::move(*query), std::move(*documents), std::move(*model), *top_n,
                             std::move(*instruction)};
  auto engine = engine_of(self);
  auto result = wait_interruptible(engine->rerank(std::move(r)));
  if (!result) return raise_inference(result.error());
  return from_str(inference::rerank_result_to_json(*result));
}

VEK_ENTRY(classify) {
  auto text = to_str(args[0], "text");
  if (!text) return nullptr;
  auto labels = to_str_list(args[1], "labels");
  if (!labels) return nullptr;
  auto model = to_opt_str(args[2], "model");
  if (!model) return nullptr;
  auto engine = engine_of(self);
  auto result = wait_interruptible(engine->classify({std::move(*text), std::move(*labels), std::move(*model)}));
  if (!result) return raise_inference(result.error());
  return from_str(json::to_text(records::classifications_to_json_array(*result), json::NumberStyle::model));
}

}  // namespace vek::py
