// One observation of a 2,000-element page: perception of its accessibility nodes (filtering,
// classification, ordering, signals, fingerprint) and the rendered text, with the node list
// built outside the clock. Run under `taskset -c 0,1` for the two-core figure; the work itself
// is single-threaded.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "vek-browser/perception/pipeline.hpp"

namespace {

using vek::browser::AccessibilityNode;

// A page of rows of a button, a link, a text field and a static text, each row 30 px below
// the last, plus the root and the containers around the rows: `n` elements in all.
std::vector<AccessibilityNode> page(size_t n) {
  static const char* kRoles[] = {"button", "link", "textbox", "StaticText", "generic"};
  std::vector<AccessibilityNode> nodes;
  nodes.push_back({"ax_0", "RootWebArea", "Many", std::nullopt, {0, 0, 1280, 60000}});
  for (size_t i = 1; nodes.size() < n; ++i) {
    const size_t row = i / 5, col = i % 5;
    AccessibilityNode node;
    node.id = fmt::format("ax_{}", i);
    node.role = kRoles[col];
    node.name = fmt::format("{} {}", kRoles[col], row);
    node.bounds = {10.0 + 120.0 * static_cast<double>(col), 30.0 * static_cast<double>(row), 100, 20};
    nodes.push_back(std::move(node));
  }
  return nodes;
}

void BM_ObserveAndRender(benchmark::State& state) {
  const auto nodes = page(static_cast<size_t>(state.range(0)));
  const vek::browser::PerceptionPipeline pipeline;
  size_t text_bytes = 0, elements = 0;
  for (auto _ : state) {
    auto obs = vek::browser::perceive_page(pipeline, nodes, "http://127.0.0.1/many");
    std::string text = vek::browser::render_observation(obs);
    text_bytes = text.size();
    elements = obs.elements.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["elements"] = static_cast<double>(elements);
  state.counters["text_bytes"] = static_cast<double>(text_bytes);
}
BENCHMARK(BM_ObserveAndRender)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
