/*
 * Runs one Elixir source with a nested module, definitions and directives through the extractor
 * and compares the complete dump.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Elixir, ModulesDefinitionsDirectives) {
  const char* src = R"~(defmodule Shop.Cart do
  use GenServer
  alias Shop.{Cart, Item}
  import :math
  require Logger
  defstruct [:id, :qty]
  def add(a, b), do: a + b
  defp check(x) when x > 0 do
    x
  end
  defmacro twice(x) do
    quote do: unquote(x) * 2
  end
  defmodule Inner do
    alias Foo.Bar, as: B
    def inner_fun, do: :ok
  end
end
defstruct [:top]
def loose(x), do: x
if true do
  def in_if, do: 1
end
)~";
  // `defstruct [:top]` has no line because it stands outside a module, while `in_if` is found
  // through the `if` call. Inner is listed below Shop.Cart but shows no parent, and its alias
  // Foo.Bar still appears in the file's import list, behind those of the outer module.
  EXPECT_EQ(extract(SourceLanguage::Elixir, src), R"~(Module "Shop.Cart" sig="defmodule Shop.Cart do"
  Struct "Shop.Cart" sig="defstruct [:id, :qty]" parent="Shop.Cart"
  Function "add" sig="def add(a, b), do: a + b" parent="Shop.Cart"
  Function "check" sig="defp check(x) when x > 0 do" parent="Shop.Cart"
  Function "twice" sig="defmacro twice(x) do" parent="Shop.Cart"
  Module "Inner" sig="defmodule Inner do"
    Function "inner_fun" sig="def inner_fun, do: :ok" parent="Inner"
Function "loose" sig="def loose(x), do: x"
Function "in_if" sig="def in_if, do: 1"
import "GenServer"
import "Shop.{Cart, Item}"
import ":math"
import "Logger"
import "Foo.Bar"
)~");
}

}  // namespace
}  // namespace vek::ast
