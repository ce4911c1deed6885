/*
 * Compares full dumps to fix how deep keys are followed, what an array at the root yields and how
 * unusual keys are named.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Json, TwoLevelsOfKeys) {
  EXPECT_EQ(extract(SourceLanguage::Json,
                    R"({"a": 1, "b": {"c": "s", "d": {"e": 2}}, "l": [1, 2], "q\"": null})"),
            R"~(Constant "a" sig="1"
Module "b" sig=""
  Constant "c" sig="\"s\""
  Module "d" sig=""
Constant "l" sig="[1, 2]"
Constant "q\\" sig="null"
)~");
  EXPECT_EQ(extract(SourceLanguage::Json, R"([{"a": 1}])"), "");
}

// The byte 0xff is not valid UTF-8; the pair must still be listed, with an empty name.
TEST(Json, InvalidUtf8KeyGivesEmptyName) {
  EXPECT_EQ(extract(SourceLanguage::Json, "{\"\xff\": 1}"), "Constant \"\" sig=\"1\"\n");
}

}  // namespace
}  // namespace vek::ast
