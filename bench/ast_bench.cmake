# The extraction library (with the tree-sitter runtime and grammars), and the npm packages
# under the source tree as a source of real text.
target_link_libraries(ast_bench PRIVATE vek_ast)
target_compile_definitions(ast_bench PRIVATE VEK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
