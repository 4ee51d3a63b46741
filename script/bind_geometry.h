#ifndef TARN_SCRIPT_BIND_GEOMETRY_H
#define TARN_SCRIPT_BIND_GEOMETRY_H

struct lua_State;

namespace tarn {

// Registers the geometry group (functions rad and deg; classes Angle,
// Position, fRect, Rect, fPoint, Point) as globals of L's state; a state that
// has it already is left as it is.
void bind_geometry(lua_State* L);

}  // namespace tarn

#endif  // TARN_SCRIPT_BIND_GEOMETRY_H
