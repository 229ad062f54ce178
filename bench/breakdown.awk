# The row-parallel render taken apart, from brelvane-bench's JSON output (--benchmark_format=json),
# one table for each file given:
#
#   build/bench/brelvane-bench --benchmark_filter='BM_(Kernel/dispatched|RenderSerial|RenderParallelTeam|ForkJoin|ForkJoinPresenting|PlotRows|PlotLock|PlotSerial|Present)/' \
#       --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_format=json > run.json
#   awk -f bench/breakdown.awk run.json
#
# Each figure is the least of a benchmark's repetitions, in ms. For a team of t threads, with K the
# kernel (BM_Kernel/dispatched) and S the serial render (BM_RenderSerial):
#   floor          K x share(t) + (S - K): the kernel's heaviest blocks, and the serial render's plotting
#                  and 47 presentations, which no team shortens
#   fork/join      BM_ForkJoin: 768 empty regions
#   presentations  BM_ForkJoinPresenting - BM_ForkJoin - 47 x BM_Present: the team's wait for them
#   plot lock      BM_PlotRows - BM_PlotSerial - (BM_ForkJoinPresenting - 47 x BM_Present): plotting
#                  through the lock in the team, against plotting alone
#   of which       BM_PlotLock - BM_ForkJoin: the lock's hand-over alone, t times a row, with nothing
#   hand-over      plotted (per hand-over in brackets)
#   rest           what the render takes above its floor besides these
# The parts overlap (a thread plots while another iterates), so the rest may be below zero.

function unit(name) { return name == "us" ? 0.001 : name == "ns" ? 0.000001 : name == "s" ? 1000 : 1 }
function least(name, value) { if (!((FILENAME, name) in best) || value < best[FILENAME, name]) best[FILENAME, name] = value }

FNR == 1 { files[++fileCount] = FILENAME }
/"name":/ { split($0, q, "\""); name = q[4]; sub(/\/real_time$/, "", name); iteration = 0; time = ""; share = "" }
/"run_type": "iteration"/ { iteration = 1 }
/"real_time":/ { gsub(/[",]/, "", $2); time = $2 + 0 }
/"time_unit":/ { split($0, q, "\""); scale = unit(q[4]) }
/"share":/ { gsub(/[",]/, "", $2); share = $2 + 0 }
/^    }/ {
    if (iteration && time != "") least(name, time * scale)
    if (share != "" && match(name, /threads:[0-9]+/)) shares[FILENAME, substr(name, RSTART + 8, RLENGTH - 8) + 0] = share
    name = ""
}

function get(file, name) { return (file, name) in best ? best[file, name] : "" }

END {
    for (f = 1; f <= fileCount; ++f) {
        file = files[f]
        K = get(file, "BM_Kernel/dispatched"); S = get(file, "BM_RenderSerial")
        P = get(file, "BM_Present") ; PS = get(file, "BM_PlotSerial")
        if (K == "" || S == "" || P == "" || PS == "") { print file ": needs BM_Kernel/dispatched, BM_RenderSerial, BM_Present and BM_PlotSerial" > "/dev/stderr"; continue }
        printf "%s: K %.1f ms, S %.1f ms, a presentation %.3f ms, plotting alone %.1f ms\n\n", file, K, S, P, PS
        print "| team | share | render | floor | above the floor | share of S | fork/join | presentations | plot lock | of which hand-over | rest |"
        print "|---|---|---|---|---|---|---|---|---|---|---|"
        n = 0
        for (key in shares) { split(key, part, SUBSEP); if (part[1] == file) team[++n] = part[2] + 0 }
        for (i = 2; i <= n; ++i) for (j = i; j > 1 && team[j - 1] > team[j]; --j) { t = team[j]; team[j] = team[j - 1]; team[j - 1] = t }
        for (i = 1; i <= n; ++i) {
            t = team[i]; share = shares[file, t]
            R = get(file, "BM_RenderParallelTeam/threads:" t); FJ = get(file, "BM_ForkJoin/threads:" t)
            FJP = get(file, "BM_ForkJoinPresenting/threads:" t); PR = get(file, "BM_PlotRows/threads:" t)
            PL = get(file, "BM_PlotLock/threads:" t)
            if (R == "" || FJ == "" || FJP == "" || PR == "") continue
            handover = PL == "" ? "-" : sprintf("%.1f (%.2f us)", PL - FJ, 1000 * (PL - FJ) / (768 * t))
            floor = K * share + (S - K); above = R - floor
            waits = FJP - FJ - 47 * P; lock = PR - PS - (FJP - 47 * P)
            printf "| %d | %.3f | %.1f | %.1f | %.1f | %.0f%% | %.1f | %.1f | %.1f | %s | %.1f |\n", t, share, R, floor, above, 100 * above / S, FJ, waits, lock, handover, above - FJ - waits - lock
        }
        print ""
    }
}
