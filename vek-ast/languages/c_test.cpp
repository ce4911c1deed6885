/*
 * Feeds C snippets to the extractor and compares a text dump of the result, in which symbols come
 * before imports. One case covers the top-level forms that are reported or ignored, the other
 * covers include guards and broken input.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(C, TopLevelDeclarations) {
  const char* src = R"~(#include <stdio.h>
#include "util.h"
#define MAX 10
#define SQR(x) ((x)*(x))
/** Prototype. */
int f(void);
char *dup(const char *s);
int x = 1;
extern int y;
static int *make(void) { return 0; }
int *find(int k) { return 0; }
struct point { int x; int y; };
struct point2 { int x; } origin;
typedef struct { int x; } Point;
typedef struct node *node_ptr;
enum color { RED, GREEN };
int (*table)[4];
union u { int a; };
struct { int z; } anon;
#ifndef GUARD
int hidden(void);
#endif
)~";
  // Absent on purpose are dup, x, y, table, SQR, the union, the unnamed struct and the guarded
  // prototype. The macro signature ends in a newline because its node includes the line end.
  EXPECT_EQ(extract(SourceLanguage::C, src), R"~(Constant "MAX" sig="#define MAX 10\n"
Function "f" sig="int f(void)" doc="/** Prototype. */"
Function "make" sig="static int *make(void)"
Function "find" sig="int *find(int k)"
Struct "point" sig="struct point { int x; int y; }"
Struct "point2" sig="struct point2 { int x; }"
TypeAlias "Point" sig="typedef struct { int x; } Point;"
TypeAlias "node_ptr" sig="typedef struct node *node_ptr;"
Enum "color" sig="enum color { RED, GREEN }"
import "<stdio.h>"
import "\"util.h\""
)~");
}

// Everything between #ifndef and #endif sits below one conditional node, so the first dump is
// empty.
TEST(C, GuardedHeaderAndErrors) {
  EXPECT_EQ(extract(SourceLanguage::C, "#ifndef A_H\n#define A_H\n#include <x.h>\nint g(void);\n"
                                       "#endif\n"),
            "");
  // What the parser recovered around a broken stretch is still reported.
  EXPECT_EQ(extract(SourceLanguage::C, "int ok(void);\n}}} garbage ))) ;\nint ok2(void);\n"),
            "Function \"ok\" sig=\"int ok(void)\"\nFunction \"ok2\" sig=\"int ok2(void)\"\n");
}

}  // namespace
}  // namespace vek::ast
