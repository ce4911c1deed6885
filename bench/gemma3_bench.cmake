# The Gemma 3 prompt encoder on the array layer beside OpenBLAS's own sgemm.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
target_link_libraries(${stem} PRIVATE vek_models PkgConfig::OPENBLAS)
