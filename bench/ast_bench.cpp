// Source structure extraction beside the bare tree-sitter parse of the same text, per language
// family. Inputs are real source files found on this machine (system headers, the Python
// library, the npm packages, documentation), joined to about 1 MiB per family at start-up.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include "vek-ast/ast.hpp"

extern "C" {
// These are resolved by the linker, so a grammar library left out of the build shows up as a link
// error, not as a family that is skipped at run time.
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_json(void);
const TSLanguage* tree_sitter_html(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_go(void);
}

namespace fs = std::filesystem;
using vek::ast::SourceLanguage;

namespace {

constexpr size_t kTarget = 1 << 20;         // bytes of text per family
constexpr size_t kMinimum = 64 << 10;       // a family with less text is left out
constexpr uintmax_t kLargestFile = 4 << 20; // single files above this are skipped

struct Root {
  std::string dir;
  bool recursive;
};

// One row of the table in families(), filled by position, so the order of the fields matters. The
// text starts empty and gather() fills it.
struct Family {
  const char* name;
  SourceLanguage language;
  // Only bare_parse uses this, while parse_and_extract passes `language`. Both must stand for the
  // same language, or the two timings can't be compared.
  const TSLanguage* (*grammar)(void);
  std::vector<Root> roots;
  std::vector<std::string> suffixes;
  std::string text;
};

std::string node_modules() {
#ifdef VEK_SOURCE_DIR
  return std::string(VEK_SOURCE_DIR) + "/node_modules";
#else
  return "node_modules";
#endif
}

// Suffixes are matched against the end of the file name, not its extension, so "grammar.json" as a
// suffix takes those files and leaves out package.json.
bool wanted(const fs::path& p, const std::vector<std::string>& suffixes) {
  std::string name = p.filename().string();
  if (name == "parser.c" || name.find(".min.") != std::string::npos) return false;
  std::string full = p.string();
  if (full.find("/prebuilds/") != std::string::npos) return false;
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& s) { return name.ends_with(s); });
}

// The family's files in path order, joined until the target size is reached.
void gather(Family& f) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& root : f.roots) {
    if (!fs::is_directory(root.dir, ec)) continue;
    auto visit = [&](const fs::directory_entry& e) {
      std::error_code fec;
      // file_size returns the largest uintmax_t on failure, so a file whose size can't be read
      // fails the limit and is left out.
      if (e.is_regular_file(fec) && wanted(e.path(), f.suffixes) &&
          e.file_size(fec) <= kLargestFile) {
        files.push_back(e.path());
      }
    };
    if (root.recursive) {
      // Stepping with increment(ec) keeps an unreadable entry from throwing. An error ends the
      // walk of this root, and the files found so far stay in the list.
      for (auto it = fs::recursive_directory_iterator(
               root.dir, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        visit(*it);
      }
    } else {
      for (const auto& e : fs::directory_iterator(root.dir, ec)) visit(e);
    }
  }
  // Directory order is unspecified. Sorting makes the same set of files give the same text on each
  // run.
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    // The size is checked before a file is added and files are never cut, so the text can pass the
    // target by nearly one whole file: at 1,000 KiB, a 3 MiB file still goes in, giving about 4
    // MiB.
    if (f.text.size() >= kTarget) break;
    std::ifstream in(p, std::ios::binary);
    f.text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Keeps the last line of a file without a final newline from running into the first line of
    // the next.
    f.text += '\n';
  }
}

std::vector<Family> families() {
  std::string nm = node_modules();
  // A root missing on this machine adds nothing, and main drops a family whose text stays too
  // small.
  std::vector<Family> out = {
      {"c", SourceLanguage::C, tree_sitter_c, {{"/usr/include", false}}, {".h"}, {}},
      {"cpp", SourceLanguage::Cpp, tree_sitter_cpp, {{"/usr/include/c++/12/bits", false}},
       {".h", ".tcc"}, {}},
      {"python", SourceLanguage::Python, tree_sitter_python,
       {{"/usr/lib/python3.11", false}, {"/usr/lib/python3/dist-packages", true}}, {".py"}, {}},
      {"javascript", SourceLanguage::JavaScript, tree_sitter_javascript, {{nm, true}}, {".js"}, {}},
      {"typescript", SourceLanguage::TypeScript, tree_sitter_tsx, {{nm, true}}, {".ts"}, {}},
      {"json", SourceLanguage::Json, tree_sitter_json, {{nm, true}}, {"grammar.json"}, {}},
      {"html", SourceLanguage::Html, tree_sitter_html, {{"/usr/share/doc", true}}, {".html"}, {}},
      {"css", SourceLanguage::Css, tree_sitter_css, {{"/usr/share", true}}, {".css"}, {}},
      {"bash", SourceLanguage::Bash, tree_sitter_bash,
       {{"/usr/share", true}, {"/etc", true}}, {".sh"}, {}},
      {"rust", SourceLanguage::Rust, tree_sitter_rust, {{nm, true}}, {".rs"}, {}},
      {"go", SourceLanguage::Go, tree_sitter_go, {{nm, true}}, {".go"}, {}},
  };
  for (auto& f : out) gather(f);
  return out;
}

// What parse_source does apart from extraction: a fresh parser, one parse, everything freed.
void bare_parse(benchmark::State& state, const Family* f) {
  for (auto _ : state) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, f->grammar());
    // The null old tree makes this a full parse, not an incremental one.
    TSTree* tree = ts_parser_parse_string(parser, nullptr, f->text.data(),
                                          static_cast<uint32_t>(f->text.size()));
    benchmark::DoNotOptimize(tree);
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f->text.size()));
}

void parse_and_extract(benchmark::State& state, const Family* f) {
  size_t symbols = 0;
  for (auto _ : state) {
    auto parsed = vek::ast::parse_source(f->text, f->language);
    // A failed parse counts as 0 symbols, so it shows in the counter beside the timing.
    symbols = parsed ? parsed->symbols.size() : 0;
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f->text.size()));
  state.counters["symbols"] = static_cast<double>(symbols);
}

}  // namespace

int main(int argc, char** argv) {
  // The registered benchmarks keep pointers to these elements, so the vector must be complete
  // before the loop and must not grow or move afterwards.
  static std::vector<Family> all = families();
  for (const auto& f : all) {
    if (f.text.size() < kMinimum) continue;
    // The name carries the real size in whole KiB, rounded down: 1,100,000 bytes gives
    // "c/1074KiB".
    std::string suffix = std::string(f.name) + "/" + std::to_string(f.text.size() >> 10) + "KiB";
    benchmark::RegisterBenchmark(("bare_parse/" + suffix).c_str(), bare_parse, &f)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("parse_source/" + suffix).c_str(), parse_and_extract, &f)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
