-- The accounts from TOKENS ("name id token" lines), in name order; friends are the ten after
-- each one (wrapping), so that everyone has twenty.
names, ids, tokens = {}, {}, {}
for line in io.lines(os.getenv("TOKENS")) do
  local name, id, token = line:match("(%S+) (%S+) (%S+)")
  names[#names + 1], ids[#ids + 1], tokens[#tokens + 1] = name, id, token
end
local order = {}
for i = 1, #names do order[i] = i end
table.sort(order, function(a, b) return names[a] < names[b] end)
local n2, i2, t2 = {}, {}, {}
for k, i in ipairs(order) do n2[k], i2[k], t2[k] = names[i], ids[i], tokens[i] end
names, ids, tokens = n2, i2, t2
count = #names
-- The k-th friend (1..20) of user u (1-based).
function friendOf(u, k)
  local step = k <= 10 and k or -(k - 10)
  return (u - 1 + step) % count + 1
end
