# Copies every class file under FROM into TO, flat: libFuzzer reads a corpus
# folder without descending into it.
file(GLOB_RECURSE classes ${FROM}/*.class)
file(MAKE_DIRECTORY ${TO})
foreach(c IN LISTS classes)
  get_filename_component(n ${c} NAME)
  file(COPY_FILE ${c} ${TO}/${n})
endforeach()
