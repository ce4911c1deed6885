/*
 * Checks the JavaScript extractor in two ways: a full dump of a mixed source, which also proves
 * what is left out, and a direct look at the positions of symbols that share one declaration.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(JavaScript, TopLevelSymbolsAndImports) {
  const char* src = R"~(import fs from "fs";
import { a, b } from './mod'
const loader = require("x");
const CONFIG = require("y");

/** Adds. */
function add(a, b) { return a + b; }

const double = (x) => x * 2;
let handler = function () {};
const LIMIT = 10, MAX_ITEMS = 20;
const lower = 5;
const { A, B } = obj;
var OLD = 1;
let UNSET;

export class Widget extends Base {
  count = 0;
  constructor(x) { super(); }
  get size() { return 1; }
  static create() { return new Widget(); }
}
export function helper() {}
export const EXPORTED = 1;
class Plain {}
/** one */
/** two */
function twice() {}
/** kept? */
// no
function plain() {}
)~";
  // No entry exists for loader and lower, whose names are not constant-style, for the destructured
  // A and B, the var OLD, the unset UNSET or the exported constant. Adjacent doc comments are
  // joined by a line break, as for twice, while the plain comment above plain leaves it without a
  // doc.
  EXPECT_EQ(extract(SourceLanguage::JavaScript, src), R"~(Constant "CONFIG" sig="const CONFIG = require(\"y\");"
Function "add" sig="function add(a, b)" doc="/** Adds. */"
Function "double" sig="const double = (x) => x * 2;"
Function "handler" sig="let handler = function () {};"
Constant "LIMIT" sig="const LIMIT = 10, MAX_ITEMS = 20;"
Constant "MAX_ITEMS" sig="const LIMIT = 10, MAX_ITEMS = 20;"
Class "Widget" sig="class Widget extends Base"
  Method "constructor" sig="constructor(x)" parent="Widget"
  Method "size" sig="get size()" parent="Widget"
  Method "create" sig="static create()" parent="Widget"
Function "helper" sig="function helper()"
Class "Plain" sig="class Plain"
Function "twice" sig="function twice()" doc="/** one */\n/** two */"
Function "plain" sig="function plain()"
import "import fs from \"fs\";"
import "import { a, b } from './mod'"
)~");
}

// Both names must carry the position of the whole declaration, not of their own declarators.
TEST(JavaScript, SharedDeclarationSpan) {
  auto p = parse_source("const A = 1, B = 2;\n", SourceLanguage::JavaScript);
  ASSERT_TRUE(p);
  // An assertion rather than an expectation, because the indexing below needs both symbols to
  // exist.
  ASSERT_EQ(p->symbols.size(), 2u);
  EXPECT_EQ(p->symbols[0].span, p->symbols[1].span);
  // The declaration is 19 bytes long, semicolon included; the end is exclusive and the line break
  // lies outside.
  EXPECT_EQ(testing::span_text(p->symbols[0].span), "0:0-0:19 bytes 0-19");
}

}  // namespace
}  // namespace vek::ast
