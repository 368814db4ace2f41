-- wrk posts the IPP request in the file named by BODY, with the
-- Authorization header value in AUTH if set, each connection waiting DELAY
-- milliseconds (if set) before each request, and counts every answer that
-- is not HTTP 200 with IPP status successful-ok; done prints "BAD <count>".
local f = assert(io.open(os.getenv("BODY"), "rb"))
local body = f:read("*a")
f:close()
wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/ipp"
if os.getenv("AUTH") ~= "" then wrk.headers["Authorization"] = os.getenv("AUTH") end
local pause = tonumber(os.getenv("DELAY") or "")
if pause then delay = function() return pause end end
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() bad = 0 end
function response(status, headers, answer)
  if status ~= 200 or #answer < 4 or answer:byte(3) ~= 0 or answer:byte(4) ~= 0 then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("BAD %d\n", total))
end
