-- driveDemo.lua: the robot program. The same script runs against the real
-- range finder and drive (a plain run) and inside the simulator (-s), where
-- the device names below are those that simulation_settings.lua gives its
-- simulated devices.

local URG_PORT, DRIVE_PORT, BAUD = "ttyACM0", "ttyUSB0", 115200

if not mUrgDistance or not mDifferentialDrive then
  print("driveDemo: this build has no device classes yet; nothing to drive")
  return
end

local urg = mUrgDistance()
if not urg:connect(URG_PORT, BAUD) then
  error("range finder on " .. URG_PORT .. ": " .. urg:what(), 0)
end

local drive = mDifferentialDrive()
if not drive:connect(DRIVE_PORT, BAUD) then
  error("drive on " .. DRIVE_PORT .. ": " .. drive:what(), 0)
end

-- Watch the way ahead for a while and report the nearest obstacle in front.
local front = urg:deg2index(0)
for scan = 1, 10 do
  urg:requestData()
  if urg:receiveData() then
    local nearest = urg:at(front)
    for step = urg:deg2index(-15), urg:deg2index(15) do
      local d = urg:at(step)
      if d > urg:minDistance() and d < nearest then nearest = d end
    end
    local pose = drive:position(nil)
    print(string.format("scan %2d: nearest ahead %5d mm, robot at (%d, %d)",
                        scan, nearest, pose.x, pose.y))
  else
    print("scan " .. scan .. " failed: " .. urg:what())
  end
end
drive:stop()
