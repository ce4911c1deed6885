/*
 * Checks the Rust extraction in two ways: a dump of many kinds of item compared as text, and the
 * exact position of a single function.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Rust, ItemsImplsAndUses) {
  const char* src = R"~(use std::io::{self, Read};
pub use x::y;
/// Doc for S.
#[derive(Debug)]
pub struct S { a: i32 }
struct Unit;
enum E { A, B }
trait T { fn m(&self); }
impl Display for Wrapper {
    fn fmt(&self) -> u8 { 0 }
    const C: u8 = 1;
}
impl S {
    /// New.
    pub fn new() -> Self { S { a: 0 } }
    fn get(&self) -> i32 { self.a }
}
mod tests;
mod inline { fn hidden() {} }
type Alias = Vec<u8>;
const MAX: usize = 10;
static COUNTER: AtomicUsize = AtomicUsize::new(0);
fn outer() { fn inner() {} }
macro_rules! m { () => {} }
// plain
fn plain() {}
)~";
  // The doc comment of `S` is found although an attribute stands between them, while the plain
  // `//` comment before `plain` is not taken as documentation. `inner`, `hidden`, the macro and
  // the constant `C` do not appear.
  EXPECT_EQ(extract(SourceLanguage::Rust, src), R"~(Struct "S" sig="pub struct S" doc="/// Doc for S.\n"
Struct "Unit" sig="struct Unit;"
Enum "E" sig="enum E"
Trait "T" sig="trait T"
Impl "Wrapper" sig="impl Display for Wrapper"
  Method "fmt" sig="fn fmt(&self) -> u8" parent="Wrapper"
Impl "S" sig="impl S"
  Method "new" sig="pub fn new() -> Self" doc="/// New.\n" parent="S"
  Method "get" sig="fn get(&self) -> i32" parent="S"
Module "tests" sig="mod tests"
Module "inline" sig="mod inline"
TypeAlias "Alias" sig="type Alias = Vec<u8>;"
Constant "MAX" sig="const MAX: usize ="
Constant "COUNTER" sig="static COUNTER: AtomicUsize ="
Function "outer" sig="fn outer()"
Function "plain" sig="fn plain()"
import "std::io::{self, Read}"
import "pub use x::y"
)~");
}

TEST(Rust, SpanOfAFunction) {
  auto p = parse_source("fn a() {}\n", SourceLanguage::Rust);
  ASSERT_TRUE(p);
  // Has to stop the test on a mismatch, because the lines below index the first symbol.
  ASSERT_EQ(p->symbols.size(), 1u);
  EXPECT_EQ(p->symbols[0].signature, "fn a()");
  // `fn a() {}` is nine bytes long, so the exclusive end is 9 and the newline lies outside the
  // span.
  EXPECT_EQ(testing::span_text(p->symbols[0].span), "0:0-0:9 bytes 0-9");
}

}  // namespace
}  // namespace vek::ast
