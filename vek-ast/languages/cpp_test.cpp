/*
 * Runs C++ snippets through the extractor and compares an indented dump, where indentation shows
 * which symbols are children of which. The large case fixes how classes, namespaces and templates
 * nest and which signatures they get; the small one checks that symbols around a syntax error
 * survive.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

// The source mixes forms that are reported with forms that are not: the include inside withinc,
// the nested class, the unnamed struct, next2, the extern "C" block and the using alias should
// leave no trace in the dump.
TEST(Cpp, ClassesNamespacesTemplates) {
  const char* src = R"~(#include "a.hpp"
#include <vector>
namespace geo { struct P { int x; }; double dist(P a, P b); }
namespace { int local_count(); }
namespace outer { namespace inner { void f(); } }
namespace withinc {
#include "b.hpp"
}
class Shape {
 public:
  Shape();
  virtual ~Shape();
  virtual double area() const = 0;
  int id;
  static int count;
  int *next();
  int size() const { return n; }
  bool operator==(const Shape& o) const;
  template <typename U> void put(U u) { }
  class Nested {};
};
void Shape::move(int dx) { }
/** Max. */
template <typename T> T max(T a, T b) { return a > b ? a : b; }
template <typename T> class Box { T v; };
typedef unsigned long size_type;
typedef struct node *node_ptr;
struct Point { int x; };
class PointC { int x; };
struct { int y; } anon;
int *next2();
extern "C" { void c_func(); }
#define LIMIT 5
enum class Mode { A, B };
using Alias = int;
)~";
  // Class members carry parent="Shape", while namespace members have no parent and are placed by
  // indentation alone. The Max comment is missing from max because its doc lookup starts inside
  // the template. Unlike Shape, struct Point lists no members but shows its body in the signature.
  EXPECT_EQ(extract(SourceLanguage::Cpp, src), R"~(Module "geo" sig="namespace geo"
  Struct "P" sig="struct P { int x; }"
  Function "dist" sig="double dist(P a, P b)"
Module "(anonymous)" sig="namespace (anonymous)"
  Function "local_count" sig="int local_count()"
Module "outer" sig="namespace outer"
  Module "inner" sig="namespace inner"
    Function "f" sig="void f()"
Module "withinc" sig="namespace withinc"
Class "Shape" sig="class Shape"
  Method "Shape" sig="Shape()" parent="Shape"
  Method "~Shape" sig="virtual ~Shape()" parent="Shape"
  Method "area" sig="virtual double area() const = 0" parent="Shape"
  Constant "id" sig="int id" parent="Shape"
  Constant "count" sig="static int count" parent="Shape"
  Constant "next" sig="int *next()" parent="Shape"
  Method "size" sig="int size() const" parent="Shape"
  Method "operator==" sig="bool operator==(const Shape& o) const" parent="Shape"
  Method "put" sig="void put(U u)" parent="Shape"
Function "Shape::move" sig="void Shape::move(int dx)"
Function "max" sig="T max(T a, T b)"
Class "Box" sig="class Box"
  Constant "v" sig="T v" parent="Box"
TypeAlias "size_type" sig="typedef unsigned long size_type;"
TypeAlias "node_ptr" sig="typedef struct node *node_ptr;"
Struct "Point" sig="struct Point { int x; }"
Class "PointC" sig="class PointC"
  Constant "x" sig="int x" parent="PointC"
Constant "LIMIT" sig="#define LIMIT 5\n"
Enum "Mode" sig="enum class Mode { A, B }"
import "\"a.hpp\""
import "<vector>"
)~");
}

// Both a and b must remain children of n, and c must come out at top level, which shows that the
// namespace still closes at its own brace.
TEST(Cpp, ErrorInsideNamespace) {
  // The stray parentheses become an "ERROR" node inside the namespace body; its neighbours stay.
  EXPECT_EQ(extract(SourceLanguage::Cpp, "namespace n {\nint a();\n)))\nint b();\n}\nint c();\n"),
            "Module \"n\" sig=\"namespace n\"\n  Function \"a\" sig=\"int a()\"\n"
            "  Function \"b\" sig=\"int b()\"\nFunction \"c\" sig=\"int c()\"\n");
}

}  // namespace
}  // namespace vek::ast
