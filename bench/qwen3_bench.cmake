# The Qwen3 backend on the array layer.
target_link_libraries(qwen3_bench PRIVATE vek_models)
