#include <gtest/gtest.h>

#include "vek-ast/test_dump.hpp"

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

}  // namespace
}  // namespace vek::ast
