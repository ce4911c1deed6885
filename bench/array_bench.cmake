# The array layer's kernels against OpenBLAS and the memory bandwidth.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
target_link_libraries(${stem} PRIVATE vek_array PkgConfig::OPENBLAS)
