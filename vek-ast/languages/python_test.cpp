/*
 * Checks what the Python extractor records at module level and where it takes a doc from. Each
 * source goes through extract, and the full dump is compared, so entries that must not appear are
 * tested by their absence.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

// Besides the ordinary cases the source holds many near misses: a lower-case name, a tuple target,
// a name with a digit, an augmented assignment, and definitions nested in if, try or an inner
// class.
TEST(Python, ModuleSymbolsAndImports) {
  const char* src = R"~("""Module docstring."""
import os, sys
from typing import List
from __future__ import annotations
MAX_SIZE = 10
lower = 1
TIMEOUT: int = 5
A = B = 3
X, Y = 1, 2
ABC2 = 1
COUNT += 1
ÄÖ_ = 2

## Helper comment
def helper(x):
    return x

def documented():
    """Doc string."""
    pass

@first
@second
def decorated(a, b):
    return a

@dataclass
class Point(Base):
    '''A point.'''
    x: int = 0
    def dist(self):
        pass
    @property
    def norm(self):
        pass
    class Inner:
        def hidden(self): pass

async def fetch():
    pass

if True:
    def hidden(): pass
try:
    CONST_IN_TRY = 1
except E:
    pass
type Alias = int
)~";
  // Names in non-ASCII capitals count as constants. The module docstring, the __future__ import
  // and the type alias leave no entry. Point's field x is missing too, since only functions are
  // taken from a class body.
  EXPECT_EQ(extract(SourceLanguage::Python, src), R"~(Constant "MAX_SIZE" sig="MAX_SIZE = 10"
Constant "TIMEOUT" sig="TIMEOUT: int = 5"
Constant "A" sig="A = B = 3"
Constant "ÄÖ_" sig="ÄÖ_ = 2"
Function "helper" sig="def helper(x):" doc="## Helper comment"
Function "documented" sig="def documented():" doc="\"\"\"Doc string.\"\"\""
Function "decorated" sig="@second\ndef decorated(a, b):"
Class "Point" sig="class Point(Base):" doc="'''A point.'''"
  Method "dist" sig="def dist(self):" parent="Point"
  Method "norm" sig="@property\ndef norm(self):" parent="Point"
Function "fetch" sig="async def fetch():"
import "import os, sys"
import "from typing import List"
)~");
}

// The function after the "##" line gets no doc: two bytes are too few for the marker, which also
// needs a space after the signs.
TEST(Python, DocstringRules) {
  // A plain comment above is no doc; a "#" comment shorter than three bytes ends the walk.
  EXPECT_EQ(extract(SourceLanguage::Python, "# plain\ndef a():\n    return 1\n##\ndef b():\n"
                                            "    return 2\n"),
            "Function \"a\" sig=\"def a():\"\nFunction \"b\" sig=\"def b():\"\n");
  // A string that is not the first statement is no docstring; a prefixed literal is kept whole.
  EXPECT_EQ(extract(SourceLanguage::Python,
                    "def c():\n    x = 1\n    \"late\"\ndef d():\n    r'''raw'''\n"),
            "Function \"c\" sig=\"def c():\"\nFunction \"d\" sig=\"def d():\" doc=\"r'''raw'''\"\n");
  // Two "## " comments directly above, in source order.
  EXPECT_EQ(extract(SourceLanguage::Python, "## one\n## two\nclass K:\n    pass\n"),
            "Class \"K\" sig=\"class K:\" doc=\"## one\\n## two\"\n");
}

}  // namespace
}  // namespace vek::ast
