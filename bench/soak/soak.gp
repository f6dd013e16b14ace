# Resident memory and the start queue of ss over a soak; scripts/soak sets data, out
# and name.
set terminal png size 1000,560
set output out
set title "ss over the soak (" . name . ")"
set xlabel "minutes"
set ylabel "resident memory (MiB)"
set y2label "runs queued / active"
set yrange [0:*]
set y2range [0:*]
set ytics nomirror
set y2tics
set grid
set key top left
plot data using ($1/60):2 with lines linewidth 2 title "VmRSS", \
     data using ($1/60):6 axes x1y2 with lines title "runs queued", \
     data using ($1/60):7 axes x1y2 with lines title "runs active"
