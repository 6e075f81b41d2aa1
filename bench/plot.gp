# SPDX-License-Identifier: MIT
# The benchmark's plot, from the data files that bench/report.py writes.
# Variables given on the command line: dir (the directory of the data
# files), out (the PNG), limit (a peer's time limit in seconds).
#
# rounds.dat: loss, ours at 0 ms, ours at 10 ms (means), model mean, the
#   model's 95 % interval for the 10 ms cell's mean (low, high)
# wall-0.dat, wall-10.dat: loss, ours (5 s build), ours (1 s build),
#   tftp-hpa, atftp, uftp (median wall time)
# bottleneck.dat: cell label, then the median wall time of ours (5 s, 1 s),
#   ours paced (5 s, 1 s), ours behind the host shaper, tftp-hpa, atftp, uftp
set terminal pngcairo size 1500,1000 font ",10"
set output out
set datafile missing "NaN"
set multiplot layout 2,2
set key top left
set grid
# The number of places of each panel (sizes.gp, from bench/report.py): a
# panel without figures (a mode that measured fewer cells) is drawn empty
# rather than failing.
load dir."/sizes.gp"
set xtics ()

set title "Rounds (quiet periods), 1 s build, mean"
set xlabel "loss in each direction (%)"
set ylabel "rounds"
set yrange [0:40]
set xrange [-0.5:rounds_places - 0.5]
plot dir."/rounds.dat" using 0:5:6:xtic(1) with filledcurves lc rgb "#dddddd" title "model 95 % interval of the mean, 10 ms", \
     "" using 0:2:xtic(1) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "ours, 0 ms", \
     "" using 0:3 with linespoints lw 2 pt 5 lc rgb "#2ca02c" title "ours, 10 ms one-way", \
     "" using 0:4 with lines dt 2 lw 2 lc rgb "black" title "model mean"

set logscale y
set ylabel "wall time, median (s)"
set yrange [0.05:limit * 2]
set xrange [-0.5:wall_places - 0.5]
do for [f in "0 10"] {
    set title sprintf("Wall time, %s ms one-way delay (not finished: drawn at %d s)", f, limit)
    plot dir."/wall-".f.".dat" using 0:2:xtic(1) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "ours, 5 s build", \
         "" using 0:3 with linespoints lw 2 pt 5 lc rgb "#2ca02c" title "ours, 1 s build", \
         "" using 0:4 with linespoints lw 1 pt 2 lc rgb "#d62728" title "tftp-hpa", \
         "" using 0:5 with linespoints lw 1 pt 4 lc rgb "#ff7f0e" title "atftp, blksize 1024, windowsize 16", \
         "" using 0:6 with linespoints lw 1 pt 6 lc rgb "#9467bd" title "uftp"
}

set title sprintf("Wall time behind a bottleneck, 10 ms one-way delay (not finished: drawn at %d s)", limit)
set xlabel "bottleneck (Mbit/s / queue in frames)"
set xrange [-0.5:bottleneck_places - 0.5]
plot dir."/bottleneck.dat" using 0:2:xtic(1) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "ours, 5 s", \
     "" using 0:3 with linespoints lw 2 pt 5 lc rgb "#2ca02c" title "ours, 1 s", \
     "" using 0:4 with linespoints lw 2 pt 7 dt 2 lc rgb "#17becf" title "ours paced, 5 s", \
     "" using 0:5 with linespoints lw 2 pt 5 dt 2 lc rgb "#bcbd22" title "ours paced, 1 s", \
     "" using 0:6 with linespoints lw 1 pt 3 lc rgb "#8c564b" title "ours, 1 s, host shaper", \
     "" using 0:7 with linespoints lw 1 pt 2 lc rgb "#d62728" title "tftp-hpa", \
     "" using 0:8 with linespoints lw 1 pt 4 lc rgb "#ff7f0e" title "atftp", \
     "" using 0:9 with linespoints lw 1 pt 6 lc rgb "#9467bd" title "uftp"
unset multiplot
