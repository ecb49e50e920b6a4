-- Sends MESSAGES says between friends; one in twenty is to or from the busy user (user_0000),
-- half of them each way.
dofile(os.getenv("LUA_DIR") .. "/common.lua")
local want = tonumber(os.getenv("MESSAGES"))
local seed = tonumber(os.getenv("SEED") or "1")
local n, done = 0, 0
math.randomseed(seed + (wrk.thread and 0 or 0))
request = function()
  n = n + 1
  local from, to
  local r = math.random(40)
  if r == 1 then
    from, to = 1, friendOf(1, math.random(20))
  elseif r == 2 then
    from, to = friendOf(1, math.random(20)), 1
  else
    from = math.random(2, count)
    to = friendOf(from, math.random(20))
  end
  if from == to then to = friendOf(from, 1) end
  return wrk.format("POST", "/api/bot/say",
    {["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. tokens[from]},
    '{"to":"' .. names[to] .. '","text":"message ' .. seed .. "-" .. n .. ' of the scale fill, a line a bot might send"}')
end
response = function(status)
  if status == 200 then done = done + 1 end
  if done >= want then wrk.thread:stop() end
end
