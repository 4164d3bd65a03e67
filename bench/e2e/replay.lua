-- wrk script: replays the request paths listed in the file named by the first script argument
-- (one a line; for kav each a presigned URL's path and query, so every request is validated),
-- each thread starting at its own place. At the end prints one machine-readable line:
--   E2E <req/s> <MB/s> <p50 ms> <p99 ms> <non-2xx> <socket errors>
local paths = {}
local next_index = 1

function init(args)
  for line in io.lines(args[1]) do
    if #line > 0 then paths[#paths + 1] = line end
  end
  next_index = math.random(#paths)
end

function request()
  local path = paths[next_index]
  next_index = next_index % #paths + 1
  return wrk.format("GET", path)
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
      summary.errors.timeout
  io.write(string.format("E2E %.1f %.1f %.3f %.3f %d %d\n", summary.requests / seconds,
      summary.bytes / seconds / 1e6, latency:percentile(50) / 1e3, latency:percentile(99) / 1e3,
      summary.errors.status, errors))
end
