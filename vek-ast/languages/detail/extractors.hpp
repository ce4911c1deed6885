// The extractor of every language, as the language dispatch calls them.
#pragma once

#include "vek-ast/languages/detail/mod.hpp"

namespace vek::ast {

// Tree form: the extractor takes the root itself and returns both lists.
Extracted extract_rust(const TSTree* tree, std::string_view src);
Extracted extract_python(const TSTree* tree, std::string_view src);
Extracted extract_typescript(const TSTree* tree, std::string_view src);
Extracted extract_javascript(const TSTree* tree, std::string_view src);
Extracted extract_go(const TSTree* tree, std::string_view src);
Extracted extract_java(const TSTree* tree, std::string_view src);
Extracted extract_c(const TSTree* tree, std::string_view src);
Extracted extract_cpp(const TSTree* tree, std::string_view src);
Extracted extract_kotlin(const TSTree* tree, std::string_view src);
Extracted extract_scala(const TSTree* tree, std::string_view src);
Extracted extract_dart(const TSTree* tree, std::string_view src);
Extracted extract_zig(const TSTree* tree, std::string_view src);
Extracted extract_lua(const TSTree* tree, std::string_view src);
Extracted extract_elixir(const TSTree* tree, std::string_view src);
Extracted extract_haskell(const TSTree* tree, std::string_view src);
Extracted extract_r(const TSTree* tree, std::string_view src);
Extracted extract_bash(const TSTree* tree, std::string_view src);
Extracted extract_css(const TSTree* tree, std::string_view src);
Extracted extract_json(const TSTree* tree, std::string_view src);

// Walker form: appends what the node's children give to the two lists.
void walk_csharp(TSNode n, std::string_view src, std::vector<CodeSymbol>& symbols,
                 std::vector<CodeImport>& imports, Parent parent);
void walk_ruby(TSNode n, std::string_view src, std::vector<CodeSymbol>& symbols,
               std::vector<CodeImport>& imports, Parent parent);
void walk_php(TSNode n, std::string_view src, std::vector<CodeSymbol>& symbols,
              std::vector<CodeImport>& imports, Parent parent);
void walk_swift(TSNode n, std::string_view src, std::vector<CodeSymbol>& symbols,
                std::vector<CodeImport>& imports, Parent parent);
void walk_html(TSNode n, std::string_view src, std::vector<CodeSymbol>& symbols,
               std::vector<CodeImport>& imports);

// Selects the language's extractor and returns its two lists unchanged.
Extracted extract_for_language(SourceLanguage language, const TSTree* tree, std::string_view src);

}  // namespace vek::ast
