/*
 * Extracts one Java source that holds each kind of top-level type the extractor handles and
 * compares the full dump. The expected text fixes which types get members, where each signature
 * ends and which doc comments are kept.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Java, TypesMembersPackageImports) {
  const char* src = R"~(/** Package doc is ignored. */
package app.core;

import java.util.List;
import static app.core.Util.*;

/** A widget. */
public class Widget extends Base {
    int a, b;
    /** Builds. */
    public Widget() { }
    void draw() { }
    @Override
    public String toString() { return ""; }
    class Inner { void hidden() { } }
}
interface Shape { double area(); }
record Pair(int a, int b) { int sum() { return a + b; } }
enum Color { RED; void m() { } }
@interface Marker { String value(); }
abstract class Abs { abstract void run(); }
)~";
  // A signature stops before the body, but a method without one keeps its semicolon, as in double
  // area();. The annotation on toString belongs to the declaration, so its signature spans two
  // lines. Inner, the enum's method m and Marker's value have no entries, and the package's doc
  // comment is not shown.
  EXPECT_EQ(extract(SourceLanguage::Java, src), R"~(Module "app.core" sig="package app.core;"
Class "Widget" sig="public class Widget extends Base" doc="/** A widget. */"
  Constant "a" sig="int a, b;" parent="Widget"
  Method "Widget" sig="public Widget()" doc="/** Builds. */" parent="Widget"
  Method "draw" sig="void draw()" parent="Widget"
  Method "toString" sig="@Override\n    public String toString()" parent="Widget"
Interface "Shape" sig="interface Shape"
  Method "area" sig="double area();" parent="Shape"
Class "Pair" sig="record Pair(int a, int b)"
  Method "sum" sig="int sum()" parent="Pair"
Enum "Color" sig="enum Color"
Interface "Marker" sig="@interface Marker"
Class "Abs" sig="abstract class Abs"
  Method "run" sig="abstract void run();" parent="Abs"
import "java.util.List"
import "static app.core.Util.*"
)~");
}

}  // namespace
}  // namespace vek::ast
