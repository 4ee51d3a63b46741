-- driveDemo.lua: the robot program. The same script runs against the real
-- range finder and drive (a plain run) and inside the simulator (-s), where
-- the device names below are those that simulation_settings.lua gives its
-- simulated devices.

local URG_PORT, DRIVE_PORT, BAUD = "ttyACM0", "ttyUSB0", 115200

local urg = mUrgDistance()
if not urg:connect(URG_PORT, BAUD) then
  error("range finder on " .. URG_PORT .. ": " .. urg:what(), 0)
end

local drive = mDifferentialDrive()
if not drive:connect(DRIVE_PORT, BAUD) then
  error("drive on " .. DRIVE_PORT .. ": " .. drive:what(), 0)
end

-- The nearest reading within 15 degrees either side of straight ahead, or nil.
local function nearest_ahead()
  urg:requestData()
  if not urg:receiveData() then
    print("scan failed: " .. urg:what())
    return nil
  end
  local nearest
  for step = urg:deg2index(-15), urg:deg2index(15) do
    local d = urg:at(step)
    if d > urg:minDistance() and (nearest == nil or d < nearest) then nearest = d end
  end
  return nearest
end

local function report(what)
  local pose = drive:position(nil)
  local nearest = nearest_ahead()
  print(string.format("%-8s nearest ahead %5s mm, robot at (%5d, %5d) heading %4d deg",
                      what, nearest and tostring(nearest) or "-", pose.x, pose.y, pose:deg()))
  return pose, nearest
end

-- Along the x axis until something is less than 600 mm ahead or 1.5 m are done.
drive:followLine(Position(0, 0, deg(0)), nil)
for i = 1, 60 do
  local pose, nearest = report("line")
  if (nearest and nearest < 600) or pose.x > 1500 then break end
  delay(100)
end

-- Then turn on the spot to face left, scanning while it turns.
drive:rotate(deg(90), nil)
for i = 1, 40 do
  local pose = report("rotate")
  if math.abs(pose:deg() - 90) <= 2 then break end
  delay(100)
end

drive:stop()
report("stopped")
