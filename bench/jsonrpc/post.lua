-- post.lua: every request of the run is one POST of the JSON-RPC body in the environment's BODY.
wrk.method = "POST"
wrk.body = os.getenv("BODY")
wrk.headers["Content-Type"] = "application/json"
