# The tokenizer library; the reference runs under node from the source tree.
target_link_libraries(tokenizer_bench PRIVATE vek_tokenizer)
target_compile_definitions(tokenizer_bench PRIVATE VEK_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
