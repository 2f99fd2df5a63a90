. "$(dirname "$0")/helpers.sh"
broker site
mosquitto_sub -p "$site_port" -v -q 1 -t 'upflow/+/events' -t 'upflow/+/available' >"$dir/sub" & sub=$!
# A retained probe arrives once the subscription stands.
mosquitto_pub -p "$site_port" -t upflow/probe/available -m ready -r -q 1
await 'grep -q "^upflow/probe/available ready" "$dir/sub"'
camera front rising "$site_port" & a=$!
camera back demo "$site_port" & b=$!
camera side shake "$site_port" & c=$!
status=0
for p in $a $b $c; do wait $p || status=1; done
await '[ "$(grep -c " offline$" "$dir/sub")" -ge 3 ]' || status=1
kill $sub $site_pid; wait 2>/dev/null
cat "$dir/sub"
for id in front back side; do cat "$dir/watch.$id.err" "$dir/feed.$id.err" >&2; done
exit $status
