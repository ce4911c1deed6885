# The token sampler of in-process generation.
target_link_libraries(sampler_bench PRIVATE vek_inference vek_array)
