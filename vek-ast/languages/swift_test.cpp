/*
 * Feeds Swift sources to the extraction and compares the dumped symbols and imports with expected
 * text. One test covers the kinds of declaration and their nesting, the other the `!` operators
 * inside a function body.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Swift, TypesMembersAndImports) {
  const char* src = R"~(import Foundation
import struct Geometry.Point
/// A point.
struct Point {
    var x: Double
    func length() -> Double { return x }
}
enum Direction { case north, south }
protocol Drawable { func draw() }
class Node: Equatable {
    class Inner {}
    let a = 1, b = 2
}
func main() { }
typealias Handler = (Int) -> Void
var total: Int {
    return 1
}
)~";
  // The enum cases are not reported, and `b` appears only within the signature of `a`. Bodies
  // leave no trace in type or function signatures, but `total` keeps its brace.
  EXPECT_EQ(extract(SourceLanguage::Swift, src), R"~(Struct "Point" sig="struct Point" doc="/// A point."
  Constant "x" sig="var x: Double" parent="Point"
  Method "length" sig="func length() -> Double" parent="Point"
Enum "Direction" sig="enum Direction"
Interface "Drawable" sig="protocol Drawable"
  Method "draw" sig="func draw()" parent="Drawable"
Class "Node" sig="class Node: Equatable"
  Class "Inner" sig="class Inner" parent="Node"
  Constant "a" sig="let a = 1, b = 2" parent="Node"
Function "main" sig="func main()"
TypeAlias "Handler" sig="typealias Handler = (Int) -> Void"
Constant "total" sig="var total: Int {"
import "Foundation"
import "struct Geometry.Point"
)~");
}

// A `!` makes the scanner test whether `try!` suppresses it (token 32): with the upstream int
// shift that test was undefined and looked at the wrong tokens.
TEST(Swift, BangOperatorsKeepTheDeclarationsAround) {
  const char* src = R"~(func load() -> Int {
    let v = try! compute()
    return !flag ? v : 0
}
func next() { }
)~";
  // Finding `next` shows that parsing recovers its footing after the operators. The local `v` is
  // absent because function bodies are not walked.
  EXPECT_EQ(extract(SourceLanguage::Swift, src), R"~(Function "load" sig="func load() -> Int"
Function "next" sig="func next()"
)~");
}

}  // namespace
}  // namespace vek::ast
