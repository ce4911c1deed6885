find_package(simdjson REQUIRED)
target_link_libraries(json_bench PRIVATE simdjson::simdjson)
target_compile_definitions(json_bench PRIVATE VEK_PYTHON="/usr/bin/python3")
