/*
 * Runs one Dart source with the supported declarations and directives through the extractor and
 * compares the whole dump, so a missing, extra or reordered entry fails the test.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Dart, TypesFunctionsDirectives) {
  const char* src = R"~(import 'package:net/client.dart' as client;
import "dart:io";
export 'src/model.dart';
import 'package:a/a.dart' show A;
import 'package:a/a.dart' as a show A;

/// A point.
/// Second line.
class Point extends Base {
  double x = 0;
  double dist() {
    return 0;
  }
  void draw();
  Point(this.x);
  int get size => 1;
}
enum Color { red, green }
mixin Walker on Animal {
  void walk() {}
}
typedef IntList = List<int>;
void main() {
  print(1);
}
var top = 1;
extension Ext on int { void twice() {} }
)~";
  // The field `x`, the constructor, the getter `size`, the variable `top` and the extension have
  // no line here, which pins that they give no symbol. The two doc lines above Point are joined
  // with a line feed, and imports are listed after all symbols whatever their place in the source.
  EXPECT_EQ(extract(SourceLanguage::Dart, src), R"~(Class "Point" sig="class Point extends Base" doc="/// A point.\n/// Second line."
  Method "dist" sig="double dist()" parent="Point"
  Method "draw" sig="void draw()" parent="Point"
Enum "Color" sig="enum Color"
Trait "Walker" sig="mixin Walker on Animal"
  Method "walk" sig="void walk()" parent="Walker"
TypeAlias "IntList" sig="typedef IntList = List<int>;"
Function "main" sig="void main()"
import "package:net/client.dart" alias="client"
import "dart:io"
import "src/model.dart"
import "package:a/a.dart' show A"
import "package:a/a.dart" alias="a show A"
)~");
}

}  // namespace
}  // namespace vek::ast
