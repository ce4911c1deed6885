// JSON reading and writing of ~1 MB of mixed records: this project's layer next to simdjson
// (read), RapidJSON (read and write) and Python's json module, in the same run; and the writing
// of a proposal's result of 1,000 state writes, the executor's answer on its hot path.
//
// Instructions per state-write result: run under callgrind with `--instructions N`, which writes
// the result N times with the count switched on around the writing only:
//   valgrind --tool=callgrind --collect-atstart=no build/bench/json_bench --instructions 10
// and divide the summary by N * 1,000.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "records/json/json.hpp"
#include "vek-ir/result.hpp"

namespace {

struct Point {
  double x = 0;
  double y = 0;
};
// One record mixes strings, an integer, a double, a flag, nested arrays and an optional, so
// reading or writing it takes in both the scalar and the nested paths. A field added here also has
// to go into the Record description below and into the hand-written simdjson and RapidJSON loops,
// or the peers no longer do the same work.
struct Item {
  std::string id;
  std::string name;
  std::string description;
  uint64_t count = 0;
  double score = 0;
  bool active = false;
  std::vector<std::string> tags;
  std::vector<Point> points;
  std::optional<std::string> note;
};

}  // namespace

namespace vek::json {
template <>
struct Record<Point> {
  static constexpr std::string_view name = "Point";
  static auto fields() { return std::tuple{field("x", &Point::x), field("y", &Point::y)}; }
};
// The key strings given here are the ones the simdjson and RapidJSON code spells out by hand;
// renaming one means changing it there too. The specialization has to stand before the first use
// of to_text or read_text on Item.
template <>
struct Record<Item> {
  static constexpr std::string_view name = "Item";
  static auto fields() {
    return std::tuple{field("id", &Item::id),         field("name", &Item::name),
                      field("description", &Item::description), field("count", &Item::count),
                      field("score", &Item::score),   field("active", &Item::active),
                      field("tags", &Item::tags),     field("points", &Item::points),
                      field("note", &Item::note)};
  }
};
}  // namespace vek::json

namespace {

// Adds records until their separately serialized sizes reach 1,000,000 bytes, so the record count
// follows from the content. The whole document comes out slightly larger, since array brackets and
// separators are not in the sum. The fixed seed makes repeated runs of one build measure the same
// data.
std::vector<Item> make_items() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> real(-1000, 1000);
  std::vector<Item> items;
  const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"};
  size_t bytes = 0;
  for (int i = 0; bytes < 1'000'000; ++i) {
    Item it;
    it.id = fmt::format("{:012x}", rng());
    it.name = fmt::format("item {} {}", i, words[i % 10]);
    // Words 4 and 9 of the twelve end in a full stop and a newline, so each description holds
    // characters that must be escaped in JSON.
    for (int w = 0; w < 12; ++w) it.description += std::string(words[rng() % 10]) + (w % 5 == 4 ? ".\n" : " ");
    // The two bytes are one non-ASCII character in UTF-8, and the quotes need escaping. The space
    // after \xA9 ends the hex escape; a hex digit there would be taken into it.
    it.description += "caf\xC3\xA9 \"quoted\"";
    it.count = rng() % 1000000;
    it.score = real(rng);
    it.active = rng() & 1;
    for (int t = 0; t < 4; ++t) it.tags.push_back(words[rng() % 10]);
    for (int p = 0; p < 6; ++p) it.points.push_back({real(rng), real(rng)});
    if (i % 3 == 0) it.note = "note " + std::to_string(i);
    bytes += vek::json::to_text(it).size();
    items.push_back(std::move(it));
  }
  return items;
}

// Built on the first call and kept for the whole run. The benchmarks call it ahead of their timing
// loops, so generating the records is not timed.
const std::vector<Item>& items() {
  static const std::vector<Item> v = make_items();
  return v;
}
// Every reader parses this one text, written by this project's own writer, so the throughputs
// refer to the same bytes.
const std::string& document() {
  static const std::string d = vek::json::to_text(items());
  return d;
}

// Writers are also credited with the size of document(), not of their own output, so two writers
// that format numbers differently still compare by time per same set of records.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

void Vek_ReadRecords(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto r = vek::json::read_text<std::vector<Item>>(doc);
    // SkipWithError does not leave the body; the rest of this pass still runs and the loop ends at
    // its next check.
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state);
}
BENCHMARK(Vek_ReadRecords);

void Vek_ReadValue(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto r = vek::json::parse(doc);
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state);
}
BENCHMARK(Vek_ReadValue);

// simdjson's on-demand API filling the same records: the fair peer for reading records.
void Simdjson_ReadRecords(benchmark::State& state) {
  // simdjson may read past the end of its input, so it gets a copy with spare bytes behind it,
  // made before timing starts.
  simdjson::padded_string padded(document());
  // Kept across iterations so its internal buffers are reused rather than allocated on each pass.
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::vector<Item> out;
    auto doc = parser.iterate(padded);
    // On-demand values are parsed as they are visited, front to back, so each one is consumed
    // inside its own loop step. The string views point into memory the parser reuses, hence the
    // copies into std::string.
    for (auto v : doc.get_array()) {
      auto obj = v.get_object();
      Item it;
      for (auto field : obj) {
        std::string_view key = field.unescaped_key().value();
        auto val = field.value();
        if (key == "id") it.id = std::string(val.get_string().value());
        else if (key == "name") it.name = std::string(val.get_string().value());
        else if (key == "description") it.description = std::string(val.get_string().value());
        else if (key == "count") it.count = val.get_uint64().value();
        else if (key == "score") it.score = val.get_double().value();
        else if (key == "active") it.active = val.get_bool().value();
        else if (key == "tags") {
          for (auto t : val.get_array()) it.tags.emplace_back(t.get_string().value());
        } else if (key == "points") {
          for (auto p : val.get_array()) {
            Point pt;
            for (auto pf : p.get_object()) {
              std::string_view k = pf.unescaped_key().value();
              // Any key other than x is taken as y, which holds because Point has just these two
              // fields.
              if (k == "x") pt.x = pf.value().get_double().value();
              else pt.y = pf.value().get_double().value();
            }
            it.points.push_back(pt);
          }
        } else if (key == "note") {
          if (val.is_null()) it.note.reset();
          else it.note = std::string(val.get_string().value());
        }
      }
      out.push_back(std::move(it));
    }
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}
BENCHMARK(Simdjson_ReadRecords);

// Builds simdjson's tree without filling records, so its peer is Vek_ReadValue, not the record
// readers.
void Simdjson_ParseDom(benchmark::State& state) {
  simdjson::padded_string padded(document());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
  }
  set_bytes(state);
}
BENCHMARK(Simdjson_ParseDom);

void Rapidjson_ReadRecords(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // A new Document per pass puts allocating and freeing its tree inside the timing.
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    std::vector<Item> out;
    for (auto& v : d.GetArray()) {
      Item it;
      it.id = v["id"].GetString();
      it.name = v["name"].GetString();
      // The length is passed here, while the other strings are measured up to their terminating
      // null; that is enough because make_items puts no null characters in them.
      it.description.assign(v["description"].GetString(), v["description"].GetStringLength());
      it.count = v["count"].GetUint64();
      it.score = v["score"].GetDouble();
      it.active = v["active"].GetBool();
      for (auto& t : v["tags"].GetArray()) it.tags.emplace_back(t.GetString());
      for (auto& p : v["points"].GetArray()) it.points.push_back({p["x"].GetDouble(), p["y"].GetDouble()});
      // RapidJSON's operator[] requires the member to exist, so an empty note has to appear in the
      // document as null and not be left out.
      if (!v["note"].IsNull()) it.note = v["note"].GetString();
      out.push_back(std::move(it));
    }
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}
BENCHMARK(Rapidjson_ReadRecords);

void Vek_WriteRecords(benchmark::State& state) {
  const auto& v = items();
  for (auto _ : state) {
    std::string s = vek::json::to_text(v);
    benchmark::DoNotOptimize(s);
  }
  set_bytes(state);
}
BENCHMARK(Vek_WriteRecords);

void Rapidjson_WriteRecords(benchmark::State& state) {
  const auto& v = items();
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    for (const auto& it : v) {
      w.StartObject();
      w.Key("id"); w.String(it.id.c_str(), static_cast<rapidjson::SizeType>(it.id.size()));
      w.Key("name"); w.String(it.name.c_str(), static_cast<rapidjson::SizeType>(it.name.size()));
      w.Key("description"); w.String(it.description.c_str(), static_cast<rapidjson::SizeType>(it.description.size()));
      w.Key("count"); w.Uint64(it.count);
      w.Key("score"); w.Double(it.score);
      w.Key("active"); w.Bool(it.active);
      w.Key("tags");
      w.StartArray();
      for (const auto& t : it.tags) w.String(t.c_str(), static_cast<rapidjson::SizeType>(t.size()));
      w.EndArray();
      w.Key("points");
      w.StartArray();
      for (const auto& p : it.points) {
        w.StartObject();
        w.Key("x"); w.Double(p.x);
        w.Key("y"); w.Double(p.y);
        w.EndObject();
      }
      w.EndArray();
      w.Key("note");
      if (it.note) w.String(it.note->c_str(), static_cast<rapidjson::SizeType>(it.note->size()));
      else w.Null();
      w.EndObject();
    }
    w.EndArray();
    // The copy gives the same result type as to_text and counts in the measured time.
    std::string s(sb.GetString(), sb.GetSize());
    benchmark::DoNotOptimize(s);
  }
  set_bytes(state);
}
BENCHMARK(Rapidjson_WriteRecords);

// Python's json module on the same document, timed inside one interpreter per benchmark.
void python_json(benchmark::State& state, const char* op) {
  std::string path = "/tmp/vek_json_bench_doc.json";
  {
    // The inner scope closes the file, which flushes it before the Python process opens it.
    std::ofstream f(path, std::ios::binary);
    f << document();
  }
  // The line breaks are needed because Python accepts no for statement after a semicolon. The
  // document is parsed once before the clock starts, so dumps has its input ready, and the script
  // prints the mean seconds of 20 rounds. The script sits in shell double quotes, so op must not
  // contain any.
  std::string cmd = fmt::format(
      "{} -c \"import json,time; s=open('{}').read(); d=json.loads(s); n=20; t=time.perf_counter()\n"
      "for _ in range(n): {}\nprint((time.perf_counter()-t)/n)\"",
      VEK_PYTHON, path, op);
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    double secs = 0;
    if (!p || fscanf(p, "%lf", &secs) != 1) state.SkipWithError("python failed");
    if (p) pclose(p);
    // Only the time Python measured is reported; starting the interpreter and loading the file
    // stay out of it.
    state.SetIterationTime(secs);
  }
  set_bytes(state);
}
void Python_JsonLoads(benchmark::State& state) { python_json(state, "json.loads(s)"); }
void Python_JsonDumps(benchmark::State& state) { python_json(state, "json.dumps(d)"); }
// Manual time makes the benchmark use the value from SetIterationTime. Three iterations start
// three interpreters, 60 calls in all.
BENCHMARK(Python_JsonLoads)->UseManualTime()->Iterations(3);
BENCHMARK(Python_JsonDumps)->UseManualTime()->Iterations(3);

// What the executor answers for a level of state writes: each result with its output text, one
// changed key, a duration and a timestamp with nanoseconds.
vek::ir::ProposalResult state_write_results(size_t n) {
  vek::ir::ProposalResult r;
  r.proposal_id = "bench";
  vek::Timestamp t = vek::parse_rfc3339("2026-12-17T11:12:43.623109968Z").value();
  for (size_t i = 0; i < n; ++i) {
    vek::ir::ActionResult a;
    a.action_id = "w" + std::to_string(i);
    a.status = vek::ir::ActionStatus::succeeded;
    a.output = vek::json::Value("written: k" + std::to_string(i));
    a.state_changes.emplace("k" + std::to_string(i), vek::json::Value(static_cast<uint64_t>(i)));
    // Cycles through 97 durations, from 0.001382 up to 0.002630 ms, so the number text varies
    // between results.
    a.duration_ms = 0.001382 + static_cast<double>(i % 97) * 0.000013;
    // Steps of 2,204 ns: result 999 lies about 2.2 ms after the first, still within the same
    // second.
    a.timestamp = t + std::chrono::nanoseconds(2204 * i);
    r.results.push_back(std::move(a));
  }
  r.cost.actions_executed = static_cast<uint32_t>(n);
  r.cost.total_duration_ms = 1.75;
  return r;
}

void Vek_WriteStateWriteResults(benchmark::State& state) {
  const auto r = state_write_results(1000);
  for (auto _ : state) {
    std::string s = vek::ir::serialize_execution_result(r);
    benchmark::DoNotOptimize(s);
  }
  // Must match the 1,000 results built above, so that items per second means results per second.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(Vek_WriteStateWriteResults)->Unit(benchmark::kMicrosecond);

void count_result_instructions(int rounds) {
  const auto r = state_write_results(1000);
  for (int i = 0; i < rounds; ++i) {
    // Counting starts switched off under --collect-atstart=no, so this toggle turns it on and the
    // next turns it off. Each round needs both, or later rounds would count the wrong part. The
    // string is freed after the second toggle, so its release is not counted.
    CALLGRIND_TOGGLE_COLLECT;
    std::string s = vek::ir::serialize_execution_result(r);
    CALLGRIND_TOGGLE_COLLECT;
    benchmark::DoNotOptimize(s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, so no benchmark runs in this mode. A
  // count that is not a number reads as 0 and writes nothing.
  if (argc == 3 && std::strcmp(argv[1], "--instructions") == 0) {
    count_result_instructions(std::atoi(argv[2]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
