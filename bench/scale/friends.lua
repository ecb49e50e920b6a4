-- Each user adds the ten after it: 10 requests per user, every pair made once.
dofile(os.getenv("LUA_DIR") .. "/common.lua")
local k, done = 0, 0
local total = count * 10
-- The pairs go round again until a few more than a round have been answered, so that a request
-- wrk drops is made again (an existing friendship is answered 200 as well).
request = function()
  local j = k % total
  local u = math.floor(j / 10) + 1
  local f = (u - 1 + j % 10 + 1) % count + 1
  k = k + 1
  return wrk.format("POST", "/api/friends",
    {["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. tokens[u]},
    '{"userId":"' .. ids[f] .. '"}')
end
response = function(status)
  if status == 200 then done = done + 1 end
  if done >= total + 20 then wrk.thread:stop() end
end
