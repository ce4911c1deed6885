# The array layer's kernels against OpenBLAS and the memory bandwidth.
target_link_libraries(${stem} PRIVATE vek_array vek_openblas)
