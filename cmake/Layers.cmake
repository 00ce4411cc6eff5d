# The order of the subsystem libraries. Dependencies run one way: a library
# may link and include only libraries of a lower rank. A lower layer that
# needs something from above declares a small interface and the layer above
# installs it at start-up (see CONTRIBUTING.md).
#
# Entries are <library>=<rank>=<folder>...: the folders whose sources the
# library is made of (the longest matching folder wins, so jvm/classes/ is
# not jvm/). The agent core (core/ and its rooms collector/ and worker/)
# serves the instrumentation engine, hit capture and the statistics; the
# application (app/: the application object, the JVM events, the natives
# and the threads' tasks) owns the managers of every layer and sits above
# them all. The
# protocol's message schemas stand alone: every layer above the platform may
# use them, the platform may not. The collector protocol library (message
# persistence, the collector paths) sits under the configuration, which
# writes its settings file through it.
set(OSTREL_LAYERS
  zizodude_symbols=0=platform/symbols
  ostrel_platform=10=platform
  ostrel_protocol_messages=15=protocol/messages
  ostrel_jvm=20=jvm
  ostrel_jvm_classes=30=jvm/classes
  ostrel_classfile=40=classfile
  ostrel_protocol=45=protocol
  ostrel_config=50=config
  ostrel_protocol_transport=55=protocol/transport
  ostrel_core=70=core
  ostrel_instrumentation=90=instrumentation
  ostrel_hits=100=hits
  ostrel_stats=110=stats
  ostrel_features=120=features
  ostrel_app=130=app)
# A library that may use only some of the libraries below it names them here.
# The class-file library stands on the platform alone.
set(OSTREL_LAYER_ONLY_ostrel_classfile zizodude_symbols ostrel_platform)

# Splits OSTREL_LAYERS into <prefix>_NAMES and, per library, <prefix>_RANK_<lib>
# and <prefix>_DIRS_<lib>; <prefix>_LIB_OF_<folder> names a folder's library.
macro(_ostrel_layer_table prefix)
  set(${prefix}_NAMES)
  set(${prefix}_FOLDERS)
  foreach(_entry IN LISTS OSTREL_LAYERS)
    string(REPLACE "=" ";" _parts "${_entry}")
    list(POP_FRONT _parts _lib _rank)
    list(APPEND ${prefix}_NAMES ${_lib})
    set(${prefix}_RANK_${_lib} ${_rank})
    foreach(_dir IN LISTS _parts)
      list(APPEND ${prefix}_FOLDERS ${_dir})
      set(${prefix}_LIB_OF_${_dir} ${_lib})
    endforeach()
  endforeach()
endmacro()

# ostrel_check_layer_edges(<out> <edge>...)
# Each edge is "<from>|<to>|<where>": library <from> depends on library <to>
# (<where> says how, for the message). Sets <out> to the list of violations:
# an edge between two libraries of the table whose target does not rank
# strictly below its source (an upward edge, or one of the two edges of a
# cycle), or whose ends are ours but not in the table, or that leaves the
# list of a library restricted by OSTREL_LAYER_ONLY_<library>. Strictly falling ranks
# along every edge make a cycle impossible. Pure: usable in script mode.
function(ostrel_check_layer_edges out)
  _ostrel_layer_table(L)
  set(bad)
  foreach(edge IN LISTS ARGN)
    string(REPLACE "|" ";" parts "${edge}")
    list(GET parts 0 from)
    list(GET parts 1 to)
    list(GET parts 2 where)
    if(from STREQUAL to)
      continue()
    endif()
    if(NOT DEFINED L_RANK_${from} OR NOT DEFINED L_RANK_${to})
      list(APPEND bad "${from} -> ${to} (${where}): library without a rank in OSTREL_LAYERS")
    elseif(NOT L_RANK_${to} LESS L_RANK_${from})
      list(APPEND bad "${from} -> ${to} (${where}): upward edge")
    elseif(DEFINED OSTREL_LAYER_ONLY_${from} AND NOT to IN_LIST OSTREL_LAYER_ONLY_${from})
      list(APPEND bad "${from} -> ${to} (${where}): not among the libraries ${from} may use")
    endif()
  endforeach()
  set(${out} "${bad}" PARENT_SCOPE)
endfunction()

# ostrel_layer_of_path(<out> <path>): the library of the longest folder of
# the table that <path> (relative to the project root) lies in; empty when
# none.
function(ostrel_layer_of_path out path)
  _ostrel_layer_table(L)
  set(best "")
  set(bestLength 0)
  foreach(dir IN LISTS L_FOLDERS)
    string(LENGTH "${dir}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    if(head STREQUAL "${dir}/" AND n GREATER bestLength)
      set(best ${L_LIB_OF_${dir}})
      set(bestLength ${n})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# ostrel_include_edges(<out> <root> <file>...): one edge per include of
# another layer's header ("folder/Name.h") in the given files (paths relative
# to <root>).
function(ostrel_include_edges out root)
  set(edges)
  foreach(file IN LISTS ARGN)
    ostrel_layer_of_path(from "${file}")
    if(NOT from)
      continue()
    endif()
    file(STRINGS "${root}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/[^\"]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      ostrel_layer_of_path(to "${header}")
      if(to AND NOT to STREQUAL from)
        list(APPEND edges "${from}|${to}|${file} includes ${header}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${edges}" PARENT_SCOPE)
endfunction()

# Raw JNI and JVMTI calls (a call through a JNIEnv, jvmtiEnv or JavaVM
# function table, "env->FindClass(" or "(*env)->FindClass(") are made only in
# the JVM layer, the loader and the natives; everything else goes through the
# JVM layer's handles and jvm/Jni.h, so how the agent talks to the JVM is
# decided in one place. Paths are folders (ending in "/") or single files
# relative to the project root.
set(OSTREL_RAW_JNI_PLACES jvm/ loader/ app/natives/)
# Files outside those places excused from the rule, each with its reason:
# none.
set(OSTREL_RAW_JNI_ALLOWED)

# ostrel_jni_function_names(<out> <includeDir>): the names of the functions of
# the JNI, JVMTI and invocation tables, read from the JDK's jni.h and
# jvmti.h.
function(ostrel_jni_function_names out includeDir)
  set(names)
  foreach(header jni.h jvmti.h)
    if(NOT EXISTS "${includeDir}/${header}")
      message(FATAL_ERROR "The raw JNI check needs ${includeDir}/${header}")
    endif()
    file(STRINGS "${includeDir}/${header}" lines REGEX "JNICALL[ \t]*\\*[ \t]*[A-Z][A-Za-z0-9_]*[ \t]*\\)")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE ".*JNICALL[ \t]*\\*[ \t]*([A-Z][A-Za-z0-9_]*)[ \t]*\\).*" "\\1" name "${line}")
      list(APPEND names ${name})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# ostrel_raw_jni_calls(<out> <root> <includeDir> <file>...): one entry
# "<file>: raw call <Name>" per call of a JNI or JVMTI table function in the
# given files (paths relative to <root>) outside OSTREL_RAW_JNI_PLACES and
# OSTREL_RAW_JNI_ALLOWED. A method of ours never matches (operations are
# lower camel case); protobuf's upper camel methods are not in the tables.
function(ostrel_raw_jni_calls out root includeDir)
  ostrel_jni_function_names(names "${includeDir}")
  set(found)
  foreach(file IN LISTS ARGN)
    set(allowed FALSE)
    foreach(place IN LISTS OSTREL_RAW_JNI_PLACES OSTREL_RAW_JNI_ALLOWED)
      string(LENGTH "${place}" n)
      string(SUBSTRING "${file}" 0 ${n} head)
      if(head STREQUAL place AND (place MATCHES "/$" OR file STREQUAL place))
        set(allowed TRUE)
      endif()
    endforeach()
    if(allowed)
      continue()
    endif()
    file(STRINGS "${root}/${file}" lines REGEX "->[ \t]*[A-Z][A-Za-z0-9_]*[ \t]*\\(")
    foreach(line IN LISTS lines)
      # A call named in a line comment is no call.
      string(REGEX REPLACE "//.*$" "" line "${line}")
      string(REGEX MATCHALL "->[ \t]*[A-Z][A-Za-z0-9_]*[ \t]*\\(" calls "${line}")
      foreach(call IN LISTS calls)
        string(REGEX REPLACE "^->[ \t]*([A-Za-z0-9_]*).*" "\\1" name "${call}")
        if(name IN_LIST names)
          list(APPEND found "${file}: raw call ${name}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Configure-time check over the real tree: the link lists of every library of
# the table that exists, the includes of every source under its folders and
# their raw JNI calls. Any violation stops the configuration.
function(ostrel_check_layers)
  _ostrel_layer_table(L)
  set(edges)
  foreach(lib IN LISTS L_NAMES)
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${lib} LINK_LIBRARIES)
    endif()
    foreach(dep IN LISTS links)
      if(dep MATCHES "^(ostrel_|zizodude_)")
        list(APPEND edges "${lib}|${dep}|link")
      endif()
    endforeach()
  endforeach()
  set(sources)
  foreach(dir IN LISTS L_FOLDERS)
    file(GLOB_RECURSE found RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${dir}/*.h ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.inc)
    list(APPEND sources ${found})
  endforeach()
  list(REMOVE_DUPLICATES sources)
  ostrel_include_edges(includeEdges ${PROJECT_SOURCE_DIR} ${sources})
  ostrel_check_layer_edges(bad ${edges} ${includeEdges})
  if(bad)
    list(JOIN bad "\n  " text)
    message(FATAL_ERROR "Dependencies must run down the layers (cmake/Layers.cmake):\n  ${text}")
  endif()
  ostrel_raw_jni_calls(raw ${PROJECT_SOURCE_DIR} ${OSTREL_JDK17_HOME}/include ${sources})
  if(raw)
    list(JOIN raw "\n  " text)
    list(JOIN OSTREL_RAW_JNI_PLACES ", " places)
    message(FATAL_ERROR "Raw JNI and JVMTI calls belong in ${places} (cmake/Layers.cmake); "
                        "use the JVM layer's handles or jvm/Jni.h:\n  ${text}")
  endif()
endfunction()
