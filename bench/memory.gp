# Draws memramp's resident memory over time, with each step's line marked.
# Run as: gnuplot -e "folder='build/bench/results'" bench/memory.gp
set terminal pngcairo size 1200,700 font "sans,11"
set output folder."/memory.png"
set title "memramp: resident memory over time"
set xlabel "seconds since start"
set ylabel "MiB"
set yrange [0:1100]
set ytics 100
set grid
set key top left
plot folder."/memory.dat" using 1:2 with steps lw 2 title "VmRSS", \
     folder."/memory.dat" using 1:3 with steps lw 1 dt 2 title "RssAnon", \
     folder."/lines.dat" using 1:2 with points pt 7 ps 1.2 title "line printed, at the amount it announces", \
     folder."/lines.dat" using 1:2:(sprintf("%d", $2)) with labels offset 0,1 notitle
