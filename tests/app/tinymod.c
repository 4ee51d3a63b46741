/*
 * Builds a Lua module table whose one function returns the integer 42.
 */
#include <lauxlib.h>
#include <lua.h>

static int answer(lua_State* L) {
  lua_pushinteger(L, 42);
  return 1;
}

int luaopen_tinymod(lua_State* L) {
  static const luaL_Reg functions[] = {{"answer", answer}, {0, 0}};
  luaL_newlib(L, functions);
  return 1;
}
