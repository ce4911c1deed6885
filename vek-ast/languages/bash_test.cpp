/*
 * Runs small scripts through the Bash extractor and compares the dumped symbols and imports, then
 * checks the byte spans of assignments that share one export.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Bash, FunctionsAssignmentsSources) {
  const char* src = R"~(#!/bin/bash
source ./lib.sh
. ./other.sh
source "$DIR/common.sh"
source ""
[ -f x ] && source x
X=1
export A=1 B=2
## Builds it.
build() {
  echo hi
}
# plain
function deploy {
  true
}
echo hi
)~";
  EXPECT_EQ(extract(SourceLanguage::Bash, src), R"~(Constant "X" sig="X=1"
Constant "A" sig="export A=1 B=2"
Constant "B" sig="export A=1 B=2"
Function "build" sig="build() {" doc="## Builds it."
Function "deploy" sig="function deploy {"
import "./lib.sh"
import "./other.sh"
import "$DIR/common.sh"
)~");
}

// The signature is shared but the span is not: "export " takes bytes 0 to 6, so A=1 covers 7-10
// and B=2 covers 11-14, end exclusive.
TEST(Bash, ExportKeepsEachAssignmentSpan) {
  auto p = parse_source("export A=1 B=2\n", SourceLanguage::Bash);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->symbols.size(), 2u);
  EXPECT_EQ(testing::span_text(p->symbols[0].span), "0:7-0:10 bytes 7-10");
  EXPECT_EQ(testing::span_text(p->symbols[1].span), "0:11-0:14 bytes 11-14");
}

}  // namespace
}  // namespace vek::ast
