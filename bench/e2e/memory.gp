# Resident memory of ss while it runs trivial scripts; scripts/bench sets data and out.
set terminal png size 900,540
set output out
set title "ss resident memory over numbered XDEV2 events"
set xlabel "events finished"
set ylabel "resident memory (MiB)"
set yrange [0:*]
set grid
set key bottom right
plot data using 1:2 with linespoints pointtype 7 pointsize 0.6 title "VmRSS"
