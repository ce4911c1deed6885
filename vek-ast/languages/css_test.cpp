/*
 * Feeds short stylesheets to the CSS extractor and compares the dumped symbols and imports with
 * exact text, then checks the byte range of one selector's symbol.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Css, SelectorsMediaKeyframesImports) {
  const char* src = R"~(@import url("a.css");
@import url(b.css);
@import "c.css";
@import 'd.css';
@import url();
.btn, #main, div.x { color: red; }
@media (max-width: 600px) {
  .inner { color: blue; }
}
@keyframes spin { from { top: 0; } }
a:not(.x, .y) { }
)~";
  EXPECT_EQ(extract(SourceLanguage::Css, src), R"~(Constant ".btn" sig=".btn"
Constant "#main" sig="#main"
Module "@media (max-width: 600px)" sig="@media (max-width: 600px)"
Function "spin" sig="@keyframes spin"
Constant ".y)" sig=".y)"
import "a.css"
import "b.css"
import "c.css"
import "d.css"
import ""
)~");
}

// Selectors of one rule share its span: `.b` begins at byte 4, yet its symbol must cover bytes 0
// to 10, the whole rule.
TEST(Css, SelectorSpanIsTheRule) {
  auto p = parse_source(".a, .b { }\n", SourceLanguage::Css);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->symbols.size(), 2u);
  EXPECT_EQ(testing::span_text(p->symbols[1].span), "0:0-0:10 bytes 0-10");
}

}  // namespace
}  // namespace vek::ast
