// The parse entry point, the grammar table and the extractor dispatch.
#include <array>
#include <limits>
#include <memory>

#include "vek-ast/ast.hpp"
#include "vek-ast/languages/detail/extractors.hpp"

extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_dart(void);
const TSLanguage* tree_sitter_zig(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_haskell(void);
const TSLanguage* tree_sitter_r(void);
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_html(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_json(void);
}

namespace vek::ast {
namespace {

using GrammarEntry = const TSLanguage* (*)(void);
using Extractor = Extracted (*)(const TSTree*, std::string_view);

// Indexed by SourceLanguage. TypeScript is always read with the TSX grammar.
constexpr std::array<GrammarEntry, kLanguageCount> kGrammars = {
    tree_sitter_rust,   tree_sitter_python, tree_sitter_tsx,     tree_sitter_javascript,
    tree_sitter_go,     tree_sitter_c_sharp, tree_sitter_java,   tree_sitter_c,
    tree_sitter_cpp,    tree_sitter_ruby,   tree_sitter_php,     tree_sitter_swift,
    tree_sitter_kotlin, tree_sitter_scala,  tree_sitter_dart,    tree_sitter_zig,
    tree_sitter_lua,    tree_sitter_elixir, tree_sitter_haskell, tree_sitter_r,
    tree_sitter_bash,   tree_sitter_html,   tree_sitter_css,     tree_sitter_json,
};

// The walker-form extractors: the dispatch hands them the root and two empty lists.
template <void (*Walk)(TSNode, std::string_view, std::vector<CodeSymbol>&,
                       std::vector<CodeImport>&, Parent)>
Extracted walk_root(const TSTree* tree, std::string_view src) {
  Extracted out;
  Walk(ts_tree_root_node(tree), src, out.symbols, out.imports, std::nullopt);
  return out;
}

Extracted walk_html_root(const TSTree* tree, std::string_view src) {
  Extracted out;
  walk_html(ts_tree_root_node(tree), src, out.symbols, out.imports);
  return out;
}

// Indexed by SourceLanguage.
constexpr std::array<Extractor, kLanguageCount> kExtractors = {
    extract_rust,         extract_python,       extract_typescript, extract_javascript,
    extract_go,           walk_root<walk_csharp>, extract_java,     extract_c,
    extract_cpp,          walk_root<walk_ruby>, walk_root<walk_php>, walk_root<walk_swift>,
    extract_kotlin,       extract_scala,        extract_dart,       extract_zig,
    extract_lua,          extract_elixir,       extract_haskell,    extract_r,
    extract_bash,         walk_html_root,       extract_css,        extract_json,
};

size_t table_index(SourceLanguage language) {
  auto i = static_cast<size_t>(language);
  return i < kLanguageCount ? i : static_cast<size_t>(SourceLanguage::Rust);
}

// One parser per thread and language, kept for the thread's life: a parse sets up nothing
// new, and the parse-state scans of error recovery stay filled from one parse to the next.
// A parser resets itself at the end of every parse, so no state of one text reaches the next.
class ThreadParsers {
 public:
  ThreadParsers() = default;
  ThreadParsers(const ThreadParsers&) = delete;
  ThreadParsers& operator=(const ThreadParsers&) = delete;
  ~ThreadParsers() {
    for (TSParser* p : parsers_) ts_parser_delete(p);
  }
  // The thread's parser for the grammar at `index`, or null when the grammar is refused.
  TSParser* get(size_t index) {
    TSParser*& p = parsers_[index];
    if (p) return p;
    p = ts_parser_new();
    if (!ts_parser_set_language(p, kGrammars[index]())) {
      ts_parser_delete(p);
      p = nullptr;
    }
    return p;
  }

 private:
  std::array<TSParser*, kLanguageCount> parsers_{};
};

TSParser* thread_parser(SourceLanguage language) {
  thread_local ThreadParsers parsers;
  return parsers.get(table_index(language));
}

struct TreeFree {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

struct Input {
  std::string_view text;
};

// Offers the rest of the text from the requested offset as one chunk.
const char* read_rest(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  auto* in = static_cast<Input*>(payload);
  if (byte_index >= in->text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(in->text.size() - byte_index);
  return in->text.data() + byte_index;
}

}  // namespace

Extracted extract_for_language(SourceLanguage language, const TSTree* tree, std::string_view src) {
  return kExtractors[table_index(language)](tree, src);
}

std::optional<ParsedSource> parse_source(std::string_view source, SourceLanguage language) {
  // tree-sitter addresses bytes with 32-bit offsets; a longer text cannot be read correctly.
  if (source.size() >= std::numeric_limits<uint32_t>::max()) return std::nullopt;

  TSParser* parser = thread_parser(language);
  if (!parser) return std::nullopt;
  Input in{source};
  TSInput input{};
  input.payload = &in;
  input.read = read_rest;
  input.encoding = TSInputEncodingUTF8;
  std::unique_ptr<TSTree, TreeFree> tree(ts_parser_parse(parser, nullptr, input));
  if (!tree) return std::nullopt;
  Extracted found = extract_for_language(language, tree.get(), source);
  return ParsedSource{std::move(found.symbols), std::move(found.imports), language};
}

}  // namespace vek::ast
