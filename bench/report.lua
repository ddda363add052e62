-- wrk script of the benchmark. With BENCH_BODY set, every request is a POST of that JSON text
-- (the /proxy figures); with BENCH_BODY_FILE set, a POST of that file's bytes (uploads too large
-- for the environment) with the Content-Type BENCH_CONTENT_TYPE (JSON by default); otherwise a
-- plain GET of the URL given on the command line (a direct call, or the reference relay). At the
-- end it prints one JSON line that bench.py reads.
local body = os.getenv("BENCH_BODY")
local file = os.getenv("BENCH_BODY_FILE")
if file ~= nil and file ~= "" then
  local f = assert(io.open(file, "rb"))
  body = f:read("*a")
  f:close()
end
if body ~= nil and body ~= "" then
  wrk.method = "POST"
  wrk.body = body
  local ctype = os.getenv("BENCH_CONTENT_TYPE")
  wrk.headers["Content-Type"] = (ctype ~= nil and ctype ~= "") and ctype or "application/json"
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    '{"requests":%d,"duration_us":%d,"bytes":%d,"errors":%d,"non2xx":%d,' ..
    '"p50_us":%d,"p99_us":%d,"mean_us":%.1f}\n',
    summary.requests, summary.duration, summary.bytes,
    e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50), latency:percentile(99), latency.mean))
end
