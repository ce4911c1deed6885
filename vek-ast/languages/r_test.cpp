/*
 * Compares a text dump of the symbols and imports found in one R source with the expected text.
 * The dump lists symbols first and imports after them.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(R, AssignmentsFunctionsImports) {
  const char* src = R"~(library(dplyr)
require("tidyr")
source('helpers.R')
library()
library(pkg, character.only = TRUE)
f <- function(x, y) x + y
(function(a, b) a) -> g
x = 5
y <<- 6
7 -> z
res <- library(foo)
function(z) z
h <- function(a,
              b) {
  a
}
w %in% v
if (TRUE) { inner <- 1 }
)~";
  // `library()` names no package and gives no import. `res <- library(foo)` gives neither a
  // constant nor an import, and `inner`, assigned inside an `if`, is not reported.
  EXPECT_EQ(extract(SourceLanguage::R, src), R"~(Function "f" sig="f <- function(x, y)"
Constant "g" sig="(function(a, b) a) -> g"
Constant "x" sig="x = 5"
Constant "y" sig="y <<- 6"
Constant "z" sig="7 -> z"
Function "<anonymous>" sig="function(z) z"
Function "h" sig="h <- function(a,\n              b)"
import "dplyr"
import "tidyr"
import "helpers.R"
import "pkg"
)~");
}

}  // namespace
}  // namespace vek::ast
