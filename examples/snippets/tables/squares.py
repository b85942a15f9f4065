# A table computed at build time.
rows = [(n, n * n, n ** 3) for n in range(1, 6)]
print(r"\begin{tabular}{rrr}")
print(r"$n$ & $n^2$ & $n^3$ \\ \hline")
for row in rows:
    print(r"%d & %d & %d \\" % row)
print(r"\end{tabular}")
