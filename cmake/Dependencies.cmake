find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Widgets OpenGL)
find_package(OpenGL REQUIRED)

pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.2)
pkg_check_modules(ODE REQUIRED IMPORTED_TARGET ode)
find_library(LUABIND_LIBRARY NAMES luabind REQUIRED)
find_path(LUABIND_INCLUDE_DIR luabind/luabind.hpp REQUIRED)
find_library(GLU_LIBRARY NAMES GLU REQUIRED)

# luabind 0.9.1 needs LUABIND_USE_CXX11 under C++11 and later, or the link
# fails on its auto_ptr constructors; it links the shared Lua itself.
add_library(tarn_luabind INTERFACE)
target_include_directories(tarn_luabind SYSTEM INTERFACE ${LUABIND_INCLUDE_DIR} ${LUA_INCLUDE_DIRS})
target_compile_definitions(tarn_luabind INTERFACE LUABIND_USE_CXX11 BOOST_BIND_GLOBAL_PLACEHOLDERS)
target_link_libraries(tarn_luabind INTERFACE ${LUABIND_LIBRARY} PkgConfig::LUA)

if(TARN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TARN_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    set(TARN_BUILD_BENCHMARKS OFF)
  endif()
endif()
