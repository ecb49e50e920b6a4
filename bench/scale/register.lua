-- Registers USERS accounts (user_0000, ...) and writes "name id token" lines to OUT.
local users = tonumber(os.getenv("USERS"))
local out = io.open(os.getenv("OUT"), "w")
local n, done = 0, 0
local registered = {}
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  -- After one pass, the names whose answer did not come are asked again (a repeat in flight is
  -- answered 409 and ignored).
  local name
  repeat
    name = string.format("user_%04d", n % users)
    n = n + 1
  until not registered[name]

  return wrk.format(nil, "/api/register", nil,
    '{"username":"' .. name .. '","password":"fabled482","kind":"bot","agree":true}')
end
response = function(status, headers, body)
  local token = body:match('"token":"(%x+)"')
  local name = body:match('"username":"([^"]+)"')
  if token and not registered[name] then
    registered[name] = true
    out:write(name, " ", body:match('"id":"(u_%d+)"'), " ", token, "\n")
    out:flush()
    done = done + 1
  end
  if done >= users then wrk.thread:stop() end
end
