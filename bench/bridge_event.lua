-- wrk script of bench/bridge.py. With BENCH_TOKEN set, every request is the
-- agent's POST /event with a small action report, as an agent sends one per
-- tool call; without it, a plain GET of the path on the command line (the peer
-- serving a static file). At the end it prints one line, "wrk-json {...}", with
-- the counts and latency percentiles in microseconds, so the caller need not
-- parse wrk's own rounded text.

local token = os.getenv("BENCH_TOKEN")

if token then
  wrk.method = "POST"
  wrk.path = "/event"
  wrk.body = '{"tool":"add_mod","phase":"ok","message":"Añadido JEI 15.2.0.27",' ..
             '"pack_id":"mi-pack","detail":"mods/jei-1.20.1-forge-15.2.0.27.jar"}'
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["X-Tavromodpack-Token"] = token
end

function done(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format(
    'wrk-json {"requests":%d,"seconds":%.6f,"non_2xx":%d,"socket_errors":%d,' ..
    '"p50_us":%d,"p90_us":%d,"p99_us":%d,"max_us":%d,"mean_us":%.1f}\n',
    summary.requests, summary.duration / 1e6, errors.status,
    errors.connect + errors.read + errors.write + errors.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max, latency.mean))
end
