-- Ardour's view of the LV2 plug-in's parameters, through its Lua session tool (ardour7-lua):
-- a new session with one track holding the plug-in, on Ardour's dummy audio backend. Every
-- parameter control must show the plug-in's value (its default) in the fresh instance, and
-- after the session is saved with one switch turned off and opened again, that switch must
-- read off and every other control its default.
--
-- usage: ardour7-lua ardour_values.lua SESSION_FOLDER PLUGIN_URI
-- Prints "ardour values: passed" or "ardour values: FAILED"; exits 0 or 1.
--
-- A probe run by hand (LV2_PATH naming the build's LV2 folder, a scratch HOME), not a CTest
-- test. With Ardour 7.3 it fails: the 33 parameters whose default is not 0 read 0 in the fresh
-- instance and in the reopened session, although the plug-in reports every value on its output
-- port when prepared, after a restore and when asked (tests/hosts/lv2host.cpp checks that).
-- Ardour's controls for float patch properties start at 0 and never take the values the
-- plug-in reports; they change only when Ardour itself sets them. Each control's descriptor
-- does hold the Turtle's lv2:default (its `normal`, the value this script expects).

local folder, uri = arg[1], arg[2]
local failures = 0
local changed = nil -- the name Ardour gives the stringRes control
local suffix = uri .. ":stringRes"

local function fail(text)
  print("FAIL: " .. text)
  failures = failures + 1
end

-- The plug-in's property controls: name -> control.
local function controls()
  local found = {}
  for r in Session:get_routes():iter() do
    local i = 0
    while true do
      local proc = r:nth_plugin(i)
      if proc:isnil() then break end
      local auto = proc:to_automatable()
      for p in auto:all_automatable_params():iter() do
        local c = auto:automation_control(p, false)
        if not c:isnil() and string.find(c:name(), uri, 1, true) then
          found[c:name()] = c
        end
      end
      i = i + 1
    end
  end
  return found
end

-- Waits (a bounded number of short sleeps, for failures only) until every control reads what
-- `expected` gives it, then checks them.
local function check(label, expected)
  local list = controls()
  local count = 0
  for _ in pairs(list) do count = count + 1 end
  if count == 0 then
    fail(label .. ": Ardour shows no parameter of the plug-in")
    return
  end
  local function mismatches()
    local n = 0
    for name, c in pairs(list) do
      if math.abs(c:get_value() - expected(name, c)) > 1e-4 then n = n + 1 end
    end
    return n
  end
  for _ = 1, 200 do
    if mismatches() == 0 then break end
    ARDOUR.LuaAPI.usleep(100000)
  end
  local shown = 0
  for name, c in pairs(list) do
    local want = expected(name, c)
    if math.abs(c:get_value() - want) > 1e-4 then
      shown = shown + 1
      if shown <= 8 then
        fail(string.format("%s: %s reads %g, not %g", label, name, c:get_value(), want))
      end
    end
  end
  print(string.format("%s: %d parameters, %d reading another value", label, count, shown))
end

local function default(name, c)
  return c:desc().normal
end

AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:start(false)
local s = create_session(folder, "values", 48000)
if not s then
  print("ardour values: FAILED (no session)")
  os.exit(1)
end
local tracks = Session:new_audio_track(1, 2, nil, 1, "Orvel", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true)
local plugin = ARDOUR.LuaAPI.new_plugin(Session, uri, ARDOUR.PluginType.LV2, "")
if plugin:isnil() then
  print("ardour values: FAILED (Ardour does not find " .. uri .. ")")
  os.exit(1)
end
tracks:front():add_processor_by_index(plugin, 0, nil, true)
check("fresh instance", default)

local switch = nil
for name, c in pairs(controls()) do
  if name:sub(-#suffix) == suffix then
    changed, switch = name, c
  end
end
if switch == nil then
  fail("no control for " .. suffix)
else
  switch:set_value(0, PBD.GroupControlDisposition.NoGroup)
  check("after turning " .. changed .. " off", function(name, c)
    return name == changed and 0 or default(name, c)
  end)
end
Session:save_state("", false, false, false, false, false)
close_session()

load_session(folder, "values")
check("reopened session", function(name, c)
  return name == changed and 0 or default(name, c)
end)
print(failures == 0 and "ardour values: passed" or "ardour values: FAILED")
io.stdout:flush()
-- Closing the reopened session can keep the tool waiting on its engine; the session is not
-- needed any more, so the process ends here.
os.exit(failures == 0 and 0 or 1, false)
