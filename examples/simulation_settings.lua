-- simulation_settings.lua: the world that driveDemo.lua drives in. The
-- simulator runs it before the robot program; everything it builds stays in
-- the world for the whole run.

local dm = DeviceManager()

-- The device names are those that driveDemo.lua connects to; the same names
-- are the serial ports of the real devices.
dm:createDevice("ttyACM0", "UrgDevice", "urg")
dm:createDevice("ttyUSB0", "DifferentialDrive", "robot")

dm:device("robot"):activate()
dm:device("urg"):activate()

-- The robot at the origin, heading along x; the range finder fixed on top.
local robot = dm:model("robot")
robot:setPosition(Position(0, 0, deg(0)), nil, false)
dm:model("urg"):setPosition(Position(0, 0, deg(0)), robot, true)

-- Boxes and cylinders stay in the world only while something refers to
-- them, so they are kept in this global table.
obstacles = {}

local function box(x, y, degrees, sx, sy, sz)
  local b = Box(sx, sy, sz, 5.0)
  b:setPosition(Position(x, y, deg(degrees)), nil, false)
  obstacles[#obstacles + 1] = b
end

-- A room of 5 m by 3 m around the robot, walls 300 mm high so that the
-- range finder's beam, about 100 mm above the ground, meets them. Walls
-- stand apart at the corners: overlapping bodies make the solver complain.
box(1000, 1500, 0, 4880, 100, 300)
box(1000, -1500, 0, 4880, 100, 300)
box(-1500, 0, 0, 100, 3100, 300)
box(3500, 0, 0, 100, 3100, 300)

-- Something in the way, and a pillar off to the side.
box(2000, 300, 30, 400, 400, 300)
box(1200, -900, 0, 300, 600, 300)
local pillar = Cylinder(150, 500, 2.0)
pillar:setPosition(Position(600, 800, deg(0)), nil, false)
obstacles[#obstacles + 1] = pillar

-- Simulated time as the world sees it; event functions run every simulated
-- millisecond in the physics thread.
simulated_msec = 0
dm:createEvent(function() simulated_msec = simulated_msec + 1 end, "clock")

-- Looking at the room from the south, tilted, centred on its middle.
local camera = CameraViewManager()
camera:setInitialView(1.0, 0.0, 5.0, deg(-40), deg(0), deg(0))
