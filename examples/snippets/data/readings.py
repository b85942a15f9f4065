# A table from a data file kept beside the snippet. Relative paths are taken from the directory
# dravel-make was started in; self.dirname is this snippet's own directory, wherever that was.
import csv
import os


def mean(values):
    # Takes its data as an argument: names bound at the snippet's top level are not its globals.
    return sum(values) / len(values)


with open(os.path.join(self.dirname, "readings.csv"), newline="", encoding="utf-8") as f:
    rows = list(csv.DictReader(f))
print(r"\begin{tabular}{lrr}")
print(r"day & low & high \\ \hline")
for row in rows:
    print(r"%s & %s & %s \\" % (row["day"], row["low"], row["high"]))
print(r"\hline mean & %.1f & %.1f \\" % (mean([float(row["low"]) for row in rows]),
                                          mean([float(row["high"]) for row in rows])))
print(r"\end{tabular}")
