# The Parakeet recogniser on the array layer.
target_link_libraries(parakeet_bench PRIVATE vek_models)
