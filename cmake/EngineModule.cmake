# engine_module(<name> DIR <folder> [DEPS <targets>...])
# One static library per source folder; every .cpp in the folder belongs to it, so adding a unit
# is adding its files.
function(engine_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  engine_record_layer(${name} ${M_DIR} ${M_DEPS})
endfunction()

# engine_record_layer(<target> <folder> <linked targets>...)
# Records which folders of src/ the sources in <folder> may include from: their own and those of
# every engine library <target> links, directly or through another; "curl" when it links
# libcurl. tests/CMakeLists.txt turns the record into the layers.includes test
# (cmake/CheckLayers.cmake), so that an include the links do not allow fails the test run even
# where it would still build (a header-only piece).
function(engine_record_layer target folder)
  set(dirs ${folder})
  foreach(dep IN LISTS ARGN)
    if(dep STREQUAL "CURL::libcurl")
      list(APPEND dirs curl)
    elseif(TARGET ${dep})
      get_target_property(depDirs ${dep} ENGINE_LAYER_DIRS)
      if(depDirs)
        list(APPEND dirs ${depDirs})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set_target_properties(${target} PROPERTIES ENGINE_LAYER_DIRS "${dirs}")
  string(JOIN "," allowed ${dirs})
  set_property(GLOBAL APPEND PROPERTY ENGINE_LAYERS "${folder}:${allowed}")
endfunction()

# engine_unit_tests(<name> DIR <folder> DEPS <targets>...)
# One GoogleTest executable per test folder; each TEST becomes its own CTest case.
function(engine_unit_tests name)
  cmake_parse_arguments(T "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
