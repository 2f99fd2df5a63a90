# upflow-replay ($1) reads a FIFO in the folder $2 that a writer feeds a few
# bytes of clip.mkv and then leaves quiet ($3 = quiet), or that nobody opens
# ($3 = none); then the tool gets the signal $4. Prints the ffmpeg child's
# pid (or -) and whether it is still there after the tool ended; exits with
# the tool's status.
cd "$2" && rm -f fifo && mkfifo fifo || exit 98
w=
# The writer execs its sleep, so killing it leaves nothing behind.
[ "$3" = quiet ] && { (head -c 3000 clip.mkv; exec sleep 300) > fifo & w=$!; }
timeout -s KILL 120 "$1" fifo --no-progress & r=$!
# The tool under timeout, then (with a writer) its ffmpeg.
t=; i=0; while [ $i -lt 600 ] && [ -z "$t" ]; do t=$(pgrep -P $r); sleep 0.05; i=$((i+1)); done
f=-
if [ -n "$w" ]; then
  i=0; while [ $i -lt 600 ] && [ "$f" = - ]; do
    f=$(pgrep -f 'ffmpeg.*pipe:0' -P $t | head -n1); [ -n "$f" ] || f=-
    sleep 0.05; i=$((i+1))
  done
else
  # Without a writer the tool itself waits in the FIFO's open: the signal
  # goes once it is there (its handlers are in place by then), however late
  # a busy machine lets it start.
  i=0; while [ $i -lt 600 ] && [ "$(cat /proc/$t/wchan 2>/dev/null)" != wait_for_partner ]; do
    sleep 0.05; i=$((i+1))
  done
fi
kill -"$4" $t; wait $r; s=$?
[ -n "$w" ] && kill $w 2>/dev/null
alive=no
if [ "$f" != - ]; then
  i=0; while [ $i -lt 200 ] && kill -0 $f 2>/dev/null; do sleep 0.05; i=$((i+1)); done
  kill -0 $f 2>/dev/null && alive=yes
fi
echo "ffmpeg=$f alive=$alive"; exit $s
