# The Kokoro backend on the array layer.
target_link_libraries(kokoro_bench PRIVATE vek_models)
