/*
 * Feeds PHP sources through the extractor and pins down nesting, parents and order by comparing
 * text dumps. The last test reads the parsed symbols directly, because it checks spans.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

// Class A appears under the module and again at the top level, the second time without a parent,
// and the use line is listed twice. Both the namespace and the outer walk reach these siblings.
TEST(Php, StatementNamespaceRecordsTwice) {
  EXPECT_EQ(extract(SourceLanguage::Php, "<?php\nnamespace App;\nuse Lib\\Tool;\nclass A {}\n"),
            R"~(Module "App" sig="namespace App"
  Class "A" sig="class A" parent="App"
Class "A" sig="class A"
import "use Lib\\Tool;"
import "use Lib\\Tool;"
)~");
}

// In the braced form each member appears once. The enum shows its whole line because its body is
// not split off, and top() has no parent since it stands after the closing brace.
TEST(Php, BracedNamespacesAndMembers) {
  const char* src = R"~(<?php
namespace App {
    /** Doc. */
    class A extends B implements C {
        const X = 1, Y = 2;
        public $x = 1, $y;
        function f() {}
        abstract public function g();
    }
    function helper() {}
    interface I { public function h(): int; }
    trait T { function t() {} }
    enum E: string { case A = 'a'; }
}
namespace { function g() {} }
function top() {}
)~";
  EXPECT_EQ(extract(SourceLanguage::Php, src), R"~(Module "App" sig="namespace App"
  Class "A" sig="class A extends B implements C" doc="/** Doc. */" parent="App"
    Constant "X" sig="const X = 1, Y = 2" parent="A"
    Constant "Y" sig="const X = 1, Y = 2" parent="A"
    Constant "$x" sig="public $x = 1, $y" parent="A"
    Constant "$y" sig="public $x = 1, $y" parent="A"
    Method "f" sig="function f()" parent="A"
    Method "g" sig="abstract public function g()" parent="A"
  Function "helper" sig="function helper()" parent="App"
  Interface "I" sig="interface I" parent="App"
    Method "h" sig="public function h(): int" parent="I"
  Trait "T" sig="trait T" parent="App"
    Method "t" sig="function t()" parent="T"
  Enum "E" sig="enum E: string { case A = 'a'; }" parent="App"
Module "(anonymous)" sig="namespace (anonymous)"
  Function "g" sig="function g()" parent="(anonymous)"
Function "top" sig="function top()"
)~");
}

TEST(Php, PropertySpanIsTheDeclaration) {
  auto p = parse_source("<?php\nclass K { public $a, $b; }\n", SourceLanguage::Php);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->symbols.size(), 1u);
  ASSERT_EQ(p->symbols[0].children.size(), 2u);
  EXPECT_EQ(p->symbols[0].children[0].span, p->symbols[0].children[1].span);
  // The first line takes 6 bytes with its newline and the declaration covers columns 10 to 24, so
  // the byte range is 6 + 10 = 16 to 6 + 24 = 30.
  EXPECT_EQ(testing::span_text(p->symbols[0].children[0].span), "1:10-1:24 bytes 16-30");
}

}  // namespace
}  // namespace vek::ast
