# Each subsystem folder is one static library made of every .cpp in it, so a
# new source file needs no edit to a shared list.
function(tarn_folder_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _uis CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.ui)
  file(GLOB _qrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  if(NOT _srcs)
    set(TARN_HAVE_${name} OFF PARENT_SCOPE)
    return()
  endif()
  add_library(${name} STATIC ${_srcs} ${_uis} ${_qrcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  set(TARN_HAVE_${name} ON PARENT_SCOPE)
  set(TARN_HAVE_${name} ON CACHE INTERNAL "")
endfunction()

# One test executable per tests/<folder>/<unit>_test.cpp; every GoogleTest case
# becomes its own CTest test, so process-wide state never leaks between cases.
# Files named *_bench.cpp become Google Benchmark executables, each run briefly
# by one CTest test.
# Qt's own libraries are not instrumented; the few reports that lie wholly
# inside them are suppressed.
if(TARN_SANITIZE STREQUAL "tsan")
  # Qt, Lua, luabind and ODE are not instrumented: their own memory accesses
  # are invisible, and so is the locking of Qt's futex-based mutexes. Their
  # calls of memcpy and malloc are then ignored too, or a buffer Qt shares
  # under its own lock between two threads reads as a race.
  set(TARN_TEST_ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp halt_on_error=1 ignore_noninstrumented_modules=1")
else()
  set(TARN_TEST_ENVIRONMENT "")
endif()

function(tarn_folder_tests)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB _helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    add_executable(${_n} ${_t} ${_helpers})
    target_include_directories(${_n} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${_n} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest Threads::Threads)
    # Tests that expect the device ports from 9608 on share one lock: run
    # together, each would take the others' numbers.
    # An empty value would vanish from the flattened list and leave the
    # next word as the environment, so each property goes in only with one.
    set(_props TIMEOUT 120)
    if(TARN_TEST_ENVIRONMENT)
      list(APPEND _props ENVIRONMENT "${TARN_TEST_ENVIRONMENT}")
    endif()
    if(_n MATCHES "_ports_test$")
      list(APPEND _props RESOURCE_LOCK tarn_device_ports)
    endif()
    gtest_discover_tests(${_n} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${_props})
  endforeach()
  if(TARN_BUILD_BENCHMARKS)
    file(GLOB _benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
    foreach(_b ${_benches})
      get_filename_component(_n ${_b} NAME_WE)
      add_executable(${_n} ${_b} ${_helpers})
      target_include_directories(${_n} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
      target_link_libraries(${_n} PRIVATE ${T_LIBS} benchmark::benchmark Threads::Threads)
      # A check that every benchmark runs to its end (an abort or an error in
      # any of them fails it); the figures themselves come from a Release run.
      add_test(NAME ${_n} COMMAND ${_n} --benchmark_min_time=0.01 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      # Benchmarks make devices from port 9608 on, like the port tests.
      set_tests_properties(${_n} PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "ERROR OCCURRED"
                                            ENVIRONMENT "${TARN_TEST_ENVIRONMENT}"
                                            RESOURCE_LOCK tarn_device_ports)
    endforeach()
  endif()
endfunction()
