#ifndef TARN_SCRIPT_BIND_MODELS_H
#define TARN_SCRIPT_BIND_MODELS_H

struct lua_State;

namespace tarn {

// Registers Box and Cylinder. Their base OdeModel must already be registered
// (bind_simulator).
void bind_models(lua_State* L);

}  // namespace tarn

#endif  // TARN_SCRIPT_BIND_MODELS_H
