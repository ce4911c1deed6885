# The Gemma 3 prompt encoder on the array layer beside OpenBLAS's own sgemm.
target_link_libraries(${stem} PRIVATE vek_models vek_openblas)
