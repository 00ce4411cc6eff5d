# Writes OUTPUT: a C++ source that defines the character array NAME, in the
# namespace TestCollector, holding the text of the file INPUT. Run with
# cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P EmbedText.cmake.
file(READ "${INPUT}" text)
string(FIND "${text}" ")embedded\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the end of the raw string it is embedded in")
endif()
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; edit that file.\n"
  "namespace TestCollector {\n"
  "extern const char ${NAME}[] = R\"embedded(${text})embedded\";\n"
  "}  // namespace TestCollector\n")
