#ifndef TARN_LUA_HANDLER_H
#define TARN_LUA_HANDLER_H

#include <memory>

struct lua_State;

namespace tarn {

// Handle to the one process-wide Lua state, which is never closed. Every
// script, Lua thread and event function of the process runs on it.
class LuaHandler {
 public:
  LuaHandler();
  ~LuaHandler();

  // The process-wide state; the first call creates it with every standard
  // library opened.
  static lua_State* luaState();

  // A Lua thread sharing the state's globals and registry. The thread value
  // stays on the given state's stack, which keeps it alive.
  static lua_State* newThread(lua_State* L);

  // Load and run a chunk in protected mode: 0 on success, else the error is
  // logged as "error: %s\n" and the result is 1.
  static int runFile(lua_State* L, const char* path);
  static int runString(lua_State* L, const char* text);

  // Logs "error: %s\n" with the value on top of the stack as text.
  static void printError(lua_State* L);

  static void setVariable(lua_State* L, const char* name, int value);

  // Appends the path and ";" to the collected search paths and makes them the
  // whole of package.path.
  static void addPath(lua_State* L, const char* path);

 private:
  LuaHandler(const LuaHandler&) = delete;
  LuaHandler& operator=(const LuaHandler&) = delete;

  struct Impl;
  static Impl* record();
  Impl* pImpl;  // the process-wide record: shared, never freed by a handle
};

// Sets up luabind once per process (on the main thread of the chosen state,
// whichever thread is given) and installs pcall_error_handler. Returns the
// given state, or the process-wide one when none is given.
lua_State* init_luabind(lua_State* L = nullptr);

// Message handler of luabind's protected calls: prefixes the error value with
// the position of the function that raised it, logs it and leaves it as the
// one result.
int pcall_error_handler(lua_State* L);

// Registers the device classes and, once per process, the timing and
// geometry groups (so that a script runs alike against real and simulated
// devices), then runs "driveDemo.lua" from the working directory: 0, or 1
// after an error.
int user_main(int argc, char** argv);

// For the registration functions: true the first time it is called for the
// group on L's state (through whichever of its threads), false afterwards.
bool first_registration(lua_State* L, const char* group);

// The error value with which os.exit ends a script in a simulator run: it
// unwinds the script like an error, but it is no failure, and neither the
// runners nor the protected-call handler log it.
void push_exit_request(lua_State* L);
bool is_exit_request(lua_State* L, int index);

// luabind passes nil for a text argument as a null pointer: throws
// std::invalid_argument (a Lua error in the script) for it.
void require_text(const char* text, const char* function, const char* argument);

}  // namespace tarn

#endif
