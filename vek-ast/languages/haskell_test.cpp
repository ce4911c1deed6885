/*
 * Runs short Haskell sources through the extractor and compares the complete text dump with an
 * expected string. Because the whole dump is compared, the order of entries, their nesting and the
 * absence of others are checked along with names and signatures. Symbols come first in source
 * order, then imports.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Haskell, DeclarationsAndImports) {
  const char* src = R"~(module Main where

import Data.List (sortBy)
import qualified Data.Map.Strict as Map
import Data.Char hiding (ord)

double :: Int -> Int
-- comment between
double x = x * 2

triple :: Int -> Int
data Marker = Marker
triple x = x * 3

fact 0 = 1
fact n = n * fact (n - 1)

main = putStrLn "hi"

data Shape = Circle Double | Square Double deriving Show
newtype Age = Age Int
type Name = String

class Sized a where
  area :: a -> Double
  label :: a -> String
  label _ = "shape"

instance Show Shape where
  show _ = "s"
instance Num V
)~";
  // Some results show only by what is missing: main, bound without arguments, has no entry, the
  // newtype Age lists no constructor, and the instances list no methods.
  EXPECT_EQ(extract(SourceLanguage::Haskell, src), R"~(Function "double" sig="double :: Int -> Int"
Enum "Marker" sig="data Marker = Marker"
  Constant "Marker" sig="Marker" parent="Marker"
Function "triple" sig="triple x = x * 3"
Function "fact" sig="fact 0 = 1"
Enum "Shape" sig="data Shape = Circle Double | Square Double deriving Show"
  Constant "Circle" sig="Circle Double" parent="Shape"
  Constant "Square" sig="Square Double" parent="Shape"
Enum "Age" sig="newtype Age = Age Int"
TypeAlias "Name" sig="type Name = String"
Trait "Sized" sig="class Sized a where"
  Method "area" sig="area :: a -> Double" parent="Sized"
  Method "label" sig="label :: a -> String" parent="Sized"
Impl "Show Shape" sig="instance Show Shape where"
Impl "Num V" sig="instance Num V"
import "Data.List"
import "Data.Map.Strict" alias="Map"
import "Data.Char"
)~");
}

// A module header, a haddock line and a block comment are not declarations, so the dump must be
// empty.
TEST(Haskell, HeaderAndCommentsOnly) {
  EXPECT_EQ(extract(SourceLanguage::Haskell, "module M where\n-- | haddock\n{- block -}\n"), "");
}

}  // namespace
}  // namespace vek::ast
