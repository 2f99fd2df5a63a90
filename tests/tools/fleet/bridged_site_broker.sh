. "$(dirname "$0")/helpers.sh"
broker central
mosquitto_sub -p "$central_port" -v -q 1 -t 'upflow/#' >"$dir/sub" & sub=$!
mosquitto_pub -p "$central_port" -t upflow/probe/available -m ready -r -q 1
await 'grep -q "^upflow/probe/available ready" "$dir/sub"'
# The site's bridge, as docs/deployment.md shows it.
broker site "connection central\naddress 127.0.0.1:$central_port\ntopic upflow/# out 1\ncleansession false\nremote_clientid site-a-bridge\n"
# A message through the bridge first: it is up.
await 'mosquitto_pub -p "$site_port" -t upflow/probe/bridge -m up -q 1; grep -q "^upflow/probe/bridge up" "$dir/sub"'
camera gate rising "$site_port"; status=$?
await 'grep -q "^upflow/gate/available offline" "$dir/sub"' || status=1
kill $sub $site_pid $central_pid; wait 2>/dev/null
cat "$dir/sub"
exit $status
