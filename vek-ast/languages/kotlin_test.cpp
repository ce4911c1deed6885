/*
 * Extracts one Kotlin source covering the package header, imports, types, functions and
 * properties, and compares the full dump, so nesting, order and omissions are all fixed by the
 * expected text.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

// The companion object and the init block inside User must leave no entry, while the nested class
// appears as a child without a body. The property in Registry is a Constant with a parent, and
// limit is one without. The import that ends in a semicolon loses it but keeps its alias in the
// path.
TEST(Kotlin, PackageClassesFunctionsProperties) {
  const char* src = R"~(package com.example.app

import kotlin.math.sqrt
import a.b.C as D;

/** Shape. */
interface Shape { fun area(): Double }
class User(val id: Int) {
    fun greet() { }
    companion object { fun create() = User(1) }
    init { }
    class Nested
}
object Registry { val items = listOf(1) }
enum class Color {
    RED, GREEN;
    fun label() = "x"
}
val limit = 10
var computed: Int
    get() = 1
fun main() { }
fun expr() = 42
)~";
  // "enum" sits in the modifier list, not among the declaration's own children, so the keyword
  // rule reads an enum class as a class.
  EXPECT_EQ(extract(SourceLanguage::Kotlin, src), R"~(Module "com.example.app" sig="package com.example.app"
Interface "Shape" sig="interface Shape" doc="/** Shape. */"
  Method "area" sig="fun area(): Double" parent="Shape"
Class "User" sig="class User(val id: Int)"
  Method "greet" sig="fun greet()" parent="User"
  Class "Nested" sig="class Nested" parent="User"
Class "Registry" sig="object Registry"
  Constant "items" sig="val items = listOf(1)" parent="Registry"
Class "Color" sig="enum class Color"
  Method "label" sig="fun label()" parent="Color"
Constant "limit" sig="val limit = 10"
Constant "computed" sig="var computed: Int"
Function "main" sig="fun main()"
Function "expr" sig="fun expr()"
import "kotlin.math.sqrt"
import "a.b.C as D"
)~");
}

}  // namespace
}  // namespace vek::ast
