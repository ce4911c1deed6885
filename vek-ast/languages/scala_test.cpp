/*
 * Runs the Scala extraction over one source and compares the nested symbols and the imports with
 * the expected dump.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Scala, ContainersMembersPackageImports) {
  const char* src = R"~(package a.b

import a.b.{C, D}
import a.b._

/** Doc. */
class A(x: Int) extends B {
  import hidden.Thing
  def f(y: Int): Int = y
  val x = 1
  object Inner { def g() = 2 }
}
object O
trait T { def m(): Unit }
val (p, q) = (1, 2)
val long =
  42
type Id =
  Int
def top(a: Int): Int = {
  a
}
enum Color { case Red }
)~";
  // `object` is reported as a Class. The bodiless `def m()` is missing under `T`, as are the
  // `enum` and the import inside `A`. `Id` keeps both of its lines while `long` keeps only the
  // first.
  EXPECT_EQ(extract(SourceLanguage::Scala, src), R"~(Module "a.b" sig="package a.b"
Class "A" sig="class A(x: Int) extends B" doc="/** Doc. */"
  Method "f" sig="def f(y: Int): Int =" parent="A"
  Constant "x" sig="val x = 1" parent="A"
  Class "Inner" sig="object Inner" parent="A"
    Method "g" sig="def g() =" parent="Inner"
Class "O" sig="object O"
Trait "T" sig="trait T"
Constant "(p, q)" sig="val (p, q) = (1, 2)"
Constant "long" sig="val long ="
TypeAlias "Id" sig="type Id =\n  Int"
Function "top" sig="def top(a: Int): Int ="
import "a.b.{C, D}"
import "a.b._"
)~");
}

}  // namespace
}  // namespace vek::ast
