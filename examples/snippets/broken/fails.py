# Fails on purpose: its output goes to fails.tex.inc and the traceback to fails.err.
print("This line is printed before the failure.")
raise ValueError("this snippet fails on purpose")
