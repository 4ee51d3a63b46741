#ifndef TARN_SCRIPT_BIND_SYSTEM_H
#define TARN_SCRIPT_BIND_SYSTEM_H

struct lua_State;

namespace tarn {

// Registers the timing group (class CycleTimer, functions ticks and delay) as
// globals of L's state; a state that has it already is left as it is.
void bind_system(lua_State* L);

}  // namespace tarn

#endif  // TARN_SCRIPT_BIND_SYSTEM_H
