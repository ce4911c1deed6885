// The 39 built-in model schemas, written out entry by entry in catalog order.
#include "vek-inference/catalog.hpp"

#include <optional>
#include <string>
#include <utility>

namespace vek::inference {

namespace {

using records::ApiProtocol;
using records::ModelCapability;
using records::ModelSchema;
using records::ModelSource;
using C = records::ModelCapability;

// Assembles the catalog as a flat vector of ModelSchema values. An entry is one push_back of
// make(), which joins positional identity strings, capability and tag lists, optional figures and
// a source built by a small helper such as gguf(), mlx() or remote(). Capability lists are mostly
// declared at the top of the builder and copied into the entries. Two entries are then adjusted
// through out.back(), so statement order matters there. It matters for the whole list too, since
// the tests address entries by index and expect the MLX twins seven places after their GGUF
// entries.
struct Identity {
  const char* id;
  const char* name;
  const char* provider;
  const char* family;
  const char* version;
  // Must not be null, as make() assigns it to a std::string; entries that state no count pass an
  // empty string.
  const char* param_count;
  // nullopt leaves the schema's quantization unset, which differs from an empty string.
  std::optional<const char*> quantization;
  // This is 0 in the speech, image-generation and video-generation entries, so it cannot be read
  // as a plain limit everywhere.
  uint64_t context_length;
};

// Entries fill this with designated initializers, which may skip members but must follow
// declaration order, so reordering the members breaks the calls below. A skipped member stays
// nullopt and reaches the schema as absent, not as 0; a Claude entry, for example, gives latency
// and prices but no size.
struct Figures {
  std::optional<uint64_t> latency_p50_ms;
  std::optional<double> tokens_per_second;
  std::optional<double> input_per_mtok;
  std::optional<double> output_per_mtok;
  std::optional<uint64_t> size_mb;
  std::optional<uint64_t> ram_mb;
};

// Copies the C strings into the schema, so the pointers in who need to live only until the call
// returns. The lists and the source arrive by value and are moved on, which leaves a caller's
// shared capability list intact. Fields not assigned here, among them available, supported_params
// and latency_p99_ms, keep the defaults of ModelSchema.
ModelSchema make(const Identity& who, std::vector<ModelCapability> caps, std::vector<std::string> tags,
                 const Figures& fig, ModelSource source) {
  ModelSchema s;
  s.id = who.id;
  s.name = who.name;
  s.provider = who.provider;
  s.family = who.family;
  s.version = who.version;
  s.capabilities = std::move(caps);
  s.context_length = who.context_length;
  s.param_count = who.param_count;
  if (who.quantization) s.quantization = std::string(*who.quantization);
  s.performance.latency_p50_ms = fig.latency_p50_ms;
  s.performance.tokens_per_second = fig.tokens_per_second;
  s.cost.input_per_mtok = fig.input_per_mtok;
  s.cost.output_per_mtok = fig.output_per_mtok;
  s.cost.size_mb = fig.size_mb;
  s.cost.ram_mb = fig.ram_mb;
  s.source = std::move(source);
  s.tags = std::move(tags);
  return s;
}

// The tokenizer is named by a repository of its own: the entries pass the base model there, as in
// Qwen/Qwen3-4B beside Qwen/Qwen3-4B-GGUF. With three const char* parameters in a row, swapped
// arguments still compile.
ModelSource gguf(const char* repo, const char* file, const char* tokenizer) {
  return ModelSource{ModelSource::Local{repo, file, tokenizer}};
}
// Takes a string_view so that both literals and the shared ltx_repo constant fit; the explicit
// std::string gives the schema its own copy.
ModelSource mlx(std::string_view repo) { return ModelSource{ModelSource::Mlx{std::string(repo), std::nullopt}}; }
// The server address is the fixed constant; only the model name varies, and the entries pass a
// repository id for it.
ModelSource vllm(const char* model_name) {
  return ModelSource{ModelSource::VllmMlx{std::string(catalog_addresses::vllm_mlx), model_name}};
}
// Stores the name of the environment variable, not a key, so the catalog can be built with no key
// set. The protocol stays default-constructed, which is the value the catalog test compares
// against.
ModelSource elevenlabs() {
  ModelSource::Proprietary p;
  p.provider = "elevenlabs";
  p.endpoint = std::string(catalog_addresses::elevenlabs);
  p.auth = records::ProprietaryAuth{records::ProprietaryAuth::ApiKeyEnv{"ELEVENLABS_API_KEY"}};
  p.protocol = records::ProprietaryProtocol{};
  return ModelSource{std::move(p)};
}
// Shared by the three hosted providers below. An absent version leaves api_version unset, and
// key_env is again a variable's name that is not looked up here.
ModelSource remote(std::string_view endpoint, const char* key_env, std::optional<const char*> version,
                   ApiProtocol protocol) {
  ModelSource::RemoteApi r;
  r.endpoint = std::string(endpoint);
  r.api_key_env = key_env;
  if (version) r.api_version = std::string(*version);
  r.protocol = protocol;
  return ModelSource{std::move(r)};
}
// The one caller that passes an API version. Its endpoint already includes the request path, while
// openai() and google() pass a bare host.
ModelSource anthropic() {
  return remote(catalog_addresses::anthropic_messages, "ANTHROPIC_API_KEY", "2023-06-01", ApiProtocol::anthropic);
}
ModelSource openai() {
  return remote(catalog_addresses::openai, "OPENAI_API_KEY", std::nullopt, ApiProtocol::open_ai_responses);
}
ModelSource google() { return remote(catalog_addresses::google, "GOOGLE_API_KEY", std::nullopt, ApiProtocol::google); }

// Takes the text before the first slash, so mlx-community/ltx-2.3-mlx-q4 gives mlx-community.
// Without a slash, find returns npos and the whole name comes back.
std::string ltx_owner() {
  std::string_view repo = catalog_addresses::ltx_repo;
  return std::string(repo.substr(0, repo.find('/')));
}

}  // namespace

std::vector<ModelSchema> build_builtin_catalog() {
  // Passing one named list to a GGUF entry and its MLX twin keeps their capabilities equal, which
  // the catalog test demands. Vector comparison looks at order as well, so the order inside a list
  // counts.
  const std::vector<C> qwen_small{C::generate, C::classify, C::reasoning};
  const std::vector<C> qwen_17{C::generate, C::code, C::reasoning};
  // Also used by the gpt-5.3-codex entry, so a change made for the 4B Qwen models reaches that
  // hosted model too.
  const std::vector<C> qwen_4{C::generate, C::code, C::reasoning, C::tool_use, C::multi_tool_call};
  const std::vector<C> qwen_big{C::generate, C::code, C::reasoning, C::summarize, C::tool_use, C::multi_tool_call};
  const std::vector<C> qwen_vl{C::generate, C::vision, C::video_understanding, C::grounding, C::tool_use};
  const std::vector<C> gemma{C::generate, C::tool_use, C::vision, C::video_understanding, C::audio_understanding,
                             C::reasoning};
  const std::vector<C> frontier{C::generate, C::code,      C::reasoning, C::tool_use,
                                C::multi_tool_call, C::summarize, C::vision};
  const std::vector<C> fast_hosted{C::generate, C::code, C::tool_use, C::multi_tool_call, C::summarize, C::vision};

  std::vector<ModelSchema> out;
  // Saves reallocation only; the length comes from the push_back calls. Adding or removing an
  // entry means changing kBuiltinCatalogSize and the indices in the catalog test with it.
  out.reserve(kBuiltinCatalogSize);

  // GGUF files on the Hub.
  out.push_back(make({"qwen/qwen3-embedding-0.6b:q8_0", "Qwen3-Embedding-0.6B", "qwen", "qwen3", "1.0", "0.6B", "Q8_0", 8192},
                     {C::embed}, {"builtin", "embedding"}, {.size_mb = 639, .ram_mb = 639},
                     gguf("Qwen/Qwen3-Embedding-0.6B-GGUF", "Qwen3-Embedding-0.6B-Q8_0.gguf", "Qwen/Qwen3-Embedding-0.6B")));
  out.push_back(make({"qwen/qwen3-reranker-0.6b:q8_0", "Qwen3-Reranker-0.6B", "qwen", "qwen3", "1.0", "0.6B", "Q8_0", 32768},
                     {C::rerank}, {"builtin", "reranker"}, {.size_mb = 640, .ram_mb = 640},
                     gguf("Qwen/Qwen3-Reranker-0.6B-GGUF", "Qwen3-Reranker-0.6B-Q8_0.gguf", "Qwen/Qwen3-Reranker-0.6B")));
  // The test reads this entry as index 2 and expects 100 tokens per second, 650 for both sizes,
  // and neither a latency nor an input price.
  out.push_back(make({"qwen/qwen3-0.6b:q8_0", "Qwen3-0.6B", "qwen", "qwen3", "1.0", "0.6B", "Q8_0", 32768}, qwen_small,
                     {"builtin", "fast"}, {.tokens_per_second = 100.0, .size_mb = 650, .ram_mb = 650},
                     gguf("Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", "Qwen/Qwen3-0.6B")));
  out.push_back(make({"qwen/qwen3-1.7b:q8_0", "Qwen3-1.7B", "qwen", "qwen3", "1.0", "1.7B", "Q8_0", 32768}, qwen_17,
                     {"builtin"}, {.tokens_per_second = 70.0, .size_mb = 1800, .ram_mb = 1800},
                     gguf("Qwen/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf", "Qwen/Qwen3-1.7B")));
  out.push_back(make({"qwen/qwen3-4b:q4_k_m", "Qwen3-4B", "qwen", "qwen3", "1.0", "4B", "Q4_K_M", 32768}, qwen_4,
                     {"builtin", "code"}, {.tokens_per_second = 45.0, .size_mb = 2500, .ram_mb = 2500},
                     gguf("Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", "Qwen/Qwen3-4B")));
  out.push_back(make({"qwen/qwen3-8b:q4_k_m", "Qwen3-8B", "qwen", "qwen3", "1.0", "8B", "Q4_K_M", 131072}, qwen_big,
                     {"builtin", "reasoning"}, {.tokens_per_second = 25.0, .size_mb = 4900, .ram_mb = 4900},
                     gguf("Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Qwen/Qwen3-8B")));
  // The parameter count is free text here, not a bare number, and the MLX twin must repeat it
  // exactly.
  out.push_back(make({"qwen/qwen3-30b-a3b:q4_k_m", "Qwen3-30B-A3B", "qwen", "qwen3", "1.0", "30B (3B active)", "Q4_K_M", 131072},
                     qwen_big, {"builtin", "moe", "reasoning"}, {.tokens_per_second = 35.0, .size_mb = 17000, .ram_mb = 17000},
                     gguf("Qwen/Qwen3-30B-A3B-GGUF", "Qwen3-30B-A3B-Q4_K_M.gguf", "Qwen/Qwen3-30B-A3B")));

  // MLX twins of the seven, then the other MLX checkpoints.
  out.push_back(make({"mlx/qwen3-embedding-0.6b:mxfp8", "Qwen3-Embedding-0.6B-MLX", "qwen", "qwen3", "1.0", "0.6B", "mxfp8", 8192},
                     {C::embed}, {"builtin", "mlx", "embedding"}, {.size_mb = 620, .ram_mb = 620},
                     mlx("mlx-community/Qwen3-Embedding-0.6B-mxfp8")));
  // Twins match the GGUF entry in family, capabilities, context length and parameter count, and
  // their name is the GGUF name plus -MLX. Quantization, figures and tags may differ: this one
  // lists 1200 MB against 640 for the Q8_0 file.
  out.push_back(make({"mlx/qwen3-reranker-0.6b:bf16", "Qwen3-Reranker-0.6B-MLX", "qwen", "qwen3", "1.0", "0.6B", "bf16", 32768},
                     {C::rerank}, {"builtin", "mlx", "reranker"}, {.size_mb = 1200, .ram_mb = 1200},
                     mlx("mlx-community/Qwen3-Reranker-0.6B-bf16")));
  out.push_back(make({"mlx/qwen3-0.6b:6bit", "Qwen3-0.6B-MLX", "qwen", "qwen3", "1.0", "0.6B", "6bit", 32768}, qwen_small,
                     {"builtin", "mlx", "fast"}, {.tokens_per_second = 140.0, .size_mb = 500, .ram_mb = 500},
                     mlx("mlx-community/Qwen3-0.6B-6bit")));
  out.push_back(make({"mlx/qwen3-1.7b:3bit", "Qwen3-1.7B-MLX", "qwen", "qwen3", "1.0", "1.7B", "3bit", 32768}, qwen_17,
                     {"builtin", "mlx"}, {.tokens_per_second = 110.0, .size_mb = 800, .ram_mb = 800},
                     mlx("mlx-community/Qwen3-1.7B-3bit")));
  out.push_back(make({"mlx/qwen3-4b:4bit", "Qwen3-4B-MLX", "qwen", "qwen3", "1.0", "4B", "4bit", 32768}, qwen_4,
                     {"builtin", "mlx", "code"}, {.tokens_per_second = 90.0, .size_mb = 2400, .ram_mb = 2400},
                     mlx("mlx-community/Qwen3-4B-4bit")));
  out.push_back(make({"mlx/qwen3-8b:4bit", "Qwen3-8B-MLX", "qwen", "qwen3", "1.0", "8B", "4bit", 131072}, qwen_big,
                     {"builtin", "mlx", "reasoning"}, {.tokens_per_second = 55.0, .size_mb = 4800, .ram_mb = 4800},
                     mlx("mlx-community/Qwen3-8B-4bit")));
  out.push_back(make({"mlx/qwen3-30b-a3b:4bit", "Qwen3-30B-A3B-MLX", "qwen", "qwen3", "1.0", "30B (3B active)", "4bit", 131072},
                     qwen_big, {"builtin", "mlx", "moe", "reasoning"},
                     {.tokens_per_second = 80.0, .size_mb = 16500, .ram_mb = 16500}, mlx("mlx-community/Qwen3-30B-A3B-4bit")));
  // Index 14, past the twins, so it needs no GGUF partner. The first vLLM-MLX entry further down
  // names the same repository; the id prefix and the name suffix keep the two apart.
  out.push_back(make({"mlx/qwen2.5-vl-3b:4bit", "Qwen2.5-VL-3B-MLX", "qwen", "qwen2.5-vl", "1.0", "3B", "4bit", 32768}, qwen_vl,
                     {"builtin", "mlx", "local", "vision"}, {.tokens_per_second = 60.0, .size_mb = 2500, .ram_mb = 2500},
                     mlx("mlx-community/Qwen2.5-VL-3B-Instruct-4bit")));
  out.push_back(make({"mlx/qwen2.5-vl-7b:4bit", "Qwen2.5-VL-7B-MLX", "qwen", "qwen2.5-vl", "1.0", "7B", "4bit", 32768}, qwen_vl,
                     {"builtin", "mlx", "local", "vision"}, {.tokens_per_second = 40.0, .size_mb = 5000, .ram_mb = 5000},
                     mlx("mlx-community/Qwen2.5-VL-7B-Instruct-4bit")));

  // The local vLLM-MLX server.
  out.push_back(make({"vllm-mlx/qwen2.5-vl-3b:4bit", "Qwen2.5-VL-3B-vLLM", "qwen", "qwen2.5-vl", "1.0", "3B", "4bit", 32768},
                     qwen_vl, {"builtin", "vllm-mlx", "local", "vision"},
                     {.tokens_per_second = 120.0, .size_mb = 2500, .ram_mb = 2500},
                     vllm("mlx-community/Qwen2.5-VL-3B-Instruct-4bit")));
  out.push_back(make({"vllm-mlx/gemma-4-e2b-it", "gemma-4-E2B-it", "google", "gemma-4", "1.0", "2B", std::nullopt, 131072},
                     gemma, {"builtin", "vllm-mlx", "local", "multimodal"}, {.size_mb = 2000, .ram_mb = 2000},
                     vllm("google/gemma-4-E2B-it")));
  out.push_back(make({"vllm-mlx/gemma-4-e4b-it", "gemma-4-E4B-it", "google", "gemma-4", "1.0", "4B", std::nullopt, 131072},
                     gemma, {"builtin", "vllm-mlx", "local", "multimodal"}, {.size_mb = 4000, .ram_mb = 4000},
                     vllm("google/gemma-4-E4B-it")));
  // Spells out its capabilities because it lacks the audio_understanding that the shared gemma
  // list carries.
  out.push_back(make({"vllm-mlx/gemma-4-26b-a4b-it", "gemma-4-26B-A4B-it", "google", "gemma-4", "1.0", "26B (4B active)",
                      std::nullopt, 131072},
                     {C::generate, C::tool_use, C::vision, C::video_understanding, C::reasoning},
                     {"builtin", "vllm-mlx", "local", "moe", "multimodal"}, {.size_mb = 16000, .ram_mb = 16000},
                     vllm("google/gemma-4-26B-A4B-it")));

  // Speech on MLX.
  out.push_back(make({"mlx/parakeet-tdt-0.6b-v3:default", "Parakeet-TDT-0.6B-v3-MLX", "mlx-community", "parakeet", "v3",
                      "0.6B", std::nullopt, 0},
                     {C::speech_to_text}, {"builtin", "mlx", "speech", "stt", "realtime"},
                     {.latency_p50_ms = 350, .size_mb = 2510, .ram_mb = 3000}, mlx("mlx-community/parakeet-tdt-0.6b-v3")));
  // This and the next entry are two conversions of one model; the test wants distinct ids and
  // names, so the conversion is part of both. ram_mb exceeds size_mb here, 768 against 348, so one
  // cannot stand in for the other.
  out.push_back(make({"mlx/kokoro-82m:6bit", "Kokoro-82M-6bit", "mlx-community", "kokoro", "6bit", "82M", "6bit", 0},
                     {C::text_to_speech}, {"builtin", "mlx", "speech", "tts", "realtime", "fast"},
                     {.latency_p50_ms = 180, .size_mb = 348, .ram_mb = 768}, mlx("mlx-community/Kokoro-82M-6bit")));
  out.push_back(make({"mlx/kokoro-82m:bf16", "Kokoro-82M-bf16", "mlx-community", "kokoro", "bf16", "82M", "bf16", 0},
                     {C::text_to_speech}, {"builtin", "mlx", "speech", "tts", "realtime", "stable"},
                     {.latency_p50_ms = 220, .size_mb = 512, .ram_mb = 1024}, mlx("mlx-community/Kokoro-82M-bf16")));
  out.push_back(make({"mlx/qwen3-tts-1.7b:5bit", "Qwen3-TTS-12Hz-1.7B-Base-5bit", "qwen", "qwen3-tts", "5bit", "1.7B", "5bit", 0},
                     {C::text_to_speech}, {"builtin", "mlx", "speech", "tts", "quality"},
                     {.latency_p50_ms = 900, .size_mb = 2200, .ram_mb = 3000},
                     mlx("mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit")));

  // ElevenLabs.
  out.push_back(make({"elevenlabs/scribe-v1:latest", "scribe_v1", "elevenlabs", "scribe", "latest", "", std::nullopt, 0},
                     {C::speech_to_text}, {"builtin", "speech", "stt", "remote"}, {.latency_p50_ms = 700}, elevenlabs()));
  // Name and id are spelled differently, eleven_flash_v2_5 against eleven-flash-v2.5, so neither
  // can be had by trimming the other. No price is given.
  out.push_back(make({"elevenlabs/eleven-flash-v2.5:latest", "eleven_flash_v2_5", "elevenlabs", "eleven-flash", "latest", "",
                      std::nullopt, 0},
                     {C::text_to_speech}, {"builtin", "speech", "tts", "remote", "fast"}, {.latency_p50_ms = 250},
                     elevenlabs()));

  // Hosted models.
  out.push_back(make({"anthropic/claude-opus-4-6:latest", "claude-opus-4-6", "anthropic", "claude-4", "latest", "", std::nullopt,
                      1000000},
                     frontier, {"builtin", "frontier"},
                     {.latency_p50_ms = 3000, .input_per_mtok = 5.0, .output_per_mtok = 25.0}, anthropic()));
  out.push_back(make({"anthropic/claude-sonnet-4-6:latest", "claude-sonnet-4-6", "anthropic", "claude-4", "latest", "",
                      std::nullopt, 200000},
                     frontier, {"builtin", "balanced"},
                     {.latency_p50_ms = 1500, .input_per_mtok = 3.0, .output_per_mtok = 15.0}, anthropic()));
  // Same capabilities in the same order as fast_hosted, but written out, so an edit to that list
  // does not change this entry.
  out.push_back(make({"anthropic/claude-haiku-4-5:latest", "claude-haiku-4-5", "anthropic", "claude-4", "latest", "",
                      std::nullopt, 200000},
                     {C::generate, C::code, C::tool_use, C::multi_tool_call, C::summarize, C::vision},
                     {"builtin", "fast", "cheap"}, {.latency_p50_ms = 600, .input_per_mtok = 1.0, .output_per_mtok = 5.0},
                     anthropic()));
  out.push_back(make({"openai/gpt-5.4:latest", "gpt-5.4", "openai", "gpt-5", "latest", "", std::nullopt, 1000000}, frontier,
                     {"builtin", "frontier"}, {.latency_p50_ms = 2000, .input_per_mtok = 2.5, .output_per_mtok = 10.0},
                     openai()));
  out.push_back(make({"openai/gpt-5.4-mini:latest", "gpt-5.4-mini", "openai", "gpt-5", "latest", "", std::nullopt, 1000000},
                     frontier, {"builtin", "fast", "cheap"},
                     {.latency_p50_ms = 800, .input_per_mtok = 0.4, .output_per_mtok = 1.6}, openai()));
  // Omits summarize, so frontier does not fit; o4-mini below drops multi_tool_call as well.
  out.push_back(make({"openai/o3:latest", "o3", "openai", "o-series", "latest", "", std::nullopt, 200000},
                     {C::generate, C::code, C::reasoning, C::tool_use, C::multi_tool_call, C::vision},
                     {"builtin", "reasoning"}, {.latency_p50_ms = 5000, .input_per_mtok = 2.0, .output_per_mtok = 8.0},
                     openai()));
  // Changes the entry just pushed, so this must stay directly after it; a push_back in between
  // would restrict the wrong model. Apart from o4-mini, which gets the same two values, the other
  // entries leave the list as make() returned it.
  out.back().supported_params = {records::SupportedParam::max_tokens, records::SupportedParam::stop_sequences};
  out.push_back(make({"openai/o4-mini:latest", "o4-mini", "openai", "o-series", "latest", "", std::nullopt, 200000},
                     {C::generate, C::code, C::reasoning, C::tool_use, C::vision}, {"builtin", "reasoning", "cheap"},
                     {.latency_p50_ms = 2500, .input_per_mtok = 1.1, .output_per_mtok = 4.4}, openai()));
  // Applies to o4-mini, index 32 in the finished list.
  out.back().supported_params = {records::SupportedParam::max_tokens, records::SupportedParam::stop_sequences};
  out.push_back(make({"openai/gpt-5.3-codex:latest", "gpt-5.3-codex", "openai", "gpt-5", "latest", "", std::nullopt, 192000},
                     qwen_4, {"builtin", "code"}, {.latency_p50_ms = 2000, .input_per_mtok = 3.0, .output_per_mtok = 15.0},
                     openai()));
  out.push_back(make({"openai/gpt-4.1-mini:latest", "gpt-4.1-mini", "openai", "gpt-4", "latest", "", std::nullopt, 1000000},
                     {C::generate, C::code, C::tool_use, C::multi_tool_call, C::vision}, {"builtin", "fast", "cheap"},
                     {.latency_p50_ms = 600, .input_per_mtok = 0.4, .output_per_mtok = 1.6}, openai()));
  // Holds the same seven capabilities as frontier in another order, so the two vectors do not
  // compare equal.
  out.push_back(make({"google/gemini-2.5-pro:latest", "gemini-2.5-pro", "google", "gemini-2", "latest", "", std::nullopt,
                      1000000},
                     {C::generate, C::code, C::reasoning, C::summarize, C::tool_use, C::multi_tool_call, C::vision},
                     {"builtin", "balanced"}, {.latency_p50_ms = 2500, .input_per_mtok = 1.25, .output_per_mtok = 10.0},
                     google()));
  out.push_back(make({"google/gemini-2.5-flash:latest", "gemini-2.5-flash", "google", "gemini-2", "latest", "", std::nullopt,
                      1000000},
                     fast_hosted, {"builtin", "fast", "cheap"},
                     {.latency_p50_ms = 500, .input_per_mtok = 0.3, .output_per_mtok = 2.5}, google()));

  // Image and video on MLX.
  out.push_back(make({"mlx/flux-1-lite-8b:q4", "Flux-1.lite-8B-MLX-Q4", "mlx-community", "flux", "q4", "8B", "Q4", 0},
                     {C::image_generation}, {"builtin", "mlx", "image"},
                     {.latency_p50_ms = 12000, .size_mb = 7680, .ram_mb = 12288}, mlx("mlx-community/Flux-1.lite-8B-MLX-Q4")));
  // Identity holds a bare pointer, so this named string keeps the text alive until make() has
  // copied it.
  const std::string ltx_provider = ltx_owner();
  // Only the provider and the source follow ltx_repo. The id, name, version and quantization are
  // literals, so pointing the constant at another conversion means editing them by hand.
  out.push_back(make({"mlx/ltx-2.3:q4", "ltx-2.3-mlx-q4", ltx_provider.c_str(), "ltx-2.3", "4bit", "22B", "4bit", 0},
                     {C::video_generation}, {"builtin", "mlx", "video"},
                     {.latency_p50_ms = 45000, .size_mb = 40800, .ram_mb = 40800}, mlx(catalog_addresses::ltx_repo)));
  return out;
}

}  // namespace vek::inference
