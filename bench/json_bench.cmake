find_package(simdjson REQUIRED)
target_link_libraries(json_bench PRIVATE simdjson::simdjson vek_ir)
target_compile_definitions(json_bench PRIVATE VEK_PYTHON="/usr/bin/python3")
# Debian's RapidJSON 1.1.0 defines an assignment to const members in a class template, which
# clang 19 rejects where it stands; parsing template bodies only when used lets it compile.
target_compile_options(json_bench PRIVATE -fdelayed-template-parsing -Wno-delayed-template-parsing-in-cxx20)
