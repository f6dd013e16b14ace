# Latency of ss against the offered event rate, with interpreters prepared ahead (the
# default) and without; scripts/bench sets data, dataoff, out and bare (the bare
# limit's events per second).
set terminal png size 900,540
set output out
set title "ss end to end: event sent to script-done, by offered rate"
set xlabel "offered events per second"
set ylabel "latency per event (ms)"
set logscale y
set grid
set key top left
set arrow from bare, graph 0 to bare, graph 1 nohead dashtype 2 linecolor rgb "gray40"
set label "bare limit" at bare, graph 0.95 right offset -0.5, 0 textcolor rgb "gray40"
plot data using 1:3 with linespoints pointtype 7 title "p50, prepared on", \
     data using 1:4 with linespoints pointtype 5 title "p99, prepared on", \
     dataoff using 1:3 with linespoints pointtype 6 dashtype 2 title "p50, prepared off", \
     dataoff using 1:4 with linespoints pointtype 4 dashtype 2 title "p99, prepared off"
