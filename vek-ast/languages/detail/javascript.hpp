// The JavaScript top-level walk, which the TypeScript extractor extends.
#pragma once

#include "vek-ast/languages/detail/mod.hpp"

namespace vek::ast {

// A class with its methods as children.
std::optional<CodeSymbol> class_symbol(TSNode n, std::string_view src);

// Handles one child of the root as the JavaScript extractor does; false when the kind is not
// one it knows.
bool visit_javascript_node(TSNode n, std::string_view src, Extracted& out);

}  // namespace vek::ast
