#ifndef TARN_SCRIPT_BIND_URG_DISTANCE_H
#define TARN_SCRIPT_BIND_URG_DISTANCE_H

struct lua_State;

namespace tarn {

// Registers the class mUrgDistance as a global of L's state; a state that
// has it already is left as it is.
void bind_urg_distance(lua_State* L);

}  // namespace tarn

#endif  // TARN_SCRIPT_BIND_URG_DISTANCE_H
