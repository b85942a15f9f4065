# The smallest snippet: whatever it prints becomes hello.texi.
print(r"Snippets run when their source changes; their output is kept beside them.")
