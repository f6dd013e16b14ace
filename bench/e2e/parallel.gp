# Events/s of ss against the processors it may use, shared lock and own lock
# (2 000 000 additions per event); scripts/bench-parallel sets data and out.
set terminal png size 900,540
set output out
set title "ss events/s against processors used (taskset), 2 000 000 additions per event"
set xlabel "processors"
set ylabel "events/s"
set xtics 1
set yrange [0:*]
set grid
set key top left
plot data using 1:2 with linespoints pointtype 7 title "shared lock", \
     data using 1:3 with linespoints pointtype 5 title "own lock (-pyparallel)"
