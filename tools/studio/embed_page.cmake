# Writes OUTPUT, a C++ file whose StudioPage() returns the bytes of INPUT.
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," content "${content}")
file(WRITE "${OUTPUT}.tmp"
  "// Made from ${INPUT} by embed_page.cmake.\n"
  "#include \"studio/studio_page.h\"\n\n"
  "namespace upflow::tools {\nnamespace {\nconstexpr char kPage[] = {${content}};\n}  // namespace\n\n"
  "std::string_view StudioPage() { return std::string_view(kPage, sizeof kPage); }\n\n"
  "}  // namespace upflow::tools\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
