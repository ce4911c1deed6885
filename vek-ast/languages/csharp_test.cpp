/*
 * Extracts C# snippets and compares the indented dump of symbols, followed by the imports. One
 * case nests most kinds of type and member inside a namespace and adds a top-level function; the
 * other covers the namespace form that has no braces.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

// Where a using directive stands matters: System at the top and System.Text in the namespace are
// expected, while Hidden inside class B is not.
TEST(CSharp, NamespacesTypesMembers) {
  const char* src = R"~(using System;
namespace A {
    using System.Text;
    /// <summary>B</summary>
    class B {
        using Hidden;
        void M() { }
        public int a, b;
        public string Name { get; set; }
        public int Multi {
            get { return 1; }
        }
        public B() { }
        ~B() { }
        public abstract void Abs();
        public event EventHandler Changed;
    }
    struct S { int x; }
    record R(int X);
    interface I { void Run(); }
    enum Color { Red, Green = 2 }
    delegate void Handler(int x);
    namespace Inner { class C { } }
}
void Local() { }
)~";
  // Fields a and b share one signature, and the destructor is named B like the constructor. Multi
  // stops at its first line, and the bodiless record keeps its semicolon. Everything in a
  // namespace names it as parent, including the nested Inner, while Local has none.
  EXPECT_EQ(extract(SourceLanguage::CSharp, src), R"~(Module "A" sig="namespace A"
  Class "B" sig="class B" doc="/// <summary>B</summary>" parent="A"
    Method "M" sig="void M()" parent="B"
    Constant "a" sig="public int a, b" parent="B"
    Constant "b" sig="public int a, b" parent="B"
    Constant "Name" sig="public string Name { get; set; }" parent="B"
    Constant "Multi" sig="public int Multi {" parent="B"
    Method "B" sig="public B()" parent="B"
    Method "B" sig="~B()" parent="B"
    Method "Abs" sig="public abstract void Abs()" parent="B"
    Constant "Changed" sig="public event EventHandler Changed" parent="B"
  Struct "S" sig="struct S" parent="A"
    Constant "x" sig="int x" parent="S"
  Class "R" sig="record R(int X);" parent="A"
  Interface "I" sig="interface I" parent="A"
    Method "Run" sig="void Run()" parent="I"
  Enum "Color" sig="enum Color" parent="A"
    Constant "Red" sig="Red" parent="Color"
    Constant "Green" sig="Green = 2" parent="Color"
  TypeAlias "Handler" sig="delegate void Handler(int x)" parent="A"
  Module "Inner" sig="namespace Inner" parent="A"
    Class "C" sig="class C" parent="Inner"
Function "Local" sig="void Local()"
import "using System;"
import "using System.Text;"
)~");
}

// K is therefore expected at top level without a parent, and App without children.
TEST(CSharp, FileScopedNamespace) {
  // The grammar puts the declarations after a file-scoped namespace beside it, not inside it.
  EXPECT_EQ(extract(SourceLanguage::CSharp, "namespace App;\nusing X;\nclass K { }\n"),
            "Module \"App\" sig=\"namespace App\"\nClass \"K\" sig=\"class K\"\nimport \"using X;\"\n");
}

}  // namespace
}  // namespace vek::ast
