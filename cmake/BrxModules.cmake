# Helpers shared by every module and test folder.

function(brx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  # GCC 12 reports std::string concatenation at -O2 as overlapping memcpy (a known false positive,
  # GCC bug 105329); it would fail every optimised -Werror build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(BRX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(BRX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # A sanitizer report needs line tables only; full debug information costs compile time.
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
  add_link_options(-fsanitize=address,undefined)
endif()

# brx_module(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# One static library per folder of src/: every .cpp below the folder is part of it, except in a
# subfolder with a CMakeLists.txt of its own (a library of its own).
function(brx_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB_RECURSE own_lists ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file ${own_lists})
    get_filename_component(own_dir ${list_file} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${own_dir}/")
  endforeach()
  add_library(brx_${name} STATIC ${srcs})
  target_include_directories(brx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(brx_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  brx_warnings(brx_${name})
endfunction()

# brx_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [TIMEOUT <s>]
#          [ENVIRONMENT <VAR=value...>])
# One GoogleTest executable; every TEST becomes its own CTest case.
function(brx_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE BRX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             BRX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  brx_warnings(${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# Adds every subfolder that has a CMakeLists.txt, so modules can land independently.
function(brx_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
