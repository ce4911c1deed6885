# Clang's lock analysis (vek-base/thread_annotations.hpp) on everything of ours: touching a
# GUARDED_BY member without its lock, or calling a REQUIRES helper so, does not compile.
set(VEK_THREAD_SAFETY_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety -Werror=thread-safety>)

# vek_profiled(<target>): compiles the target's C++ sources with the executor's profile, or
# instruments them to take one (VEK_PROFILE_USE, VEK_PROFILE_GENERATE in the top folder).
function(vek_profiled target)
  if(VEK_PROFILE_GENERATE)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-fprofile-generate;${VEK_PROFILE_NAMES}>")
  elseif(VEK_PROFILE_USE)
    # A function without data (never run, or changed since) is compiled as it would be without;
    # a file with changed functions says so ("profile data may be out of date", and "hash
    # mismatch" for each changed function), the sign to run scripts/profile: warnings, never
    # errors, as a stale profile costs speed, not correctness.
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:-fprofile-use=${VEK_PROFILE_DATA};${VEK_PROFILE_NAMES};-Wno-error=backend-plugin>")
    # A new profile recompiles them (ccache keys on its content too).
    get_target_property(sources ${target} SOURCES)
    set_source_files_properties(${sources} PROPERTIES OBJECT_DEPENDS ${VEK_PROFILE_DATA})
  endif()
endfunction()

# vek_lto(<target> FAT|THIN): the target's objects carry bitcode for the module's ThinLTO link
# (VEK_LTO): beside their machine code (FAT, a library that tests and benchmarks link too) or alone
# (THIN, the module's own files).
function(vek_lto target kind)
  if(NOT VEK_LTO_ON)
    return()
  endif()
  if(kind STREQUAL "FAT")
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-flto=thin;-ffat-lto-objects>")
  else()
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-flto=thin>")
  endif()
endfunction()

# Precompiled headers: the standard library, fmt and gtest (and Boost.Asio for the targets that run
# coroutines) are parsed once a build instead of once a file. One header is built for each kind of
# target (library or executable: -fPIC against -fPIE; with Asio or without) and shared by every
# target of that kind. Only third-party headers go in: an edit of ours never rebuilds them
# (VEK_PCH in the top folder).
set(VEK_PCH_STD <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <cstddef> <cstdint> <cstdlib>
  <cstring> <deque> <exception> <expected> <filesystem> <fstream> <functional> <iterator> <limits> <map>
  <memory> <mutex> <numeric> <optional> <random> <set> <span> <stdexcept> <string> <string_view>
  <system_error> <thread> <type_traits> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <fmt/format.h>)
set(VEK_PCH_ASYNC <boost/asio/any_io_executor.hpp> <boost/asio/append.hpp> <boost/asio/as_tuple.hpp>
  <boost/asio/associated_cancellation_slot.hpp> <boost/asio/associated_executor.hpp>
  <boost/asio/async_result.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp>
  <boost/asio/detached.hpp> <boost/asio/error.hpp> <boost/asio/executor_work_guard.hpp>
  <boost/asio/experimental/parallel_group.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/system/system_error.hpp>)

# vek_pch(<target> LIBRARY|EXECUTABLE [ASYNC] [HOT]): the target's C++ files start from the shared
# precompiled header of their kind (vek_pch_<kind>, built by the first target that asks for it).
# HOT: the target is optimised in the sanitized build (VEK_SANITIZE_HOT), and so is its header.
function(vek_pch target kind)
  if(NOT VEK_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "ASYNC;HOT" "" "" ${ARGN})
  string(TOLOWER ${kind} host)
  set(headers ${VEK_PCH_STD})
  if(ARG_ASYNC)
    string(APPEND host _async)
    list(APPEND headers ${VEK_PCH_ASYNC})
  endif()
  set(options "")
  if(ARG_HOT AND VEK_SANITIZE_HOT)
    string(APPEND host _hot)
    set(options ${VEK_SANITIZE_HOT})
  endif()
  set(host vek_pch_${host})
  if(NOT TARGET ${host})
    if(kind STREQUAL "LIBRARY")
      add_library(${host} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_host.cpp)
    else()
      add_executable(${host} ${CMAKE_SOURCE_DIR}/cmake/pch_host.cpp)
      list(APPEND headers <gtest/gtest.h>)
      # Test programs are compiled with VEK_TEST_OPT, and a header holds only at its own -O0 or not.
      list(APPEND options ${VEK_TEST_OPT})
      target_link_libraries(${host} PRIVATE GTest::gtest)
    endif()
    target_link_libraries(${host} PRIVATE fmt::fmt $<$<BOOL:${ARG_ASYNC}>:Boost::headers>)
    target_compile_options(${host} PRIVATE ${options})
    target_precompile_headers(${host} PRIVATE ${headers})
    # No build time in the header, so an unchanged one is the same file and ccache keeps its users.
    target_compile_options(${host} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# vek_library(<name> [DEPS <targets>...] [EXCLUDE <subfolders>...] [PER_FILE_TESTS] [PROFILED] [LTO] [ASYNC]
#             [HOT])
# One static library from the .cpp/.c files of the calling folder (recursively, skipping
# *_test.cpp and the listed subfolders), and one GoogleTest binary <name>_tests from the
# *_test.cpp files beside them, registered with CTest. With PER_FILE_TESTS each test file
# becomes its own binary <name>_<file stem> instead (and <name>_tests builds them all), so
# work in progress on one test file never stops the others from building. PROFILED: the library
# lies on the executor's path (vek_profiled) and is linked into the module with ThinLTO. LTO: the
# library is linked with ThinLTO although not profiled (the streaming, agent and browser paths the
# module's benchmarks time). ASYNC: the library and its tests run coroutines, and start from the
# precompiled header with Asio (vek_pch). HOT: the library's tests spend their time in its loops,
# so the sanitized build optimises it (VEK_SANITIZE_HOT) while the rest stays unoptimised.
function(vek_library name)
  cmake_parse_arguments(ARG "PER_FILE_TESTS;PROFILED;LTO;ASYNC;HOT" "" "DEPS;EXCLUDE;TEST_DEPS" ${ARGN})
  set(pch_kind "")
  if(ARG_ASYNC)
    list(APPEND pch_kind ASYNC)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    set(skip FALSE)
    foreach(ex IN LISTS ARG_EXCLUDE)
      if(rel MATCHES "^${ex}/")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(rel MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    # A designated initializer leaves the members it skips to their defaults by design; clang 19
    # warns about those too.
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers>)
    target_compile_options(${name} PRIVATE ${VEK_THREAD_SAFETY_OPTIONS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_PROFILED)
      vek_profiled(${name})
    endif()
    if(ARG_PROFILED OR ARG_LTO)
      vek_lto(${name} FAT)
    endif()
    set(lib_pch_kind ${pch_kind})
    if(ARG_HOT)
      target_compile_options(${name} PRIVATE ${VEK_SANITIZE_HOT})
      list(APPEND lib_pch_kind HOT)
    endif()
    vek_pch(${name} LIBRARY ${lib_pch_kind})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(test_sources AND ARG_PER_FILE_TESTS)
    add_custom_target(${name}_tests)
    foreach(test_src IN LISTS test_sources)
      get_filename_component(stem ${test_src} NAME_WE)
      add_executable(${name}_${stem} ${test_src})
      target_link_libraries(${name}_${stem} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_options(${name}_${stem} PRIVATE ${VEK_THREAD_SAFETY_OPTIONS} ${VEK_TEST_OPT})
      vek_pch(${name}_${stem} EXECUTABLE ${pch_kind})
      add_dependencies(${name}_tests ${name}_${stem})
      add_test(NAME ${name}_${stem} COMMAND ${name}_${stem})
      set_tests_properties(${name}_${stem} PROPERTIES
        ENVIRONMENT "VEK_SOURCE_DIR=${CMAKE_SOURCE_DIR};VEK_BUILD_DIR=${CMAKE_BINARY_DIR}"
        TIMEOUT 900)
    endforeach()
  elseif(test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_tests PRIVATE ${VEK_THREAD_SAFETY_OPTIONS} ${VEK_TEST_OPT})
    vek_pch(${name}_tests EXECUTABLE ${pch_kind})
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "VEK_SOURCE_DIR=${CMAKE_SOURCE_DIR};VEK_BUILD_DIR=${CMAKE_BINARY_DIR}"
      TIMEOUT 900)
  endif()
endfunction()
