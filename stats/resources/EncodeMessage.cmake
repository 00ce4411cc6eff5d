# cmake -DPROTOC=... -DPROTO_DIR=... -DPROTO=... -DTYPE=... -DINPUT=... -DOUTPUT=... -P EncodeMessage.cmake
# Encodes a message given in protobuf text form into its wire form. The
# compiler's warnings about the schemas are shown only when the encoding fails.
execute_process(
  COMMAND ${PROTOC} --encode=${TYPE} -I ${PROTO_DIR} ${PROTO}
  INPUT_FILE ${INPUT}
  OUTPUT_FILE ${OUTPUT}
  RESULT_VARIABLE result
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "Could not encode ${INPUT} as ${TYPE}:\n${errors}")
endif()
