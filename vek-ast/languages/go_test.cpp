/*
 * Checks the Go extractor on a source with each kind of declaration by comparing the full dump,
 * then on a file of comments alone and on the span of a single type.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Go, DeclarationsAndImports) {
  const char* src = R"~(package main

import (
	"fmt"
	"os"
)

/** Adds numbers. */
func Add(a, b int) int {
	return a + b
}

// Plain comment.
func (s *Server) Start() error {
	return nil
}

/// Shapes.
type (
	Point struct{ X, Y int }
	Shape interface {
		Area() float64
		Perimeter() float64
		fmt.Stringer
	}
)

type Handler func(int) error
type Names []string
type Alias = int

const (
	A = 1
	B, C = 2, 3
	D = 4
)

const Single = 5
var Counter int
var (
	x = 1
)
)~";
  // The `//` comment above Start is not a doc comment, so that line shows none, while "///
  // Shapes." appears on both types of the group. The alias `Alias = int` and the grouped variable
  // `x` are expected to be absent, and the import group stays one entry with its line feeds and
  // tabs.
  EXPECT_EQ(extract(SourceLanguage::Go, src), R"~(Function "Add" sig="func Add(a, b int) int" doc="/** Adds numbers. */"
Method "Start" sig="func (s *Server) Start() error" parent="(s *Server)"
Struct "Point" sig="Point struct{ X, Y int }" doc="/// Shapes."
Interface "Shape" sig="Shape interface {\n\t\tArea() float64\n\t\tPerimeter() float64\n\t\tfmt.Stringer\n\t}" doc="/// Shapes."
  Method "Area" sig="Area() float64" parent="Shape"
  Method "Perimeter" sig="Perimeter() float64" parent="Shape"
TypeAlias "Handler" sig="Handler func(int) error"
TypeAlias "Names" sig="Names []string"
Constant "A" sig="A = 1"
Constant "B" sig="B, C = 2, 3"
Constant "D" sig="D = 4"
Constant "Single" sig="Single = 5"
Constant "Counter" sig="Counter int"
import "import (\n\t\"fmt\"\n\t\"os\"\n)"
)~");
}

// Comments alone produce neither symbols nor imports, so the dump is empty.
TEST(Go, CommentsOnlyAndSpans) {
  EXPECT_EQ(extract(SourceLanguage::Go, "// nothing\n/* here */\n"), "");
  // A type's span is its spec, not the declaration with the keyword.
  auto p = parse_source("type T int\n", SourceLanguage::Go);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->symbols.size(), 1u);
  // `type ` takes five bytes, so the spec `T int` covers bytes 5 to 10.
  EXPECT_EQ(testing::span_text(p->symbols[0].span), "0:5-0:10 bytes 5-10");
}

}  // namespace
}  // namespace vek::ast
