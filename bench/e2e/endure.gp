# Resident memory of ss over rounds of the endurance mix; scripts/bench-memory sets
# data (round, MiB at the quiet gap, MiB at the round's peak), out and title.
set terminal png size 900,540
set output out
set title "ss resident memory over rounds of the mix (" . title . ")"
set xlabel "round (120 runs, then a quiet gap)"
set ylabel "resident memory (MiB)"
set yrange [0:*]
set grid
set key below
plot data using 1:3 with linespoints pointtype 6 pointsize 0.6 title "peak of the round", \
     data using 1:2 with linespoints pointtype 7 pointsize 0.6 title "quiet gap"
