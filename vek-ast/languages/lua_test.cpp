/*
 * Runs one Lua source through extract and compares the complete text dump, so a missing, extra or
 * reordered entry fails the test.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

// A colon definition becomes a Method and a dotted one stays a Function, yet both get a parent,
// which is the first part of the path: M.a:b() has parent M.
TEST(Lua, FunctionsVariablesRequires) {
  const char* src = R"~(local json = require("json")
require "socket"
local a = require(name)
M.x = require('mod.x')
pcall(require, "x")
requirements("a")
function M:new(o)
  return o
end
function M.util.greet()
  return 1
end
function M.a:b()
  return 1
end
local function greet() end
function plain() end
local t = {}
local a2, b2 = 1, 2
local f = function() return 1 end
x = "function"
M.greet = function() return 1 end
local cfg = {
  a = 1,
}
--- not a doc either
if true then
  function hidden() end
end
)~";
  // The dump puts symbols before imports, each group in source order. A require whose argument is
  // no string literal, as in require(name), stays a Constant.
  EXPECT_EQ(extract(SourceLanguage::Lua, src), R"~(Constant "a" sig="local a = require(name)"
Method "new" sig="function M:new(o)" parent="M"
Function "greet" sig="function M.util.greet()" parent="M"
Method "b" sig="function M.a:b()" parent="M"
Function "greet" sig="local function greet() end"
Function "plain" sig="function plain() end"
Constant "t" sig="local t = {}"
Constant "a2, b2" sig="local a2, b2 = 1, 2"
Function "f" sig="local f = function() return 1 end"
Function "x" sig="x = \"function\""
Function "M.greet" sig="M.greet = function() return 1 end"
Constant "cfg" sig="local cfg = {"
import "json" alias="json"
import "socket"
import "mod.x" alias="M.x"
import "a"
)~");
}

}  // namespace
}  // namespace vek::ast
