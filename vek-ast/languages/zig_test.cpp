/*
 * Checks the Zig extractor by running small sources through the parser and comparing the dumped
 * result with one expected text. The dump writes symbols before imports, so `std`, first in the
 * source, comes near the end.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Zig, TopLevelDeclarationsAndImports) {
  const char* src = R"~(const std = @import("std");
pub const mem = @import("std").mem;
const m = @import(name);
/// A point.
/// Two lines.
const Point = struct {
    x: i32,
    fn inner() void {}
};
const Color = enum { red, green };
const max = 10;
var counter: u32 = 0;
const T = @This();
pub fn main() !void {
    return;
}
extern fn abs(x: c_int) c_int;
test "adds numbers" {
}
test {
}
test ident {
}
// plain
const plain = 1;
comptime {
    const hidden = 1;
}
)~";
  // A plain @import of a literal gives an import and no constant. With `.mem` after it the line is
  // a constant, and with a non-literal argument the whole statement becomes the path. Neither
  // `inner` nor `hidden` may appear.
  EXPECT_EQ(extract(SourceLanguage::Zig, src), R"~(Constant "mem" sig="pub const mem = @import(\"std\").mem;"
Struct "Point" sig="const Point = struct {" doc="/// A point.\n/// Two lines."
Enum "Color" sig="const Color = enum { red, green };"
Constant "max" sig="const max = 10;"
Constant "counter" sig="var counter: u32 = 0;"
Constant "T" sig="const T = @This();"
Function "main" sig="pub fn main() !void"
Function "abs" sig="extern fn abs(x: c_int) c_int;"
Function "adds numbers" sig="test \"adds numbers\" {"
Function "test" sig="test {"
Function "test" sig="test ident {"
Constant "plain" sig="const plain = 1;"
import "std" alias="std"
import "const m = @import(name);" alias="m"
)~");
}

TEST(Zig, CrlfSignature) {
  // The signature must stop before the carriage return; a kept one would show in the dump as an
  // escaped \r.
  EXPECT_EQ(extract(SourceLanguage::Zig, "const S = struct {\r\n    a: u8,\r\n};\r\n"),
            "Struct \"S\" sig=\"const S = struct {\"\n");
}

}  // namespace
}  // namespace vek::ast
