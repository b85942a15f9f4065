# Writes the package's version stamp into one small source file:
#     cmake -DOUTPUT=<file> -DMAJOR_MINOR=<major.minor> -P DravelStamp.cmake
# The build runs it only when a source of the package is newer than the file, so an unchanged tree
# keeps its stamp and rebuilds nothing. string(TIMESTAMP) takes SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP _now "%Y-%m-%dT%H:%M:%S" UTC)
# One reading of the clock for both texts: major.minor.YYMMDDhhmm and ISO 8601 with seconds.
string(REGEX REPLACE "^..(..)-(..)-(..)T(..):(..):..$" "\\1\\2\\3\\4\\5" _digits "${_now}")
file(WRITE "${OUTPUT}.new"
  "// Made by the build when the package is built anew; not a source.\n"
  "#include \"dravel/stamp.h\"\n\n"
  "namespace dravel::stamp {\n"
  "const char version[] = \"${MAJOR_MINOR}.${_digits}\";\n"
  "const char date[] = \"${_now}+00:00\";\n"
  "}  // namespace dravel::stamp\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
