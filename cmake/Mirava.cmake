# Shared helpers for the project's targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

# Standalone Asio is header-only.
if(NOT TARGET mirava_asio)
  add_library(mirava_asio INTERFACE)
  target_compile_definitions(mirava_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_link_libraries(mirava_asio INTERFACE Threads::Threads)
endif()

# mirava_library(NAME SOURCES... [DEPS ...])
# A library for one folder of src/; its headers are included as "folder/Name.h".
function(mirava_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder with headers only (or none yet).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# mirava_test(NAME SOURCES... [DEPS ...] [LABELS ...])
# One GoogleTest executable; every test in it is registered with CTest and
# carries the labels (unit when none is given).
function(mirava_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} mirava_test_support mirava_test_main GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()

# mirava_fuzz(NAME SOURCE [DEPS ...]): a libFuzzer target, seeded from fuzz/corpus/NAME.
function(mirava_fuzz name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY MIRAVA_FUZZ_TARGETS ${name})
endfunction()

# mirava_bench(NAME SOURCES... [DEPS ...])
function(mirava_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# mirava_test_folder(FOLDER [DEPS ...])
# Test files of one folder of tests/: every *Test.cpp goes into one executable
# labelled unit, except those that need a real server, which go into one
# executable per label, chosen by their name ending:
#   *X11Test.cpp (x11), *DbusTest.cpp (dbus), *AvahiTest.cpp (avahi), *BrowserTest.cpp (browser),
#   *WaylandTest.cpp (wayland)
function(mirava_test_folder folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  set(unit ${all})
  foreach(label x11 dbus avahi browser wayland)
    string(SUBSTRING ${label} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${label} 1 -1 rest)
    if(label STREQUAL x11)
      set(suffix X11)
    else()
      set(suffix ${first}${rest})
    endif()
    file(GLOB labelled CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*${suffix}Test.cpp)
    if(labelled)
      list(REMOVE_ITEM unit ${labelled})
      mirava_test(${folder}_${label}_tests SOURCES ${labelled} DEPS ${ARG_DEPS} LABELS ${label})
    endif()
  endforeach()
  if(unit)
    mirava_test(${folder}_tests SOURCES ${unit} DEPS ${ARG_DEPS} LABELS unit)
  endif()
endfunction()
