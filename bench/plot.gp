# Rounds and wall time against loss, from the data files that bench/run.sh
# writes. Variables given on the command line: rounds, wall0, wall10 (data
# files), out (the PNG), limit (a peer's time limit in seconds), losses (the
# loss percentages, one row each in every data file, e.g. "0 1 10 30 50").
#
# rounds: loss, ours at 0 ms, ours at 10 ms, model median, model mean
# wall0, wall10: loss, ours (5 s build), ours (1 s build), tftp-hpa, atftp, uftp
set terminal pngcairo size 1500,520 font ",10"
set output out
set datafile missing "NaN"
set multiplot layout 1,3
set key top left
set grid
set xlabel "loss in each direction (%)"
# One evenly spaced place per loss, named by it; the ranges are fixed so
# that a panel without figures (a mode that measured fewer cells) is drawn
# empty rather than failing.
set xrange [-0.5:words(losses) - 0.5]
set xtics ()
do for [i = 1:words(losses)] { set xtics add (word(losses, i) i - 1) }

set title "Rounds (quiet periods), 1 s build, median"
set ylabel "rounds"
set yrange [0:40]
plot rounds using 0:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "ours, 0 ms", \
     rounds using 0:3 with linespoints lw 2 pt 5 lc rgb "#2ca02c" title "ours, 10 ms one-way", \
     rounds using 0:4 with linespoints dt 2 lw 2 pt 1 lc rgb "black" title "model median", \
     rounds using 0:5 with lines dt 3 lw 2 lc rgb "#7f7f7f" title "model mean"

set logscale y
set ylabel "wall time, median (s)"
set yrange [0.05:limit * 2]
do for [f in "0 10"] {
    file = (f eq "0") ? wall0 : wall10
    set title sprintf("Wall time, %s ms one-way delay (not finished: drawn at %d s)", f, limit)
    plot file using 0:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "ours, 5 s build", \
         file using 0:3 with linespoints lw 2 pt 5 lc rgb "#2ca02c" title "ours, 1 s build", \
         file using 0:4 with linespoints lw 1 pt 2 lc rgb "#d62728" title "tftp-hpa", \
         file using 0:5 with linespoints lw 1 pt 4 lc rgb "#ff7f0e" title "atftp, blksize 1024", \
         file using 0:6 with linespoints lw 1 pt 6 lc rgb "#9467bd" title "uftp"
}
unset multiplot
