# A listing of a function together with what it prints.
from dravel import write_source_minted


def fib(n):
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a


write_source_minted(fib)
print()
# Names bound here live in the snippet's local namespace: a loop at this level sees them,
# a comprehension's body would not.
values = []
for i in range(10):
    values.append(str(fib(i)))
print(r"\noindent The first ten values: $%s$." % ", ".join(values))
