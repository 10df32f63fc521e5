kvt_fuzz(symbol_file SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/symbol_file.cpp ${KVT_SOURCE_ROOT}/src/MessageSystem/UnitSymbols.cpp)
