// Streamed answer parsing per event: a long recorded OpenAI-style and Anthropic-style body fed
// in network-sized chunks through the reader's parser (UTF-8 decoding, block cutting, line
// rules, chunk parsing), and the folding of the events. Reported per event.
// Instructions per event: `bench/stream_instructions.sh` runs this program under callgrind with
// `--instructions N openai|anthropic`, which reads the body N times, counting only the reading.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/single_thread.hpp"
#include "vek-inference/protocol_anthropic.hpp"
#include "vek-inference/protocol_openai.hpp"
#include "vek-inference/stream.hpp"

namespace {

using namespace vek::inference;

constexpr int kEvents = 20000;

// Pieces of text as a model streams them: short words, some with multi-byte characters.
const char* kPieces[] = {"Hello", " world", ",", " the", " caf\xC3\xA9", " is", " open", " \xE2\x82\xAC" "5", "\\n", " ok"};

std::string openai_body() {
  std::string body;
  for (int i = 0; i < kEvents; ++i) {
    body += R"(data: {"id":"chatcmpl-9xYzAbCdEfGh","object":"chat.completion.chunk","created":1733000000,)"
            R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0123456789","choices":[{"index":0,)"
            R"("delta":{"content":")";
    body += kPieces[i % 10];
    body += R"("},"logprobs":null,"finish_reason":null}]})";
    body += "\n\n";
  }
  body += "data: [DONE]\n\n";
  return body;
}

std::string anthropic_body() {
  std::string body;
  for (int i = 0; i < kEvents; ++i) {
    body += "event: content_block_delta\n";
    body += R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
    body += kPieces[i % 10];
    body += "\"}}\n\n";
  }
  return body;
}

// The body cut as a network would hand it over: pieces of 1.4 to 4 KB, cutting anywhere.
std::vector<std::string> chunked(const std::string& body) {
  std::vector<std::string> out;
  size_t sizes[] = {1448, 4096, 2896, 1999};
  for (size_t pos = 0, i = 0; pos < body.size(); ++i) {
    size_t n = std::min(sizes[i % 4], body.size() - pos);
    out.push_back(body.substr(pos, n));
    pos += n;
  }
  return out;
}

// One reading of a whole body: parsing and folding; the number of events it gave.
size_t read_body(const std::vector<std::string>& chunks, bool anthropic, std::vector<StreamEvent>& events) {
  EventStreamParser parser = anthropic ? anthropic_stream_parser({}) : openai_stream_parser({});
  events.clear();
  for (const auto& c : chunks) parser.feed(c, events);
  ToolCallAccumulator acc;
  for (const auto& e : events) acc.push_delta(e);
  auto done = std::move(acc).finish();
  benchmark::DoNotOptimize(done);
  return events.size();
}

void run(benchmark::State& state, const std::vector<std::string>& chunks, bool anthropic) {
  std::vector<StreamEvent> events;
  events.reserve(kEvents + 64);
  size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  for (auto _ : state) {
    if (read_body(chunks, anthropic, events) != kEvents) state.SkipWithError("wrong event count");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["ns_per_event"] = benchmark::Counter(static_cast<double>(state.iterations() * kEvents),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OpenAiStream(benchmark::State& state) {
  static const auto chunks = chunked(openai_body());
  run(state, chunks, false);
}
void BM_AnthropicStream(benchmark::State& state) {
  static const auto chunks = chunked(anthropic_body());
  run(state, chunks, true);
}
// The chunk parser alone, on one typical data line.
void BM_OpenAiChunkParse(benchmark::State& state) {
  const std::string payload =
      R"({"id":"chatcmpl-9xYzAbCdEfGh","object":"chat.completion.chunk","created":1733000000,"model":"gpt-4o-mini-2024-07-18",)"
      R"("system_fingerprint":"fp_0123456789","choices":[{"index":0,"delta":{"content":" world"},"logprobs":null,"finish_reason":null}]})";
  std::vector<StreamEvent> out;
  for (auto _ : state) {
    out.clear();
    parse_openai_stream_payload(payload, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OpenAiStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAiChunkParse);

// Reads the body `rounds` times with the count switched on around the readings only.
int count_instructions(int rounds, bool anthropic) {
  const auto chunks = chunked(anthropic ? anthropic_body() : openai_body());
  std::vector<StreamEvent> events;
  events.reserve(kEvents + 64);
  for (int i = 0; i < rounds; ++i) {
    CALLGRIND_TOGGLE_COLLECT;
    size_t n = read_body(chunks, anthropic, events);
    CALLGRIND_TOGGLE_COLLECT;
    if (n != kEvents) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--instructions") == 0)
    return count_instructions(std::atoi(argv[2]), std::strcmp(argv[3], "anthropic") == 0);
  return vek::bench::run_single_threaded(argc, argv);
}
