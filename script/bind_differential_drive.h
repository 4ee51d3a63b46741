#ifndef TARN_SCRIPT_BIND_DIFFERENTIAL_DRIVE_H
#define TARN_SCRIPT_BIND_DIFFERENTIAL_DRIVE_H

struct lua_State;

namespace tarn {

// Registers the class mDifferentialDrive as a global of L's state; a state
// that has it already is left as it is.
void bind_differential_drive(lua_State* L);

}  // namespace tarn

#endif  // TARN_SCRIPT_BIND_DIFFERENTIAL_DRIVE_H
