/*
 * Runs the Ruby extraction over one source and compares the dump of nested symbols and imports
 * with the expected text. Indentation in the dump shows which class or module holds a member.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Ruby, ClassesModulesMethodsRequires) {
  const char* src = R"~(require 'json'
require_relative "lib/x"
require("set")
load "other.rb"
puts "hi"
## Doc of A.
class A < Base
  require 'hidden'
  def f(x)
    x
  end
  def self.build; end
end
module M
  VERSION = "1.0"
  class Inner; end
end
def top; end
def self.single; end
lower = 1
@ivar = 2
Scoped::NAME = 3
X = 4
)~";
  // `load` and `puts` are calls too but give no import. `self.single` is a Method without a
  // parent.
  EXPECT_EQ(extract(SourceLanguage::Ruby, src), R"~(Class "A" sig="class A < Base" doc="## Doc of A."
  Method "f" sig="def f(x)" parent="A"
  Method "build" sig="def self.build; end" parent="A"
Module "M" sig="module M"
  Constant "VERSION" sig="VERSION = \"1.0\"" parent="M"
  Class "Inner" sig="class Inner; end" parent="M"
Function "top" sig="def top; end"
Method "single" sig="def self.single; end"
Constant "Scoped::NAME" sig="Scoped::NAME = 3"
Constant "X" sig="X = 4"
import "json"
import "lib/x"
import "set"
)~");
}

}  // namespace
}  // namespace vek::ast
