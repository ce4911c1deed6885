/*
 * Checks the TypeScript extraction against expected dumps, compares it with the JavaScript reading
 * of the same source, and parses JSX directly with the TSX grammar. The first two tests share one
 * source, so a change to it affects both.
 */
#include <gtest/gtest.h>

#include <tree_sitter/api.h>

#include "vek-ast/testing/dump.hpp"

// Declared by hand with C linkage so that the name matches the grammar's C function.
extern "C" const TSLanguage* tree_sitter_tsx(void);

namespace vek::ast {
namespace {

using testing::extract;

constexpr const char* kTs = R"~(import type { X } from "./x";
/** Shape. */
interface Shape extends Base {
  area(): number;
  name: string;
  id: number;
}
type Id = string | number;
type Pair = [number, number]
enum Color { Red, Green }
export interface Hidden {}
export type T2 = number;
export enum E2 { A }
abstract class Abs {}
namespace NS { export const Q = 1; }
class Svc {
  /** Runs. */
  @log
  run(): void {}
}
const TIMEOUT: number = 30;
function view() { return <div className="x">hi</div>; }
)~";

TEST(TypeScript, AddsTypeDeclarations) {
  // The exported interface, alias and enum do not appear, nor do the abstract class and the
  // namespace. The doc comment of `run` is found across the `@log` decorator, and the import keeps
  // its whole statement.
  EXPECT_EQ(extract(SourceLanguage::TypeScript, kTs), R"~(Interface "Shape" sig="interface Shape extends Base" doc="/** Shape. */"
TypeAlias "Id" sig="type Id = string | number;"
TypeAlias "Pair" sig="type Pair = [number, number]"
Enum "Color" sig="enum Color"
Class "Svc" sig="class Svc"
  Method "run" sig="run(): void" doc="/** Runs. */" parent="Svc"
Constant "TIMEOUT" sig="const TIMEOUT: number = 30;"
Function "view" sig="function view()"
import "import type { X } from \"./x\";"
)~");
}

TEST(TypeScript, JavaScriptNeverGivesTypeDeclarations) {
  auto js = parse_source(kTs, SourceLanguage::JavaScript);
  ASSERT_TRUE(js);
  // Reading the TypeScript source as JavaScript may still give symbols, so the test rules out the
  // three kinds instead of comparing a full dump.
  for (const auto& s : js->symbols) {
    EXPECT_NE(s.kind, SymbolKind::Interface) << s.name;
    EXPECT_NE(s.kind, SymbolKind::Enum) << s.name;
    EXPECT_NE(s.kind, SymbolKind::TypeAlias) << s.name;
  }
  // Without TypeScript-only syntax both readings agree.
  const char* common = "import a from 'a';\nclass K { m() {} }\nfunction f() {}\nconst MAX = 3;\n";
  EXPECT_EQ(extract(SourceLanguage::JavaScript, common),
            extract(SourceLanguage::TypeScript, common));
}

TEST(TypeScript, JsxParsesWithoutErrors) {
  const char* src = "function App(): JSX.Element {\n  return <ul>{items.map(i => <li key={i}>{i}</li>)}</ul>;\n}\n";
  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_tsx()));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, src, static_cast<uint32_t>(strlen(src)));
  // Looks at the tree itself, because a dump lists symbols and imports but not syntax errors.
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree)));
  // The test created both the tree and the parser through the C API and has to release each one
  // itself.
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  EXPECT_EQ(extract(SourceLanguage::TypeScript, src),
            "Function \"App\" sig=\"function App(): JSX.Element\"\n");
}

}  // namespace
}  // namespace vek::ast
