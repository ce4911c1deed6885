/*
 * Feeds one small page through the extractor and compares the full dump, so elements that must be
 * ignored are checked as well as those reported.
 */
#include <gtest/gtest.h>

#include "vek-ast/testing/dump.hpp"

namespace vek::ast {
namespace {

using testing::extract;

TEST(Html, IdsScriptsStylesLinks) {
  const char* src = R"~(<!DOCTYPE html>
<html>
<head>
  <link rel="stylesheet" href='style.css'>
  <script src="app.js"></script>
  <script>var x = 1;</script>
  <style>.a { }</style>
</head>
<body>
  <DIV id="main"><span id='inner'>x</span></DIV>
  <p ID="caps">no</p>
  <p id=bare>no</p>
  <template id="tpl"><b id="in-template">t</b></template>
</body>
</html>
)~";
  // The ID and id=bare paragraphs leave no entry, while in-template shows that the walk goes into
  // a template's content.
  EXPECT_EQ(extract(SourceLanguage::Html, src), R"~(Module "script" sig=""
Module "style" sig=""
Constant "main" sig="<div>"
Constant "inner" sig="<span>"
Module "template" sig=""
Constant "tpl" sig="<template>"
Constant "in-template" sig="<b>"
import "style.css"
import "app.js"
)~");
}

}  // namespace
}  // namespace vek::ast
